#include "transport/sudoku/crypto/record_conn.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "common/net/io.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/sudoku/labels.h"

namespace tessik::sudoku::crypto {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint32_t kMaxEpochJump = 8;

Status checkKey(std::span<const uint8_t> key, std::string_view which) {
  if (key.size() >= 32) return {};
  return Fail(
      fmt::format("invalid {} base key: need at least 32 bytes, got {}", which, key.size()));
}

template <typename T>
Result<T> drawNonTrivial() {
  for (;;) {
    std::array<uint8_t, sizeof(T)> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
      return Fail("random source failed");
    }
    T v = 0;
    for (uint8_t x : b) v = static_cast<T>((v << 8) | x);
    if (v != 0 && v != static_cast<T>(~T{0})) return v;
  }
}

void putBE(uint8_t* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

uint64_t getBE(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

// edwards25519's group order L, little-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

Status checkCanonical(std::span<const uint8_t> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return {};
    if (s[i] > kOrder[i]) break;
  }
  return Fail("invalid scalar encoding");
}

}  // namespace

RecordConn::RecordConn(std::unique_ptr<net::Conn> inner, std::string method)
    : CodecConn(std::move(inner)), method_(std::move(method)) {}

Result<std::unique_ptr<RecordConn>> NewRecordConn(std::unique_ptr<net::Conn> conn,
                                                  std::string method,
                                                  std::span<const uint8_t> sendKey,
                                                  std::span<const uint8_t> recvKey) {
  if (!conn) return Fail("nil conn");
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (auto s = checkKey(sendKey, "send"); !s) return Fail(s.error());
    if (auto s = checkKey(recvKey, "recv"); !s) return Fail(s.error());
  }
  auto rc = std::make_unique<RecordConn>(std::move(conn), std::move(method));
  rc->keys_.baseSend.assign(sendKey.begin(), sendKey.end());
  rc->keys_.baseRecv.assign(recvKey.begin(), recvKey.end());
  if (auto s = rc->resetTrafficState(); !s) return Fail(s.error());
  return rc;
}

Status RecordConn::resetTrafficState() {
  auto epoch = drawNonTrivial<uint32_t>();
  if (!epoch) return Fail(Error::Wrap(epoch.error(), "initialize record counters"));
  auto seq = drawNonTrivial<uint64_t>();
  if (!seq) return Fail(Error::Wrap(seq.error(), "initialize record counters"));
  sendEpoch_ = *epoch;
  sendSeq_ = *seq;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  recvInitialized_ = false;
  return {};
}

Result<std::unique_ptr<::tessik::shadowaead::Aead>> RecordConn::newAEADFor(
    const std::vector<uint8_t>& base, uint32_t epoch) const {
  if (method_ != "aes-128-gcm" && method_ != "chacha20-poly1305") {
    return Fail(fmt::format("unsupported cipher: {}", method_));
  }
  std::string msg(kRecordEpochLabel);
  msg += method_;
  std::array<uint8_t, 4> e{};
  putBE(e.data(), epoch, 4);
  msg.append(reinterpret_cast<const char*>(e.data()), 4);
  std::array<uint8_t, 32> key{};
  unsigned len = 0;
  HMAC(EVP_sha256(), base.data(), static_cast<int>(base.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), key.data(), &len);
  auto aead = method_ == "aes-128-gcm" ? ::tessik::shadowaead::NewAesGcm(std::span(key).first(16))
                                       : ::tessik::shadowaead::NewChacha20Poly1305(key);
  sodium_memzero(key.data(), key.size());
  if (!aead) return aead;
  if ((*aead)->NonceSize() != 12) {
    return Fail(fmt::format("unexpected {} nonce size: {}",
                            method_ == "aes-128-gcm" ? "gcm" : "chacha", (*aead)->NonceSize()));
  }
  return aead;
}

Status RecordConn::maybeBumpSendEpochLocked(size_t chunk) {
  sendBytes_ += static_cast<int64_t>(chunk);
  if (sendBytes_ < kEpochLength * (int64_t{sendEpochUpdates_} + 1)) return {};
  auto seq = drawNonTrivial<uint64_t>();
  if (!seq) return Fail(Error::Wrap(seq.error(), "rotate record seq"));
  ++sendEpoch_;
  ++sendEpochUpdates_;
  sendSeq_ = *seq;
  return {};
}

