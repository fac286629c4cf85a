#include "transport/mieru/protocol.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "common/base64/base64.h"
#include "common/utils/hex.h"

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

struct MieruField {
  uint64_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;               // wire type 0
  std::span<const uint8_t> bytes{};  // wire type 2
};

// Reads every field of one record in order; false on a malformed record. Fixed-width fields
// are skipped (no field of the pattern has that form).
bool mieruReadRecord(std::span<const uint8_t> in, std::vector<MieruField>& out) {
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t tag = 0;
    if (!mieruReadVarint(in, pos, tag) || tag >> 3 == 0) return false;
    MieruField f{tag >> 3, static_cast<uint32_t>(tag & 7)};
    switch (f.wire) {
      case 0:
        if (!mieruReadVarint(in, pos, f.varint)) return false;
        break;
      case 1:
        if (in.size() - pos < 8) return false;
        pos += 8;
        break;
      case 2: {
        uint64_t len = 0;
        if (!mieruReadVarint(in, pos, len) || len > in.size() - pos) return false;
        f.bytes = in.subspan(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        break;
      }
      case 5:
        if (in.size() - pos < 4) return false;
        pos += 4;
        break;
      default:
        return false;
    }
    out.push_back(f);
  }
  return true;
}

// An int32 field as its sign-extended value.
int64_t mieruInt32(uint64_t varint) {
  return static_cast<int32_t>(static_cast<uint32_t>(varint));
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

constexpr int64_t kMieruMaxFragmentSleepMs = 100;
// The nonce bytes a pattern may shape while the user hint keeps the last 4.
constexpr int64_t kMieruShapedNonce = kNonceSize - 4;

// `hex` as bytes; empty when it is not an even number of hex digits.
std::vector<uint8_t> mieruHexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  if (hex.size() % 2 != 0) return out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = utils::HexDigitValue(hex[i]), lo = utils::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

uint8_t mieruPrintable() {
  return static_cast<uint8_t>(0x20 + randombytes_uniform(0x7f - 0x20));
}

// The draw from a pattern's seed: splitmix64, so that it is the same everywhere.
class MieruSeedDraw {
 public:
  explicit MieruSeedDraw(int32_t seed)
      : state_(static_cast<uint64_t>(static_cast<uint32_t>(seed))) {}
  // A number in [0, n).
  uint64_t Below(uint64_t n) {
    state_ += 0x9e3779b97f4a7c15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return (z ^ (z >> 31)) % n;
  }

 private:
  uint64_t state_;
};

// Which fields a pattern set itself, so that the draw leaves them alone.
struct MieruPatternSet {
  bool fragment = false, maxSleep = false, nonceType = false, allUdp = false, minLen = false,
       maxLen = false;
};

void mieruDrawUnset(TrafficPattern& p, const MieruPatternSet& set) {
  if (!p.seed && !p.unlockAll) return;
  // Every choice is drawn whether it is used or not, so that setting one field does not
  // change what the others draw.
  MieruSeedDraw draw(p.seed.value_or(0));
  const bool fragment = p.unlockAll && draw.Below(2) == 0;
  const int64_t sleep = static_cast<int64_t>(draw.Below(kMieruMaxFragmentSleepMs + 1));
  const auto type = static_cast<int64_t>(p.unlockAll ? draw.Below(3) : draw.Below(2) * 2);
  const bool allUdp = p.unlockAll && draw.Below(2) == 0;
  const auto minLen = static_cast<int64_t>(draw.Below(9));
  const auto maxLen = minLen + static_cast<int64_t>(draw.Below(kMieruShapedNonce - minLen + 1));
  if (!set.fragment) p.fragment = fragment;
  if (!set.maxSleep && p.fragment) p.maxSleepMs = sleep;
  if (!set.nonceType) p.nonceType = type;
  if (!set.allUdp) p.nonceAllUdp = allUdp;
  if (p.nonceType == static_cast<int64_t>(NonceType::PrintableSubset)) {
    if (!set.minLen) p.nonceMinLen = set.maxLen ? std::min(minLen, p.nonceMaxLen) : minLen;
    if (!set.maxLen) p.nonceMaxLen = std::max(maxLen, p.nonceMinLen);
  }
}

}  // namespace

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  auto raw = base64::Decode(text, base64::StdEncoding);
  if (!raw) return Fail(raw.error());
  std::vector<MieruField> fields;
  if (!mieruReadRecord(*raw, fields)) return Fail("malformed traffic pattern");
  TrafficPattern pattern;
  MieruPatternSet set;
  for (const auto& f : fields) {
    pattern.features.push_back(mieruFeatureName(f.number));
    if (f.number == 1 || f.number == 2) {
      if (f.wire != 0) return Fail("malformed traffic pattern");
      if (f.number == 1) pattern.seed = static_cast<int32_t>(mieruInt32(f.varint));
      if (f.number == 2) pattern.unlockAll = f.varint != 0;
      continue;
    }
    if (f.number != 3 && f.number != 4) continue;
    if (f.wire != 2) return Fail("malformed traffic pattern");
    std::vector<MieruField> inner;
    if (!mieruReadRecord(f.bytes, inner)) return Fail("malformed traffic pattern");
    for (const auto& g : inner) {
      if (f.number == 3 && g.number == 1 && g.wire == 0) {
        pattern.fragment = g.varint != 0;
        set.fragment = true;
      }
      if (f.number == 3 && g.number == 2 && g.wire == 0) {
        pattern.maxSleepMs = mieruInt32(g.varint);
        set.maxSleep = true;
      }
      if (f.number != 4) continue;
      if (g.number == 1 && g.wire == 0) {
        pattern.nonceType = mieruInt32(g.varint);
        set.nonceType = true;
      }
      if (g.number == 2 && g.wire == 0) {
        pattern.nonceAllUdp = g.varint != 0;
        set.allUdp = true;
      }
      if (g.number == 3 && g.wire == 0) {
        pattern.nonceMinLen = mieruInt32(g.varint);
        set.minLen = true;
      }
      if (g.number == 4 && g.wire == 0) {
        pattern.nonceMaxLen = mieruInt32(g.varint);
        set.maxLen = true;
      }
      if (g.number == 5 && g.wire == 2) {
        pattern.customHex.emplace_back(reinterpret_cast<const char*>(g.bytes.data()),
                                       g.bytes.size());
      }
    }
  }
  mieruDrawUnset(pattern, set);
  return pattern;
}

