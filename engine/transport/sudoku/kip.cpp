#include "transport/sudoku/kip.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "common/format.h"
#include "common/net/io.h"
#include "common/text/unicode.h"
#include "component/tls/engine/crypto.h"
#include "transport/sudoku/labels.h"

namespace tessik::sudoku {

namespace {

constexpr std::array<uint8_t, 3> kKIPMagic = {'k', 'i', 'p'};

Error kipError(std::string_view what) {
  return Error::WithCause(fmt::format("kip protocol error: {}", what), errKIPProtocol());
}

std::mutex& kipClockMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
WallClock& kipClock() {
  static auto* clock = new WallClock();
  return *clock;
}

void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t getBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

const Error& errKIPProtocol() {
  static const Error& e = *new Error(Error::Sentinel("kip protocol error"));
  return e;
}

std::chrono::system_clock::time_point kipNow() {
  std::lock_guard lock(kipClockMu());
  if (kipClock()) return kipClock()();
  return std::chrono::system_clock::now();
}

void setKIPClockForTest(WallClock clock) {
  std::lock_guard lock(kipClockMu());
  kipClock() = std::move(clock);
}

net::Awaitable<Status> WriteKIPMessage(net::Conn* w, uint8_t type,
                                       std::span<const uint8_t> payload) {
  if (w == nullptr) co_return Fail(kipError("nil writer"));
  if (payload.size() > 65535) {
    co_return Fail(kipError(fmt::format("payload too large: {}", payload.size())));
  }
  std::array<uint8_t, 6> header = {kKIPMagic[0],
                                   kKIPMagic[1],
                                   kKIPMagic[2],
                                   type,
                                   static_cast<uint8_t>(payload.size() >> 8),
                                   static_cast<uint8_t>(payload.size())};
  // Header and payload go in two writes: on the record layer, two records.
  if (auto n = co_await w->Write(header); !n) co_return Fail(n.error());
  if (!payload.empty()) {
    if (auto n = co_await w->Write(payload); !n) co_return Fail(n.error());
  }
  co_return Status{};
}

net::Awaitable<Result<KIPMessage>> ReadKIPMessage(net::Conn* r) {
  if (r == nullptr) co_return Fail(kipError("nil reader"));
  std::array<uint8_t, 6> header{};
  if (auto st = co_await net::ReadFull(*r, header); !st) co_return Fail(st.error());
  if (!std::equal(kKIPMagic.begin(), kKIPMagic.end(), header.begin())) {
    co_return Fail(kipError("bad magic"));
  }
  KIPMessage msg;
  msg.Type = header[3];
  const size_t length = static_cast<size_t>(header[4]) << 8 | header[5];
  if (length != 0) {
    msg.Payload.resize(length);
    if (auto st = co_await net::ReadFull(*r, msg.Payload); !st) co_return Fail(st.error());
  }
  co_return msg;
}

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  std::vector<uint8_t> out;
  out.reserve(72);
  const auto secs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Timestamp.time_since_epoch()).count());
  putBE32(out, static_cast<uint32_t>(secs >> 32));
  putBE32(out, static_cast<uint32_t>(secs));
  out.insert(out.end(), UserHash.begin(), UserHash.end());
  out.insert(out.end(), Nonce.begin(), Nonce.end());
  out.insert(out.end(), ClientPub.begin(), ClientPub.end());
  putBE32(out, Features);
  if (HasTableHint) putBE32(out, TableHint);
  return out;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p) {
  if (p.size() < 68) return Fail(kipError("client hello too short"));
  KIPClientHello h;
  const uint64_t secs = uint64_t{getBE32(p.data())} << 32 | getBE32(p.data() + 4);
  h.Timestamp =
      std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(secs)));
  std::copy_n(p.data() + 8, 8, h.UserHash.begin());
  std::copy_n(p.data() + 16, 16, h.Nonce.begin());
  std::copy_n(p.data() + 32, 32, h.ClientPub.begin());
  h.Features = getBE32(p.data() + 64);
  if (p.size() >= 72) {
    h.TableHint = getBE32(p.data() + 68);
    h.HasTableHint = true;
  }
  return h;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> out;
  out.reserve(52);
  out.insert(out.end(), Nonce.begin(), Nonce.end());
  out.insert(out.end(), ServerPub.begin(), ServerPub.end());
  putBE32(out, SelectedFeats);
  return out;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p) {
  if (p.size() != 52) return Fail(kipError(fmt::format("server hello bad len: {}", p.size())));
  KIPServerHello h;
  std::copy_n(p.data(), 16, h.Nonce.begin());
  std::copy_n(p.data() + 16, 32, h.ServerPub.begin());
  h.SelectedFeats = getBE32(p.data() + 48);
  return h;
}

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  key = text::TrimSpace(key);
  if (key.empty()) return out;
  std::vector<uint8_t> material(key.size() / 2 + 1);
  size_t n = 0;
  const char* end = nullptr;
  const bool hex = key.size() % 2 == 0 &&
                   sodium_hex2bin(material.data(), material.size(), key.data(), key.size(), nullptr,
                                  &n, &end) == 0 &&
                   end == key.data() + key.size();
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  if (hex) {
    SHA256(material.data(), n, digest.data());
  } else {
    SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest.data());
  }
  std::copy_n(digest.begin(), 8, out.begin());
  return out;
}

