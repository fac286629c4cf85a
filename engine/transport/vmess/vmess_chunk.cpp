#include "transport/vmess/vmess_chunk.h"

#include <cstring>

namespace tessik::vmess::detail {

namespace {

constexpr size_t kFnvSize = 4;

void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t GetBE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

const Error& ErrChunkChecksum() {
  static const Error& e = *new Error(Error::Sentinel("vmess: invalid chunk checksum"));
  return e;
}

const Error& ErrChunkSize() {
  static const Error& e = *new Error(Error::Sentinel("vmess: invalid chunk size"));
  return e;
}

}  // namespace

ChunkCodec::~ChunkCodec() = default;

Result<std::unique_ptr<ChunkCodec>> ChunkCodec::New(const ChunkSpec& spec,
                                                    std::unique_ptr<crypto::CfbStream> cfb) {
  auto codec = std::unique_ptr<ChunkCodec>(new ChunkCodec(spec));
  codec->masking_ = (spec.option & OptionChunkMasking) != 0;
  // Padding lengths come from the mask stream, so padding needs masking.
  codec->padding_ = codec->masking_ && (spec.option & OptionGlobalPadding) != 0;
  // A stream of the "none" security has no padding (its chunks carry only a length).
  if (spec.security == SecurityNone && !spec.packet) codec->padding_ = false;
  switch (spec.security) {
    case SecurityAES128GCM:
    case SecurityChacha20Poly1305:
      codec->aeadKind_ = spec.security == SecurityAES128GCM ? crypto::Aead::Kind::kAes128Gcm
                                                            : crypto::Aead::Kind::kChacha20Poly1305;
      codec->authLength_ = (spec.option & OptionAuthenticatedLength) != 0;
      break;
    case SecurityLegacy: {
      if (!cfb) {
        auto fresh = crypto::CfbStream::New(spec.key, spec.iv, spec.seal);
        if (!fresh) return Fail(fresh.error());
        cfb = std::move(*fresh);
      }
      codec->cfb_ = std::move(cfb);
      break;
    }
    case SecurityNone:
      break;
    default:
      return Fail(ErrUnsupportedSecurity());
  }
  return codec;
}

Status ChunkCodec::Prepare() {
  if (masking_ && !shake_) shake_ = std::make_unique<crypto::Shake128>(spec_.iv);
  if (!aeadKind_ || aead_) return {};
  const crypto::Aead::Kind kind = *aeadKind_;
  auto keyFor = [kind](std::span<const uint8_t> key) -> std::vector<uint8_t> {
    if (kind == crypto::Aead::Kind::kAes128Gcm) return {key.begin(), key.end()};
    auto full = crypto::ChachaKey(key);
    return {full.begin(), full.end()};
  };
  auto aead = crypto::Aead::New(kind, keyFor(spec_.key));
  if (!aead) return Fail(aead.error());
  if (authLength_) {
    auto lengthKey = crypto::KDF16(spec_.key, {crypto::AsBytes("auth_len")});
    auto lengthAead = crypto::Aead::New(kind, keyFor(lengthKey));
    if (!lengthAead) return Fail(lengthAead.error());
    lengthAead_ = std::move(*lengthAead);
  }
  aead_ = std::move(*aead);
  return {};
}

size_t ChunkCodec::Overhead() const {
  if (aeadKind_) return crypto::Aead::kOverhead;
  if (cfb_) return kFnvSize;
  return 0;
}

size_t ChunkCodec::Bound(size_t n) const {
  size_t chunks = spec_.packet ? 1 : (n + kMaxChunkPayload - 1) / kMaxChunkPayload;
  if (chunks == 0) chunks = 1;
  return n + chunks * MaxExpansion();
}

std::array<uint8_t, 12> ChunkCodec::NextNonce(uint16_t& counter) const {
  std::array<uint8_t, 12> nonce;
  std::memcpy(nonce.data(), spec_.iv.data(), nonce.size());
  PutBE16(nonce.data(), counter++);
  return nonce;
}

Status ChunkCodec::SealOne(std::span<const uint8_t> payload, uint8_t* out, size_t& used) {
  if (auto st = Prepare(); !st) return st;
  size_t padding = padding_ ? shake_->Next16() % 64 : 0;
  size_t sealedLen = payload.size() + Overhead();
  size_t total = sealedLen + padding;
  size_t sizeBytes = SizeBytes();
  if (total > 0xFFFF) return Fail(ErrPacketTooLarge());
  uint8_t* field = out;
  uint8_t* body = out + sizeBytes;
  if (lengthAead_) {
    uint8_t plain[2];
    PutBE16(plain, static_cast<uint16_t>(total - crypto::Aead::kOverhead));
    auto nonce = NextNonce(lengthCounter_);
    if (auto st = lengthAead_->Seal(nonce, plain, {}, field); !st) return st;
  } else {
    uint16_t length = static_cast<uint16_t>(total);
    if (shake_) length ^= shake_->Next16();
    PutBE16(field, length);
  }
  if (aead_) {
    auto nonce = NextNonce(counter_);
    if (auto st = aead_->Seal(nonce, payload, {}, body); !st) return st;
  } else if (cfb_) {
    uint32_t sum = crypto::Fnv1a32(payload);
    body[0] = static_cast<uint8_t>(sum >> 24);
    body[1] = static_cast<uint8_t>(sum >> 16);
    body[2] = static_cast<uint8_t>(sum >> 8);
    body[3] = static_cast<uint8_t>(sum);
    if (!payload.empty()) std::memcpy(body + kFnvSize, payload.data(), payload.size());
  } else if (!payload.empty()) {
    std::memcpy(body, payload.data(), payload.size());
  }
  if (padding > 0) {
    if (auto st = crypto::RandomBytes({body + sealedLen, padding}); !st) return st;
  }
  used = sizeBytes + total;
  if (cfb_) cfb_->Apply({out, used});
  return {};
}

Result<size_t> ChunkCodec::Seal(std::span<const uint8_t> payload, uint8_t* out) {
  if (spec_.packet) {
    if (payload.size() + MaxExpansion() - SizeBytes() > 0xFFFF) return Fail(ErrPacketTooLarge());
    size_t used = 0;
    if (auto st = SealOne(payload, out, used); !st) return Fail(st.error());
    return used;
  }
  size_t written = 0;
  do {
    size_t n = std::min(payload.size(), kMaxChunkPayload);
    size_t used = 0;
    if (auto st = SealOne(payload.first(n), out + written, used); !st) return Fail(st.error());
    written += used;
    payload = payload.subspan(n);
  } while (!payload.empty());
  return written;
}

Result<size_t> ChunkCodec::SealEnd(uint8_t* out) {
  size_t used = 0;
  if (auto st = SealOne({}, out, used); !st) return Fail(st.error());
  return used;
}

Result<ChunkCodec::Size> ChunkCodec::OpenSize(std::span<uint8_t> field) {
  if (auto st = Prepare(); !st) return Fail(st.error());
  if (cfb_) cfb_->Apply(field);
  Size size;
  // The padding length is drawn before the mask, as the writer did.
  if (padding_) size.padding = shake_->Next16() % 64;
  if (lengthAead_) {
    uint8_t plain[2];
    auto nonce = NextNonce(lengthCounter_);
    if (auto st = lengthAead_->Open(nonce, field, {}, plain); !st) return Fail(st.error());
    size.total = GetBE16(plain) + crypto::Aead::kOverhead;
  } else {
    uint16_t length = GetBE16(field.data());
    if (shake_) length ^= shake_->Next16();
    size.total = length;
  }
  if (size.total > 0xFFFF) return Fail(ErrChunkSize());
  const bool bare = spec_.security == SecurityNone && !spec_.packet;
  // Every chunk but the bare kind holds at least its tag (or checksum) and its padding.
  if (!bare && size.total < Overhead() + size.padding) {
    return Fail(ErrChunkSize());
  }
  return size;
}

size_t ChunkCodec::PayloadSize(const Size& size) const {
  size_t fixed = Overhead() + size.padding;
  return size.total > fixed ? size.total - fixed : 0;
}

Result<size_t> ChunkCodec::Open(std::span<uint8_t> chunk, const Size& size, uint8_t* out) {
  if (cfb_) cfb_->Apply(chunk);
  if (chunk.size() < size.padding) return Fail(ErrChunkSize());
  std::span<uint8_t> sealed = chunk.first(chunk.size() - size.padding);
  if (aeadKind_) {
    if (auto st = Prepare(); !st) return Fail(st.error());
    auto nonce = NextNonce(counter_);
    if (auto st = aead_->Open(nonce, sealed, {}, out); !st) return Fail(st.error());
    return sealed.size() - crypto::Aead::kOverhead;
  }
  if (cfb_) {
    if (sealed.size() < kFnvSize) return Fail(ErrChunkSize());
    uint32_t want = static_cast<uint32_t>(sealed[0]) << 24 |
                    static_cast<uint32_t>(sealed[1]) << 16 | static_cast<uint32_t>(sealed[2]) << 8 |
                    sealed[3];
    auto payload = sealed.subspan(kFnvSize);
    if (crypto::Fnv1a32(payload) != want) return Fail(ErrChunkChecksum());
    if (!payload.empty()) std::memmove(out, payload.data(), payload.size());
    return payload.size();
  }
  if (!sealed.empty() && out != sealed.data()) std::memmove(out, sealed.data(), sealed.size());
  return sealed.size();
}

}  // namespace tessik::vmess::detail