Status CheckTrafficPattern(const TrafficPattern& pattern) {
  for (const auto& name : pattern.features) {
    if (name.starts_with("field ")) return Fail(Errorf("{} is not supported", name));
  }
  if (pattern.maxSleepMs < 0 || pattern.maxSleepMs > kMieruMaxFragmentSleepMs) {
    return Fail(Errorf("tcpFragment maxSleepMs {} is out of range [0, {}]", pattern.maxSleepMs,
                       kMieruMaxFragmentSleepMs));
  }
  if (pattern.nonceType < 0 || pattern.nonceType > static_cast<int64_t>(NonceType::Fixed)) {
    return Fail(Errorf("unknown nonce type {}", pattern.nonceType));
  }
  for (int64_t len : {pattern.nonceMinLen, pattern.nonceMaxLen}) {
    if (len < 0 || len > kMieruShapedNonce) {
      return Fail(Errorf("nonce length {} is out of range [0, {}]", len, kMieruShapedNonce));
    }
  }
  if (pattern.nonceMinLen > pattern.nonceMaxLen) {
    return Fail(Errorf("nonce minLen {} is greater than maxLen {}", pattern.nonceMinLen,
                       pattern.nonceMaxLen));
  }
  if (pattern.nonceType == static_cast<int64_t>(NonceType::Fixed)) {
    if (pattern.customHex.empty()) return Fail("nonce type FIXED needs customHexStrings");
    for (const auto& hex : pattern.customHex) {
      const auto bytes = mieruHexBytes(hex);
      if (bytes.empty() || bytes.size() > static_cast<size_t>(kMieruShapedNonce)) {
        return Fail(
            Errorf("custom nonce {:?} is not 1 to {} bytes of hex", hex, kMieruShapedNonce));
      }
    }
  }
  return {};
}

bool TrafficPattern::ShapeNonce(std::span<uint8_t, kNonceSize> nonce) const {
  switch (static_cast<NonceType>(nonceType)) {
    case NonceType::Default:
      return true;
    case NonceType::Printable:
      for (auto& b : nonce) b = mieruPrintable();
      return false;
    case NonceType::PrintableSubset: {
      const auto span = static_cast<uint32_t>(nonceMaxLen - nonceMinLen + 1);
      const auto n = static_cast<size_t>(nonceMinLen) + randombytes_uniform(span);
      for (size_t i = 0; i < n; ++i) nonce[i] = mieruPrintable();
      return true;
    }
    case NonceType::Fixed: {
      const auto& hex = customHex[randombytes_uniform(static_cast<uint32_t>(customHex.size()))];
      const auto bytes = mieruHexBytes(hex);
      std::memcpy(nonce.data(), bytes.data(), bytes.size());
      return true;
    }
  }
  return true;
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
