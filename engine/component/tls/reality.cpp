#include "component/tls/reality.h"

#include <mutex>
#include <random>

#include "common/httpclient/http2.h"
#include "common/net/bounded_step.h"
#include "component/ntp/ntp.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/verify.h"
#include "log/log.h"

namespace tessik::tls {
namespace {

constexpr int kAttempts = 4;
// The session ID's place in the encoded hello: 4 bytes of handshake header, 2 of version,
// 32 of random, 1 of session-ID length.
constexpr size_t kSessionIdOffset = 39;

// The fallback's random numbers, shared by every task.
unsigned RandomBelow(unsigned n) {
  static std::mutex mu;  // guards rng
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<unsigned>(0, n - 1)(rng);
}

struct RealityVerifier {
  MimicTlsConn* conn = nullptr;
  std::string serverName;
  std::vector<uint8_t> authKey;
  bool verified = false;
  std::shared_ptr<const CertPool> roots;

  Status VerifyConnection(const ConnectionState& state) {
    bool hybrid = conn != nullptr && conn->Agreed().selectedGroup == X25519MLKEM768;
    log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}",
                 conn != nullptr ? conn->RemoteAddr().String() : std::string(), hybrid);
    if (state.PeerCertificates.empty()) return Fail("tls: server sent no certificate");
    const Certificate& leaf = state.PeerCertificates[0];
    auto publicKey = engine::Ed25519PublicKey(leaf);
    if (!publicKey.empty()) {
      auto mac = engine::Hmac(engine::HashKind::SHA512, authKey, publicKey);
      if (engine::ConstantTimeEqual(mac, engine::CertificateSignature(leaf))) {
        verified = true;
        return {};
      }
    }
    auto checked =
        VerifyChain(leaf, std::span(state.PeerCertificates).subspan(1),
                    ChainCheck{.roots = roots.get(), .serverName = serverName, .now = ntp::Now()});
    if (!checked) return Fail(checked.error());
    return {};
  }
};

// Looks like a browser's visit to the website the handshake reached, then closes.
Task<void> RealityClientFallback(std::unique_ptr<MimicTlsConn> conn, std::string serverName,
                                 HelloIdentity identity) {
  auto h2 = co_await httpclient::Http2ClientConn::New(std::move(conn));
  if (!h2) co_return;
  auto req = httpclient::NewRequest(context::Background(), "GET", "https://" + serverName);
  if (!req) {
    (*h2)->Close(Error::New("done"));
    co_return;
  }
  (*req)->Header.Set("User-Agent", identity.client);
  (*req)->Header.Add("Cookie", "padding=" + std::string(30 + RandomBelow(32), '0'));
  auto resp = co_await (*h2)->RoundTrip(std::shared_ptr<httpclient::Request>(std::move(*req)));
  if (resp) {
    (void)co_await SleepFor(std::chrono::seconds(5 + RandomBelow(10)));
    (*resp)->Body->Close();
  }
  (*h2)->Close(Error::New("done"));
}

}  // namespace

const Error& ErrRealityAuthenticationFailed() {
  static const Error& e = *new Error(Error::Sentinel("REALITY authentication failed"));
  return e;
}

std::array<uint8_t, 16> RealitySessionIdPlaintext(uint64_t unixSeconds,
                                                  const std::array<uint8_t, 8>& shortId) {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i)
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(unixSeconds >> (56 - 8 * i));
  std::copy(shortId.begin(), shortId.end(), out.begin() + 8);
  out[0] = 1;
  out[1] = 8;
  out[2] = 2;
  return out;
}

std::vector<uint8_t> RealityAuthKey(std::span<const uint8_t> sharedSecret,
                                    std::span<const uint8_t> helloRandom) {
  auto prk = engine::HkdfExtract(engine::HashKind::SHA256, helloRandom.first(20), sharedSecret);
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  return engine::HkdfExpand(engine::HashKind::SHA256, prk, kInfo, 32);
}

