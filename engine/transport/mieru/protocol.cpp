#include "transport/mieru/protocol.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "common/base64/base64.h"

namespace tessik::mieru {

namespace {

void mieruPutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void mieruPutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t mieruGetBE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t mieruGetBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::array<uint8_t, 32> mieruSha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  if (!b.empty()) crypto_hash_sha256_update(&st, b.data(), b.size());
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::span<const uint8_t> mieruBytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t mieruRoundToSlot(int64_t unixSeconds) {
  // Half a slot rounds up, as a clock rounded to the nearest slot does.
  const int64_t shifted = unixSeconds + kKeySlotSeconds / 2;
  int64_t slots = shifted / kKeySlotSeconds;
  if (shifted % kKeySlotSeconds < 0) --slots;
  return slots * kKeySlotSeconds;
}

std::array<uint8_t, 4> mieruUserHint(std::span<const uint8_t> noncePrefix,
                                     std::string_view username) {
  const auto digest = mieruSha256(mieruBytesOf(username), noncePrefix);
  return {digest[0], digest[1], digest[2], digest[3]};
}

}  // namespace

bool IsSessionType(ProtocolType type) {
  return type >= ProtocolType::OpenSessionRequest && type <= ProtocolType::CloseSessionResponse;
}

bool IsDataType(ProtocolType type) {
  return type >= ProtocolType::DataClientToServer && type <= ProtocolType::AckServerToClient;
}

std::array<uint8_t, kMetadataSize> Metadata::Encode() const {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = static_cast<uint8_t>(type);
  mieruPutBE32(&b[2], minutes);
  mieruPutBE32(&b[6], session);
  mieruPutBE32(&b[10], seq);
  if (IsDataType(type)) {
    mieruPutBE32(&b[14], unacked);
    mieruPutBE16(&b[18], window);
    b[20] = fragment;
    b[21] = prefix;
    mieruPutBE16(&b[22], payloadLen);
    b[24] = suffix;
  } else {
    b[14] = status;
    mieruPutBE16(&b[15], payloadLen);
    b[17] = suffix;
  }
  return b;
}

Result<Metadata> Metadata::Decode(std::span<const uint8_t, kMetadataSize> b) {
  if (b[0] > static_cast<uint8_t>(ProtocolType::AckServerToClient)) {
    return Fail(Errorf("unknown protocol type {}", b[0]));
  }
  Metadata m;
  m.type = static_cast<ProtocolType>(b[0]);
  m.minutes = mieruGetBE32(&b[2]);
  m.session = mieruGetBE32(&b[6]);
  m.seq = mieruGetBE32(&b[10]);
  if (IsDataType(m.type)) {
    m.unacked = mieruGetBE32(&b[14]);
    m.window = mieruGetBE16(&b[18]);
    m.fragment = b[20];
    m.prefix = b[21];
    m.payloadLen = mieruGetBE16(&b[22]);
    m.suffix = b[24];
  } else {
    m.status = b[14];
    m.payloadLen = mieruGetBE16(&b[15]);
    m.suffix = b[17];
  }
  return m;
}

std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username) {
  std::string joined(password);
  joined.push_back('\0');
  joined.append(username);
  auto out = mieruSha256(mieruBytesOf(joined));
  sodium_memzero(joined.data(), joined.size());
  return out;
}

Key KeyAt(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds) {
  uint8_t stamp[8];
  const auto rounded = static_cast<uint64_t>(mieruRoundToSlot(unixSeconds));
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(rounded >> (56 - 8 * i));
  const auto salt = mieruSha256(stamp);
  Key key{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashedPassword.data()),
                    static_cast<int>(hashedPassword.size()), salt.data(),
                    static_cast<int>(salt.size()), 64, EVP_sha256(), static_cast<int>(key.size()),
                    key.data());
  return key;
}

std::array<Key, 3> KeysAround(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds) {
  return {KeyAt(hashedPassword, unixSeconds), KeyAt(hashedPassword, unixSeconds - kKeySlotSeconds),
          KeyAt(hashedPassword, unixSeconds + kKeySlotSeconds)};
}