net::Awaitable<Result<size_t>> RecordConn::Write(std::span<const uint8_t> p) {
  if (!inner_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await inner_->Write(p);
  size_t written = 0;
  while (written < p.size()) {
    if (!sendAEAD_ || sendAEADEpoch_ != sendEpoch_) {
      auto aead = newAEADFor(keys_.baseSend, sendEpoch_);
      if (!aead) co_return Fail(aead.error());
      sendAEAD_ = std::move(*aead);
      sendAEADEpoch_ = sendEpoch_;
    }
    const size_t chunk = std::min(kMaxRecordPlaintext, p.size() - written);
    const size_t body = kHeaderSize + chunk + kTagSize;
    writeFrame_.resize(2 + body);
    uint8_t* f = writeFrame_.data();
    putBE(f, body, 2);
    putBE(f + 2, sendEpoch_, 4);
    putBE(f + 6, sendSeq_, 8);
    ++sendSeq_;
    if (auto s = sendAEAD_->Seal(f + 2 + kHeaderSize, std::span(f + 2, kHeaderSize),
                                 p.subspan(written, chunk));
        !s) {
      co_return Fail(s.error());
    }
    auto sent = co_await inner_->Write(writeFrame_);
    if (!sent) co_return Fail(sent.error());
    written += chunk;
    if (auto s = maybeBumpSendEpochLocked(chunk); !s) co_return Fail(s.error());
  }
  co_return written;
}

Status RecordConn::validateRecvPosition(uint32_t epoch, uint64_t seq) const {
  if (!recvInitialized_) return {};
  if (epoch < recvEpoch_) {
    return Fail(fmt::format("replayed epoch: got {} want >={}", epoch, recvEpoch_));
  }
  if (epoch == recvEpoch_) {
    if (seq != recvSeq_) {
      return Fail(fmt::format("out of order: epoch={} got={} want={}", epoch, seq, recvSeq_));
    }
    return {};
  }
  if (epoch - recvEpoch_ > kMaxEpochJump) {
    return Fail(
        fmt::format("epoch jump too large: got={} want<={}", epoch - recvEpoch_, kMaxEpochJump));
  }
  return {};
}

net::Awaitable<Result<size_t>> RecordConn::Read(std::span<uint8_t> buffer) {
  if (!inner_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await inner_->Read(buffer);
  if (readOff_ < readBuf_.size()) {
    const size_t n = std::min(buffer.size(), readBuf_.size() - readOff_);
    std::memcpy(buffer.data(), readBuf_.data() + readOff_, n);
    readOff_ += n;
    co_return n;
  }
  std::array<uint8_t, 2> lenBuf{};
  if (auto s = co_await net::ReadFull(*inner_, lenBuf); !s) co_return Fail(s.error());
  const size_t len = getBE(lenBuf.data(), 2);
  if (len < kHeaderSize) co_return Fail("frame too short");
  readFrame_.resize(len);
  if (auto s = co_await net::ReadFull(*inner_, readFrame_); !s) co_return Fail(s.error());
  const auto epoch = static_cast<uint32_t>(getBE(readFrame_.data(), 4));
  const uint64_t seq = getBE(readFrame_.data() + 4, 8);
  if (auto s = validateRecvPosition(epoch, seq); !s) co_return Fail(s.error());
  if (!recvAEAD_ || recvAEADEpoch_ != epoch) {
    auto aead = newAEADFor(keys_.baseRecv, epoch);
    if (!aead) co_return Fail(aead.error());
    recvAEAD_ = std::move(*aead);
    recvAEADEpoch_ = epoch;
  }
  const auto sealed = std::span<const uint8_t>(readFrame_).subspan(kHeaderSize);
  auto openFailed = [&](const Error& cause) {
    return Error::WithCause(
        fmt::format("decryption failed: epoch={} seq={}: {}", epoch, seq, cause.Text()), cause);
  };
  if (sealed.size() < kTagSize)
    co_return Fail(openFailed(::tessik::shadowsocks::ErrMessageAuthentication()));
  const size_t plain = sealed.size() - kTagSize;
  // Opened straight into the caller's buffer when the record fits there; else held.
  const bool direct = plain > 0 && plain <= buffer.size();
  readBuf_.resize(direct ? 0 : plain);
  readOff_ = 0;
  if (auto s = recvAEAD_->Open(direct ? buffer.data() : readBuf_.data(),
                               std::span(readFrame_).first(kHeaderSize), sealed);
      !s) {
    readBuf_.clear();
    co_return Fail(openFailed(s.error()));
  }
  recvEpoch_ = epoch;
  recvSeq_ = seq + 1;
  recvInitialized_ = true;
  if (direct) co_return plain;
  const size_t n = std::min(buffer.size(), readBuf_.size());
  std::memcpy(buffer.data(), readBuf_.data(), n);
  readOff_ = n;
  if (readOff_ == readBuf_.size()) {
    readBuf_.clear();
    readOff_ = 0;
  }
  if (n == 0) co_return co_await Read(buffer);  // an empty record: nothing to hand out yet
  co_return n;
}

namespace {

// The length of the frame at the front of `held`, when its length bytes are there and it has
// plaintext (an empty record or one too short for a tag is left to the reads that report it).
std::optional<size_t> frameAt(std::span<const uint8_t> held) {
  if (held.size() < 2) return std::nullopt;
  const size_t len = getBE(held.data(), 2);
  if (len <= kHeaderSize + kTagSize) return std::nullopt;
  return len;
}

}  // namespace

net::Awaitable<Result<buf::IOBuffer>> RecordConn::WaitReadBuffer() {
  // More whole records that the layers below hold (or the socket has) now go in the same chunk,
  // while they fit: the consumer's write of one chunk then carries several. Each such write woke
  // the reader behind it once per record, and on a busy host that reader ran on our core in our
  // place. The larger room is taken only when a whole record and more are at hand; a read that
  // waits takes the usual chunk.
  auto* codec = method_ == "none" || readOff_ < readBuf_.size()
                    ? nullptr
                    : net::LayerCast<CodecConn>(inner_.get());
  size_t room = net::kStreamChunkSize;
  if (codec != nullptr) {
    if (auto len = frameAt(codec->heldNow(2)); len && codec->heldNow(*len + 4).size() >= *len + 4) {
      room = kReadWaiterChunk;
    }
  }
  buf::IOBuffer chunk = readOptions_.NewBuffer(room);
  if (auto s = co_await ReadBuffer(chunk); !s) co_return Fail(s.error());
  while (codec != nullptr && readOff_ >= readBuf_.size()) {
    auto len = frameAt(codec->heldNow(2));
    if (!len || *len - kHeaderSize - kTagSize > chunk.FreeLen()) break;
    if (codec->heldNow(2 + *len).size() < 2 + *len) break;
    if (auto s = co_await ReadBuffer(chunk); !s) co_return Fail(s.error());
  }
  readOptions_.PostReturn(chunk);
  co_return chunk;
}

std::optional<net::Awaitable<Status>> RecordConn::waitIdle() {
  if (method_ == "none" || readOff_ < readBuf_.size()) return std::nullopt;
  if (auto* codec = net::LayerCast<CodecConn>(inner_.get())) return codec->waitIdle();
  return std::nullopt;
}

Status RecordConn::Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey) {
  if (method_ != "none") {
    if (auto s = checkKey(sendKey, "send"); !s) return s;
    if (auto s = checkKey(recvKey, "recv"); !s) return s;
  }
  keys_.baseSend.assign(sendKey.begin(), sendKey.end());
  keys_.baseRecv.assign(recvKey.begin(), recvKey.end());
  if (auto s = resetTrafficState(); !s) return s;
  readBuf_.clear();
  readOff_ = 0;
  sendAEAD_.reset();
  recvAEAD_.reset();
  return {};
}

Result<Point> RecoverPublicKey(std::string_view hex) {
  std::vector<uint8_t> raw(hex.size() / 2 + 1);
  size_t n = 0;
  const char* end = nullptr;
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(raw.data(), raw.size(), hex.data(), hex.size(), nullptr, &n, &end) != 0 ||
      end != hex.data() + hex.size()) {
    return Fail("invalid hex: encoding/hex: invalid byte or odd length");
  }
  raw.resize(n);
  if (!::tessik::shadowsocks::SodiumReady()) return Fail("edwards25519 unavailable");
  std::array<uint8_t, 32> scalar{};
  if (n == 32) {
    if (auto s = checkCanonical(raw); !s) return Fail(Error::Wrap(s.error(), "invalid scalar"));
    std::memcpy(scalar.data(), raw.data(), 32);
  } else if (n == 64) {
    const auto r = std::span<const uint8_t>(raw).first(32);
    const auto k = std::span<const uint8_t>(raw).last(32);
    if (auto s = checkCanonical(r); !s) return Fail(Error::Wrap(s.error(), "invalid scalar r"));
    if (auto s = checkCanonical(k); !s) return Fail(Error::Wrap(s.error(), "invalid scalar k"));
    crypto_core_ed25519_scalar_add(scalar.data(), r.data(), k.data());
  } else {
    return Fail("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  }
  Point p{};
  // The zero scalar gives the identity, which libsodium refuses to produce.
  if (sodium_is_zero(scalar.data(), scalar.size())) {
    p[0] = 1;
  } else if (crypto_scalarmult_ed25519_base_noclamp(p.data(), scalar.data()) != 0) {
    sodium_memzero(scalar.data(), scalar.size());
    return Fail("invalid scalar: scalar multiplication failed");
  }
  sodium_memzero(scalar.data(), scalar.size());
  return p;
}

std::string EncodePoint(const Point& point) {
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), point.data(), point.size());
  return std::string(hex.data(), 64);
}

}  // namespace tessik::sudoku::crypto
