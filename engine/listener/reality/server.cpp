#include "listener/reality/server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "common/base64/base64.h"
#include "common/net/relay.h"
#include "common/net/stream_wrappers.h"
#include "component/ntp/ntp.h"
#include "component/tls/engine/conn.h"
#include "component/tls/openssl_native.h"
#include "component/tls/reality.h"
#include "listener/inner/inner.h"
#include "listener/reality/server_tls.h"
#include "log/log.h"

namespace tessik::listener::reality {

namespace {

using tls::engine::ParsedClientHello;

// Offset of the session ID inside the client hello message: type and length (4), version
// (2), random (32), the ID's length (1).
constexpr size_t kSessionIdAt = 39;
// How long the client has to send its hello.
constexpr size_t kMaxHelloRecord = 5 + 16384;

std::array<uint8_t, 8> ShortIdBytes(const std::string& text) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i + 1 < text.size() && i / 2 < out.size(); i += 2) {
    out[i / 2] = static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The direction's bytes, read through the bucket.
class ThrottledConn final : public net::ConnWrapper {
 public:
  ThrottledConn(std::unique_ptr<net::Conn> inner, const config::RealityLimitFallback& limit)
      : ConnWrapper(std::move(inner)), bucket_(limit, FallbackBucket::Clock::now()) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto n = co_await inner_->Read(buffer.first(std::min(buffer.size(), bucket_.StepLimit())));
    if (!n) co_return n;
    auto wait = bucket_.Take(*n, FallbackBucket::Clock::now());
    if (wait > FallbackBucket::Clock::duration::zero()) (void)co_await SleepFor(wait);
    co_return n;
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }

 private:
  FallbackBucket bucket_;
};

Task<Result<std::vector<uint8_t>>> ReadHelloRecord(net::Conn& conn) {
  std::vector<uint8_t> record;
  std::vector<uint8_t> chunk(4096);
  while (record.size() < 5 || record.size() < 5 + (size_t{record[3]} << 8 | record[4])) {
    if (record.size() >= 5 && record[0] != 0x16) break;  // not a handshake record: relay it
    if (record.size() > kMaxHelloRecord) break;
    auto n = co_await conn.Read(chunk);
    if (!n) co_return Fail(n.error());
    record.insert(record.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return record;
}

Task<Result<std::unique_ptr<net::Conn>>> Serve(std::shared_ptr<const ServerSettings> settings,
                                               std::unique_ptr<net::Conn> raw) {
  // The real site is reached first, for every client: what a relayed client sees comes from it.
  auto dest = settings->dialDest();
  if (!dest) {
    (void)raw->Close();
    co_return Fail(dest.error());
  }
  auto record = co_await ReadHelloRecord(*raw);
  if (!record) {
    (void)raw->Close();
    (void)(*dest)->Close();
    co_return Fail(record.error());
  }
  std::optional<std::vector<uint8_t>> authKey;
  if (record->size() >= 5 && (*record)[0] == 0x16) {
    size_t len = size_t{(*record)[3]} << 8 | (*record)[4];
    if (record->size() >= 5 + len) {
      auto hello = tls::engine::ParseClientHello(std::span<const uint8_t>(*record).subspan(5, len));
      if (hello) authKey = Authenticate(*settings, *hello);
    }
  }
  auto replay = net::NewCachedConn(std::move(raw), std::move(*record));
  if (!authKey) {
    co_await net::Relay(std::make_unique<ThrottledConn>(std::move(replay), settings->upload),
                        std::make_unique<ThrottledConn>(std::move(*dest), settings->download));
    co_return Fail(ErrRelayed());
  }
  (void)(*dest)->Close();
  tls::engine::ServerOptions options;
  options.settings = std::make_shared<tls::TlsSettings>();
  options.signWhateverOffered = true;
  tls::KeyPairPtr proof = ProofCertificate(*authKey);
  options.selectCertificate = [proof](const ParsedClientHello&) -> Result<tls::KeyPairPtr> {
    return proof;
  };
  auto conn = tls::engine::ServerConn::New(std::move(replay), std::move(options));
  if (!conn) co_return Fail(conn.error());
  if (auto hs = co_await (*conn)->Handshake(); !hs) {
    (void)(*conn)->Close();
    co_return Fail(hs.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(*conn));
}

}  // namespace

const Error& ErrRelayed() {
  static const Error& e = *new Error(Error::Sentinel("reality: relayed to dest"));
  return e;
}

FallbackBucket::FallbackBucket(const config::RealityLimitFallback& limit, Clock::time_point start)
    : afterBytes_(limit.AfterBytes),
      rate_(static_cast<double>(limit.BytesPerSec)),
      size_(static_cast<double>(std::max(limit.BurstBytesPerSec, limit.BytesPerSec))),
      tokens_(size_),
      last_(start) {}

size_t FallbackBucket::StepLimit() const {
  if (rate_ <= 0) return SIZE_MAX;
  return std::max<size_t>(1, static_cast<size_t>(size_));
}

FallbackBucket::Clock::duration FallbackBucket::Take(size_t n, Clock::time_point now) {
  if (rate_ <= 0) return {};
  const uint64_t free = std::min<uint64_t>(afterBytes_, n);
  afterBytes_ -= free;
  const double charged = static_cast<double>(n - free);
  if (charged <= 0) {
    last_ = now;
    return {};
  }
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(size_, tokens_ + elapsed * rate_) - charged;
  last_ = now;
  if (tokens_ >= 0) return {};
  // The debt is paid by waiting; the tokens the wait brings are spent already.
  auto wait = std::chrono::duration<double>(-tokens_ / rate_);
  last_ = now + std::chrono::duration_cast<Clock::duration>(wait);
  tokens_ = 0;
  return std::chrono::duration_cast<Clock::duration>(wait);
}

Result<std::shared_ptr<const ServerSettings>> Build(const config::RealityConfig& config,
                                                    std::shared_ptr<constant::Tunnel> tunnel) {
  if (auto st = CheckRealityConfig(config); !st) return Fail(st.error());
  auto privateKey = base64::Decode(config.PrivateKey, base64::RawURLEncoding);
  auto key = tls::engine::EcdhKey::FromX25519Private(*privateKey);
  if (!key) return Fail(key.error());
  auto s = std::make_shared<ServerSettings>();
  s->key = *key;
  s->serverNames.insert(config.ServerNames.begin(), config.ServerNames.end());
  for (const auto& id : config.ShortID) s->shortIds.insert(ShortIdBytes(id));
  s->maxTimeDifference = config.MaxTimeDifference;
  s->now = [] { return ntp::Now(); };
  s->dialDest = [tunnel, dest = config.Dest, proxy = config.Proxy]() {
    return inner::HandleTcp(tunnel, dest, proxy);
  };
  s->upload = config.LimitFallbackUpload;
  s->download = config.LimitFallbackDownload;
  return std::shared_ptr<const ServerSettings>(std::move(s));
}

std::optional<std::vector<uint8_t>> Authenticate(const ServerSettings& settings,
                                                 const ParsedClientHello& hello) {
  if (hello.sessionId.size() != 32 || hello.raw.size() < kSessionIdAt + 32) return std::nullopt;
  if (!settings.serverNames.contains(hello.serverName)) return std::nullopt;
  std::vector<uint8_t> clientKey;
  for (const auto& share : hello.keyShares) {
    if (share.group == tls::X25519 && share.data.size() == 32) clientKey = share.data;
    // The hybrid share ends with its X25519 part.
    if (share.group == tls::X25519MLKEM768 && clientKey.empty() && share.data.size() >= 32) {
      clientKey.assign(share.data.end() - 32, share.data.end());
    }
  }
  if (clientKey.empty()) return std::nullopt;
  auto shared = settings.key->Agree(clientKey);
  if (!shared) return std::nullopt;
  auto key = tls::RealityAuthKey(*shared, hello.random);
  std::vector<uint8_t> aad = hello.raw;
  std::fill_n(aad.begin() + kSessionIdAt, 32, 0);
  auto plain = tls::engine::AeadOpen(tls::engine::AeadKind::AES256GCM, key,
                                     std::span(hello.random).subspan(20, 12), aad, hello.sessionId);
  if (!plain || plain->size() != 16) return std::nullopt;
  std::array<uint8_t, 8> shortId{};
  std::copy_n(plain->begin() + 8, 8, shortId.begin());
  if (!settings.shortIds.contains(shortId)) return std::nullopt;
  if (settings.maxTimeDifference != 0) {
    // Bytes 0-2 carry the client's version; the seconds are in bytes 3-7.
    int64_t seconds = 0;
    for (size_t i = 3; i < 8; ++i) seconds = seconds << 8 | (*plain)[i];
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(settings.now().time_since_epoch())
            .count();
    const int64_t difference = now - seconds * 1000000;
    if (std::abs(difference) > settings.maxTimeDifference) return std::nullopt;
  }
  return key;
}

tls::KeyPairPtr ProofCertificate(std::span<const uint8_t> authKey) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, key, nullptr);
  auto pub = tls::engine::Ed25519PublicKey(tls::AdoptX509([&] {
    X509_up_ref(x);
    return x;
  }()));
  auto mac = tls::engine::Hmac(tls::engine::HashKind::SHA512, authKey, pub);
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x);
  ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac.data(), static_cast<int>(mac.size()));
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  auto cert = tls::Certificate::ParseDER(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  X509_free(x);
  auto pair = std::make_shared<tls::KeyPair>();
  pair->Chain.push_back(*cert);
  pair->Key = tls::AdoptKey(key);
  return pair;
}

Task<Result<std::unique_ptr<net::Conn>>> Accept(std::shared_ptr<const ServerSettings> settings,
                                                std::unique_ptr<net::Conn> raw) {
  try {
    co_return co_await Serve(std::move(settings), std::move(raw));
  } catch (const std::exception& e) {
    log::Errorln("reality server panic: {}\n{}", e.what(), "(no stack trace)");
  } catch (...) {
    log::Errorln("reality server panic: {}\n{}", "unknown exception", "(no stack trace)");
  }
  co_return Fail("reality: the handshake failed unexpectedly");
}

}  // namespace tessik::listener::reality