void SetUserHint(std::span<uint8_t, kNonceSize> nonce, std::string_view username) {
  const auto hint = mieruUserHint(nonce.first(kNonceSize - 4), username);
  std::memcpy(&nonce[kNonceSize - 4], hint.data(), hint.size());
}

bool MatchesUserHint(std::span<const uint8_t, kNonceSize> nonce, std::string_view username) {
  const auto hint = mieruUserHint(nonce.first(kNonceSize - 4), username);
  return std::memcmp(&nonce[kNonceSize - 4], hint.data(), hint.size()) == 0;
}

void Cipher::Start(std::span<const uint8_t, kNonceSize> nonce) {
  std::memcpy(nonce_.data(), nonce.data(), kNonceSize);
  started_ = true;
  used_ = false;
}

void Cipher::Advance() {
  for (size_t i = kNonceSize; i-- > 0;) {
    if (++nonce_[i] != 0) break;
  }
}

void Cipher::Seal(std::span<const uint8_t> plain, uint8_t* out) {
  if (used_) Advance();
  used_ = true;
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), nullptr, 0,
                                             nullptr, nonce_.data(), key_.data());
}

bool Cipher::Open(std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  std::array<uint8_t, kNonceSize> next = nonce_;
  if (used_) {
    for (size_t i = kNonceSize; i-- > 0;) {
      if (++next[i] != 0) break;
    }
  }
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                 nullptr, 0, next.data(), key_.data()) != 0) {
    return false;
  }
  nonce_ = next;
  used_ = true;
  return true;
}

void RandomBytes(std::span<uint8_t> out) {
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomU32() {
  return randombytes_random();
}

namespace {

// A varint at `pos`; false when it runs past the end or over 10 bytes.
bool mieruReadVarint(std::span<const uint8_t> in, size_t& pos, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return false;
    const uint8_t b = in[pos++];
    value |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

std::string mieruFeatureName(uint64_t field) {
  switch (field) {
    case 1:
      return "seed";
    case 2:
      return "unlockAll";
    case 3:
      return "tcpFragment";
    case 4:
      return "nonce";
    default:
      return "field " + std::to_string(field);
  }
}

}  // namespace

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  auto raw = base64::Decode(text, base64::StdEncoding);
  if (!raw) return Fail(raw.error());
  const std::span<const uint8_t> in(*raw);
  TrafficPattern pattern;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t tag = 0;
    if (!mieruReadVarint(in, pos, tag) || tag >> 3 == 0) return Fail("malformed traffic pattern");
    const uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!mieruReadVarint(in, pos, ignored)) return Fail("malformed traffic pattern");
        break;
      }
      case 1:
        if (in.size() - pos < 8) return Fail("malformed traffic pattern");
        pos += 8;
        break;
      case 2: {
        uint64_t len = 0;
        if (!mieruReadVarint(in, pos, len) || len > in.size() - pos) {
          return Fail("malformed traffic pattern");
        }
        pos += static_cast<size_t>(len);
        break;
      }
      case 5:
        if (in.size() - pos < 4) return Fail("malformed traffic pattern");
        pos += 4;
        break;
      default:
        return Fail("malformed traffic pattern");
    }
    pattern.features.push_back(mieruFeatureName(field));
  }
  return pattern;
}

Status CheckTrafficPattern(const TrafficPattern& pattern) {
  if (!pattern.features.empty()) {
    return Fail(Errorf("{} is not supported", pattern.features.front()));
  }
  return {};
}

Status ValidateTrafficPattern(std::string_view text) {
  auto pattern = DecodeTrafficPattern(text);
  if (!pattern) {
    return Fail(Error::WithCause(
        fmt::format("failed to decode traffic pattern {:?}: {}", text, pattern.error().Text()),
        pattern.error()));
  }
  if (auto st = CheckTrafficPattern(*pattern); !st) {
    return Fail(Error::WithCause(
        fmt::format("invalid traffic pattern {:?}: {}", text, st.error().Text()), st.error()));
  }
  return {};
}

}  // namespace tessik::mieru
