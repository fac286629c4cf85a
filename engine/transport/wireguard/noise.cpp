#include "transport/wireguard/noise.h"

#include <blake2.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string_view>

namespace tessik::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct SodiumInit {
  // A failure shows at the first libsodium call; nothing here could do better.
  SodiumInit() { [[maybe_unused]] int ok = sodium_init(); }
};
void EnsureSodium() {
  static SodiumInit once;
}

Hash Hmac(const Hash& key, std::span<const uint8_t> input) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> ipad{};
  std::array<uint8_t, kBlock> opad{};
  for (size_t i = 0; i < kBlock; ++i) {
    const uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  blake2s_state st;
  Hash inner{};
  blake2s_init(&st, inner.size());
  blake2s_update(&st, ipad.data(), ipad.size());
  blake2s_update(&st, input.data(), input.size());
  blake2s_final(&st, inner.data(), inner.size());
  Hash out{};
  blake2s_init(&st, out.size());
  blake2s_update(&st, opad.data(), opad.size());
  blake2s_update(&st, inner.data(), inner.size());
  blake2s_final(&st, out.data(), out.size());
  sodium_memzero(inner.data(), inner.size());
  return out;
}

// Chaining key and hash at the start of every handshake towards `responderStatic`.
void InitialState(const Key& responderStatic, Hash& chain, Hash& hash) {
  chain = Blake2s(Bytes(kConstruction));
  hash = Blake2s(chain, Bytes(kIdentifier));
  hash = Blake2s(hash, responderStatic);
}

void MixHash(Hash& hash, std::span<const uint8_t> data) {
  hash = Blake2s(hash, data);
}

void MixDh(Hash& chain, const Key& dh, Key* key = nullptr) {
  Hash k{};
  Kdf(chain, dh, &chain, key ? &k : nullptr);
  if (key) std::memcpy(key->data(), k.data(), k.size());
}

// The steps both sides take over the responder's ephemeral key, the two DH results and the
// pre-shared key; `key` seals the response's empty payload. The DH results are wiped.
void MixResponse(Hash& chain, Hash& hash, const Key& ephemeralPub, Key& dh1, Key& dh2,
                 const Key& psk, Key& key) {
  Kdf(chain, ephemeralPub, &chain);
  MixHash(hash, ephemeralPub);
  MixDh(chain, dh1);
  MixDh(chain, dh2);
  Hash tau{};
  Hash k{};
  Kdf(chain, psk, &chain, &tau, &k);
  MixHash(hash, tau);
  std::memcpy(key.data(), k.data(), 32);
  sodium_memzero(dh1.data(), dh1.size());
  sodium_memzero(dh2.data(), dh2.size());
  sodium_memzero(k.data(), k.size());
}

// The transport keys: the first output is the initiator's sending key.
void SplitKeys(const Hash& chain, bool initiator, SessionKeys& keys) {
  Hash first{};
  Hash second{};
  Kdf(chain, {}, &first, &second);
  std::memcpy((initiator ? keys.send : keys.receive).data(), first.data(), 32);
  std::memcpy((initiator ? keys.receive : keys.send).data(), second.data(), 32);
  sodium_memzero(first.data(), first.size());
  sodium_memzero(second.data(), second.size());
}

}  // namespace

Hash Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  blake2s_state st;
  Hash out{};
  blake2s_init(&st, out.size());
  if (!a.empty()) blake2s_update(&st, a.data(), a.size());
  if (!b.empty()) blake2s_update(&st, b.data(), b.size());
  blake2s_final(&st, out.data(), out.size());
  return out;
}

Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Mac out{};
  blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
  return out;
}

void Kdf(const Hash& key, std::span<const uint8_t> input, Hash* t1, Hash* t2, Hash* t3) {
  const Hash t0 = Hmac(key, input);
  const uint8_t one = 1;
  const Hash o1 = Hmac(t0, {&one, 1});
  Hash o2{};
  if (t2 || t3) {
    std::array<uint8_t, 33> in{};
    std::memcpy(in.data(), o1.data(), 32);
    in[32] = 2;
    o2 = Hmac(t0, in);
  }
  if (t3) {
    std::array<uint8_t, 33> in{};
    std::memcpy(in.data(), o2.data(), 32);
    in[32] = 3;
    *t3 = Hmac(t0, in);
  }
  if (t2) *t2 = o2;
  if (t1) *t1 = o1;
}