Task<Result<std::unique_ptr<MimicTlsConn>>> GetRealityConn(context::ContextPtr ctx,
                                                           std::unique_ptr<net::Conn> conn,
                                                           std::string serverName,
                                                           RealityConfig config,
                                                           HelloIdentity identity) {
  return GetRealityConnWithRoots(std::move(ctx), std::move(conn), std::move(serverName), config,
                                 std::move(identity), nullptr);
}

Task<Result<std::unique_ptr<MimicTlsConn>>> GetRealityConnWithRoots(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> conn, std::string serverName,
    RealityConfig config, HelloIdentity identity, std::shared_ptr<const CertPool> roots) {
  auto verifier = std::make_shared<RealityVerifier>();
  verifier->serverName = serverName;
  verifier->roots = std::move(roots);
  auto settings = std::make_shared<MimicTlsSettings>();
  settings->Clock = [] { return ntp::Now(); };
  settings->ServerName = serverName;
  settings->InsecureSkipVerify = true;
  settings->SessionTicketsDisabled = true;
  // REALITY servers sign with their Ed25519 key whatever the imitated browser offers.
  settings->ExtraSignatureSchemes = {0x0807};
  settings->VerifyConnection = [verifier](const ConnectionState& state) {
    return verifier->VerifyConnection(state);
  };
  auto uconn = UClient(std::move(conn), settings, identity);
  if (!uconn) co_return Fail(uconn.error());
  std::unique_ptr<MimicTlsConn> tls = std::move(*uconn);
  verifier->conn = tls.get();

  for (int attempt = 1;; ++attempt) {
    tls->ResetHandshakeState();
    auto built = config.SupportX25519MLKEM768 ? tls->BuildHandshakeState()
                                              : BuildRemovedX25519MLKEM768HandshakeState(*tls);
    if (!built) co_return Fail(built.error());
    engine::ClientHelloState& hello = *tls->HandshakeState();
    if (hello.raw.size() < kSessionIdOffset + 32 || hello.raw[kSessionIdOffset - 1] != 32) {
      co_return Fail("REALITY: the hello has no 32-byte session ID");
    }
    std::fill_n(hello.raw.begin() + kSessionIdOffset, 32, 0);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch());
    auto plain = RealitySessionIdPlaintext(static_cast<uint64_t>(now.count()), config.ShortID);

    if (hello.keyShareKeys.empty()) {
      if (attempt < kAttempts) continue;
      co_return Fail("nil keyShareKeys");
    }
    const engine::KeyShareKey* key = hello.KeyFor(X25519);
    if (key == nullptr || !key->ecdh) key = hello.KeyFor(X25519MLKEM768);
    if (key == nullptr || !key->ecdh) {
      if (attempt < kAttempts) continue;
      co_return Fail("nil ecdheKey");
    }
    auto shared = key->ecdh->Agree(config.PublicKey);
    if (!shared) co_return Fail(shared.error());
    if (shared->empty()) co_return Fail("nil auth_key");
    std::span<const uint8_t> random(hello.raw.data() + 6, 32);
    verifier->authKey = RealityAuthKey(*shared, random);
    auto sealed = engine::AeadSeal(engine::AeadKind::AES256GCM, verifier->authKey,
                                   random.subspan(20, 12), hello.raw, plain);
    if (!sealed) co_return Fail(sealed.error());
    std::copy(sealed->begin(), sealed->end(), hello.raw.begin() + kSessionIdOffset);
    hello.sessionId = *sealed;
    break;
  }

  auto handshake = co_await net::BoundedStep(ctx, *tls, "tls handshake", tls->Handshake());
  if (!handshake) co_return Fail(handshake.error());
  log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, "engine::Aead");
  if (verifier->verified) co_return std::move(tls);
  auto executor = co_await asio::this_coro::executor;
  Spawn(executor, RealityClientFallback(std::move(tls), serverName, identity));
  co_return Fail(ErrRealityAuthenticationFailed());
}

}  // namespace tessik::tls