std::string userHashHex(const std::array<uint8_t, 8>& hash) {
  std::array<char, 17> hex{};
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  return std::string(hex.data(), 16);
}

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed,
                                         const std::vector<TablePtr>& candidates,
                                         const KIPClientHello& hello) {
  if (!probed) return Fail("nil selected table");
  if (!hello.HasTableHint || hello.TableHint == probed->hint) return probed;
  if (candidates.empty()) return Fail("no table candidates");
  for (const auto& c : candidates) {
    if (!c || c->hint != hello.TableHint) continue;
    if (c == probed || (c->IsASCII && probed->IsASCII)) return c;
    return Fail(Errorf("table hint {} mismatches probed uplink table", hello.TableHint));
  }
  return Fail(Errorf("unknown table hint: {}", hello.TableHint));
}

DirectionalBases derivePSKDirectionalBases(std::string_view seed) {
  using namespace tls::engine;
  const Bytes prk = Digest(HashKind::SHA256, bytesOf(seed));
  return {HkdfExpand(HashKind::SHA256, prk, bytesOf(kPSKClientToServerLabel), 32),
          HkdfExpand(HashKind::SHA256, prk, bytesOf(kPSKServerToClientLabel), 32)};
}

Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed,
                                                       std::span<const uint8_t> shared,
                                                       std::span<const uint8_t> nonce) {
  using namespace tls::engine;
  const Bytes salt = Digest(HashKind::SHA256, bytesOf(seed));
  Bytes ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  const Bytes prk = HkdfExtract(HashKind::SHA256, salt, ikm);
  sodium_memzero(ikm.data(), ikm.size());
  DirectionalBases out{HkdfExpand(HashKind::SHA256, prk, bytesOf(kSessionClientToServerLabel), 32),
                       HkdfExpand(HashKind::SHA256, prk, bytesOf(kSessionServerToClientLabel), 32)};
  if (out.c2s.size() != 32) {
    return Fail(Error::WithCause("hkdf expand c2s: failed", Error::New("failed")));
  }
  if (out.s2c.size() != 32) {
    return Fail(Error::WithCause("hkdf expand s2c: failed", Error::New("failed")));
  }
  return out;
}

Result<X25519Key> generateX25519() {
  X25519Key key;
  key.priv.resize(32);
  if (RAND_bytes(key.priv.data(), 32) != 1) return Fail("random source failed");
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.priv.data(), key.priv.size());
  if (pkey == nullptr) return Fail("x25519 key creation failed");
  key.pkey.reset(pkey, EVP_PKEY_free);
  size_t len = key.pub.size();
  const int ok = EVP_PKEY_get_raw_public_key(pkey, key.pub.data(), &len);
  if (ok != 1 || len != 32) return Fail("x25519 public key failed");
  return key;
}