Key GeneratePrivate() {
  EnsureSodium();
  Key k{};
  randombytes_buf(k.data(), k.size());
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicOf(const Key& priv) {
  EnsureSodium();
  Key pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

bool Dh(const Key& priv, const Key& pub, Key& out) {
  EnsureSodium();
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain,
          std::span<const uint8_t> ad, uint8_t* out) {
  std::array<uint8_t, 12> nonce{};
  StoreLe64(nonce.data() + 4, counter);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key.data());
}

bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  std::array<uint8_t, 12> nonce{};
  StoreLe64(nonce.data() + 4, counter);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                   ad.data(), ad.size(), nonce.data(),
                                                   key.data()) == 0;
}

Timestamp Tai64n() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  const uint64_t label = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(secs.count());
  Timestamp t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  const auto ns = static_cast<uint32_t>(nanos.count());
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return t;
}

PeerKeys PeerKeys::For(const Key& remoteStatic, const Key& psk) {
  PeerKeys k;
  k.remoteStatic = remoteStatic;
  k.presharedKey = psk;
  k.mac1Key = Blake2s(Bytes(kLabelMac1), remoteStatic);
  k.cookieKey = Blake2s(Bytes(kLabelCookie), remoteStatic);
  return k;
}

void WriteMacs(std::span<uint8_t> msg, const Hash& mac1Key, const std::optional<Mac>& cookie,
               Mac* mac1Out) {
  const size_t mac1At = msg.size() - 32;
  const Mac mac1 = KeyedMac(mac1Key, msg.first(mac1At));
  std::memcpy(&msg[mac1At], mac1.data(), mac1.size());
  if (mac1Out) *mac1Out = mac1;
  Mac mac2{};
  if (cookie) mac2 = KeyedMac(*cookie, msg.first(mac1At + 16));
  std::memcpy(&msg[mac1At + 16], mac2.data(), mac2.size());
}

bool CheckMac1(std::span<const uint8_t> msg, const Hash& mac1Key) {
  const size_t mac1At = msg.size() - 32;
  const Mac mac1 = KeyedMac(mac1Key, msg.first(mac1At));
  return sodium_memcmp(mac1.data(), &msg[mac1At], mac1.size()) == 0;
}

bool CheckMac2(std::span<const uint8_t> msg, const Mac& cookie) {
  const size_t mac2At = msg.size() - 16;
  const Mac mac2 = KeyedMac(cookie, msg.first(mac2At));
  return sodium_memcmp(mac2.data(), &msg[mac2At], mac2.size()) == 0;
}

void CreateInitiation(const Identity& self, const PeerKeys& peer, uint32_t localIndex,
                      std::span<uint8_t, kInitiationSize> msg, InitiatorState& state) {
  std::memset(msg.data(), 0, msg.size());
  StoreLe32(&msg[0], kMessageInitiation);
  StoreLe32(&msg[4], localIndex);
  state.localIndex = localIndex;
  InitialState(peer.remoteStatic, state.chain, state.hash);
  state.ephemeral = GeneratePrivate();
  const Key ephemeralPub = PublicOf(state.ephemeral);
  std::memcpy(&msg[8], ephemeralPub.data(), 32);
  Kdf(state.chain, ephemeralPub, &state.chain);
  MixHash(state.hash, ephemeralPub);
  Key dh{};
  Key key{};
  (void)Dh(state.ephemeral, peer.remoteStatic, dh);
  MixDh(state.chain, dh, &key);
  Seal(key, 0, self.publicKey, state.hash, &msg[40]);
  MixHash(state.hash, std::span<const uint8_t>(&msg[40], 48));
  (void)Dh(self.privateKey, peer.remoteStatic, dh);
  MixDh(state.chain, dh, &key);
  const Timestamp ts = Tai64n();
  Seal(key, 0, ts, state.hash, &msg[88]);
  MixHash(state.hash, std::span<const uint8_t>(&msg[88], 28));
  sodium_memzero(dh.data(), dh.size());
  sodium_memzero(key.data(), key.size());
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& self,
                                                    std::span<const uint8_t> msg) {
  if (msg.size() != kInitiationSize) return std::nullopt;
  ConsumedInitiation out;
  out.senderIndex = LoadLe32(&msg[4]);
  InitialState(self.publicKey, out.chain, out.hash);
  std::memcpy(out.initiatorEphemeral.data(), &msg[8], 32);
  Kdf(out.chain, out.initiatorEphemeral, &out.chain);
  MixHash(out.hash, out.initiatorEphemeral);
  Key dh{};
  Key key{};
  if (!Dh(self.privateKey, out.initiatorEphemeral, dh)) return std::nullopt;
  MixDh(out.chain, dh, &key);
  if (!Open(key, 0, msg.subspan(40, 48), out.hash, out.initiatorStatic.data())) {
    return std::nullopt;
  }
  MixHash(out.hash, msg.subspan(40, 48));
  if (!Dh(self.privateKey, out.initiatorStatic, dh)) return std::nullopt;
  MixDh(out.chain, dh, &key);
  if (!Open(key, 0, msg.subspan(88, 28), out.hash, out.timestamp.data())) return std::nullopt;
  MixHash(out.hash, msg.subspan(88, 28));
  sodium_memzero(dh.data(), dh.size());
  sodium_memzero(key.data(), key.size());
  return out;
}

void CreateResponse(const ConsumedInitiation& init, const PeerKeys& peer, uint32_t localIndex,
                    std::span<uint8_t, kResponseSize> msg, SessionKeys& keys) {
  std::memset(msg.data(), 0, msg.size());
  StoreLe32(&msg[0], kMessageResponse);
  StoreLe32(&msg[4], localIndex);
  StoreLe32(&msg[8], init.senderIndex);
  Hash chain = init.chain;
  Hash hash = init.hash;
  Key ephemeral = GeneratePrivate();
  const Key ephemeralPub = PublicOf(ephemeral);
  std::memcpy(&msg[12], ephemeralPub.data(), 32);
  Key dh1{};
  Key dh2{};
  (void)Dh(ephemeral, init.initiatorEphemeral, dh1);
  (void)Dh(ephemeral, init.initiatorStatic, dh2);
  Key key{};
  MixResponse(chain, hash, ephemeralPub, dh1, dh2, peer.presharedKey, key);
  Seal(key, 0, {}, hash, &msg[44]);
  SplitKeys(chain, /*initiator=*/false, keys);
  sodium_memzero(ephemeral.data(), ephemeral.size());
  sodium_memzero(key.data(), key.size());
}

bool ConsumeResponse(const Identity& self, const PeerKeys& peer, const InitiatorState& state,
                     std::span<const uint8_t> msg, SessionKeys& keys) {
  if (msg.size() != kResponseSize) return false;
  Hash chain = state.chain;
  Hash hash = state.hash;
  Key ephemeralPub{};
  std::memcpy(ephemeralPub.data(), &msg[12], 32);
  Key dh1{};
  Key dh2{};
  if (!Dh(state.ephemeral, ephemeralPub, dh1) || !Dh(self.privateKey, ephemeralPub, dh2)) {
    return false;
  }
  Key key{};
  MixResponse(chain, hash, ephemeralPub, dh1, dh2, peer.presharedKey, key);
  const bool ok = Open(key, 0, msg.subspan(44, 16), hash, nullptr);
  if (ok) SplitKeys(chain, /*initiator=*/true, keys);
  sodium_memzero(key.data(), key.size());
  return ok;
}

void CreateCookieReply(const Hash& cookieKey, uint32_t receiverIndex, const Mac& mac1,
                       const Mac& cookie, std::span<uint8_t, kCookieReplySize> msg) {
  EnsureSodium();
  std::memset(msg.data(), 0, msg.size());
  StoreLe32(&msg[0], kMessageCookieReply);
  StoreLe32(&msg[4], receiverIndex);
  randombytes_buf(&msg[8], 24);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(&msg[32], &len, cookie.data(), cookie.size(),
                                             mac1.data(), mac1.size(), nullptr, &msg[8],
                                             cookieKey.data());
}

std::optional<Mac> ConsumeCookieReply(const Hash& cookieKey, const Mac& lastMac1,
                                      std::span<const uint8_t> msg) {
  if (msg.size() != kCookieReplySize) return std::nullopt;
  Mac cookie{};
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &len, nullptr, &msg[32], 32,
                                                 lastMac1.data(), lastMac1.size(), &msg[8],
                                                 cookieKey.data()) != 0) {
    return std::nullopt;
  }
  return cookie;
}

bool ReplayWindow::Accept(uint64_t counter) {
  auto bit = [this](uint64_t c) -> uint64_t& { return bits_[(c / 64) % bits_.size()]; };
  const uint64_t mask = uint64_t{1} << (counter % 64);
  if (!any_ || counter > highest_) {
    // Clear the words the window slides over.
    const uint64_t fromWord = any_ ? highest_ / 64 + 1 : counter / 64;
    const uint64_t toWord = counter / 64;
    for (uint64_t w = fromWord; w <= toWord && w - fromWord < bits_.size(); ++w) {
      bits_[w % bits_.size()] = 0;
    }
    if (!any_) bits_.fill(0);
    highest_ = counter;
    any_ = true;
    bit(counter) |= mask;
    return true;
  }
  if (highest_ - counter >= kBits - 64) return false;
  if ((bit(counter) & mask) != 0) return false;
  bit(counter) |= mask;
  return true;
}

}  // namespace tessik::wireguard