Result<std::vector<uint8_t>> x25519SharedSecret(const X25519Key* priv,
                                                std::span<const uint8_t> peerPub) {
  if (priv == nullptr || priv->priv.size() != 32) return Fail("nil priv");
  if (peerPub.size() != 32) {
    return Fail(
        Error::WithCause("parse peer pub: invalid public key", Error::New("invalid public key")));
  }
  EVP_PKEY* own = priv->pkey ? priv->pkey.get()
                             : EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                            priv->priv.data(), priv->priv.size());
  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size());
  std::vector<uint8_t> secret(32);
  size_t len = secret.size();
  bool ok = own != nullptr && peer != nullptr;
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
       EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, secret.data(), &len) == 1 &&
       len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (own != priv->pkey.get()) EVP_PKEY_free(own);
  // A low-order peer key gives the all-zero secret: nothing secret would come of it.
  if (!ok || sodium_is_zero(secret.data(), secret.size())) {
    return Fail(Error::WithCause("ecdh: bad input point: low order point",
                                 Error::New("bad input point: low order point")));
  }
  return secret;
}

bool nonceSet::allow(std::chrono::system_clock::time_point now, std::chrono::seconds span,
                     const std::array<uint8_t, 16>& nonce) {
  std::lock_guard lock(mu_);
  if (span <= std::chrono::seconds::zero()) span = std::chrono::seconds(60);
  // Drops the front record, and its nonce when the record is that nonce's latest.
  auto dropFront = [this] {
    auto& [expiry, n] = order_.front();
    if (auto it = entries_.find(n); it != entries_.end() && it->second == expiry) {
      entries_.erase(it);
    }
    order_.pop_front();
  };
  while (!order_.empty() && order_.front().first <= now) dropFront();
  while (entries_.size() > maxEntries_ && !order_.empty()) dropFront();
  auto [it, fresh] = entries_.try_emplace(nonce, now + span);
  if (!fresh) {
    if (it->second > now) return false;
    it->second = now + span;
  }
  order_.emplace_back(now + span, nonce);
  return true;
}

bool handshakeReplayProtector::allow(std::string userKey, std::chrono::system_clock::time_point now,
                                     const std::array<uint8_t, 16>& nonce) {
  if (userKey.empty()) userKey = "_";
  std::shared_ptr<nonceSet> set;
  {
    std::lock_guard lock(mu_);
    auto& slot = sets_[userKey];
    if (!slot) slot = std::make_shared<nonceSet>();
    set = slot;
  }
  return set->allow(now, kipReplayWindow, nonce);
}

handshakeReplayProtector& kipReplayProtector() {
  static auto* protector = new handshakeReplayProtector();
  return *protector;
}

KIPClientHello newKIPClientHello(const X25519Key& key, uint32_t features, uint32_t tableHint,
                                 bool hasTableHint, const std::array<uint8_t, 8>& userHash) {
  KIPClientHello hello;
  tls::engine::RandomBytes(hello.Nonce);
  hello.Timestamp = kipNow();
  hello.UserHash = userHash;
  hello.ClientPub = key.pub;
  hello.Features = features;
  hello.TableHint = tableHint;
  hello.HasTableHint = hasTableHint;
  return hello;
}

bool kipHelloFresh(const KIPClientHello& hello) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(kipNow().time_since_epoch());
  const auto at =
      std::chrono::duration_cast<std::chrono::seconds>(hello.Timestamp.time_since_epoch());
  const auto skew = now > at ? now - at : at - now;
  return skew <= kipMaxClockSkew;
}

namespace {

Error kipWrapped(std::string_view context, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", context, cause.Text()), cause);
}

}  // namespace

Result<DirectionalBases> kipClientSessionBases(std::string_view seed, const X25519Key& key,
                                               std::span<const uint8_t> serverPub,
                                               std::span<const uint8_t> nonce) {
  auto shared = x25519SharedSecret(&key, serverPub);
  if (!shared) return Fail(kipWrapped("ecdh failed", shared.error()));
  auto bases = deriveSessionDirectionalBases(seed, *shared, nonce);
  if (!bases) return Fail(kipWrapped("derive session keys failed", bases.error()));
  return std::move(*bases);
}

Result<KIPServerAnswer> answerKIPClientHello(std::string_view seed, const KIPClientHello& hello) {
  auto key = generateX25519();
  if (!key) return Fail(kipWrapped("ecdh generate failed", key.error()));
  auto bases = kipClientSessionBases(seed, *key, hello.ClientPub, hello.Nonce);
  if (!bases) return Fail(bases.error());
  KIPServerAnswer out;
  out.hello.Nonce = hello.Nonce;
  out.hello.ServerPub = key->pub;
  out.hello.SelectedFeats = hello.Features & kipFeatures;
  out.bases = std::move(*bases);
  return out;
}

}  // namespace tessik::sudoku
