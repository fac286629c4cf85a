// QUIC Initial packets (RFC 9000, RFC 9001; version 1 and draft 29): the client's Initial
// packets are protected with keys derived from the destination connection ID alone, so a
// passive observer can decrypt them and read the ClientHello in their CRYPTO frames, which may
// span several packets and arrive out of order.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/pool/alloc.h"
#include "common/sync/latch.h"
#include "component/sniffer/sniffer.h"
#include "log/log.h"

namespace tessik::sniffer {

namespace {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersionDraft29 = 0xff00001d;
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                  0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                  0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
// Both the reassembled CRYPTO stream and a packet's scratch space live in one pooled buffer
// of this size; anything that would not fit is not sniffed.
constexpr size_t kBufferSize = 16384;

// A bounds-checked reader over one packet or plaintext.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  size_t Pos() const { return pos_; }
  size_t Left() const { return data_.size() - pos_; }
  bool Byte(uint8_t& out) {
    if (Left() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (Left() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(uint64_t n) {
    if (Left() < n) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // A variable-length integer (RFC 9000 section 16).
  bool VarInt(uint64_t& out) {
    if (Left() < 1) return false;
    const size_t len = size_t{1} << (data_[pos_] >> 6);
    if (Left() < len) return false;
    out = data_[pos_] & 0x3F;
    for (size_t i = 1; i < len; ++i) out = (out << 8) | data_[pos_ + i];
    pos_ += len;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

struct InitialKeys {
  std::array<uint8_t, 16> hp{};
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
};

bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[32]) {
  unsigned int len = 32;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out,
              &len) != nullptr &&
         len == 32;
}

// HKDF-Expand-Label (RFC 8446 section 7.1) with an empty context; at most 32 bytes.
bool ExpandLabel(const uint8_t secret[32], std::string_view label, std::span<uint8_t> out) {
  std::array<uint8_t, 64> info{};
  size_t n = 0;
  info[n++] = 0;
  info[n++] = static_cast<uint8_t>(out.size());
  const std::string_view prefix = "tls13 ";
  info[n++] = static_cast<uint8_t>(prefix.size() + label.size());
  std::memcpy(info.data() + n, prefix.data(), prefix.size());
  n += prefix.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;     // empty context
  info[n++] = 0x01;  // HKDF-Expand block counter; one block suffices
  uint8_t block[32];
  if (!HmacSha256({secret, 32}, {info.data(), n}, block)) return false;
  std::memcpy(out.data(), block, out.size());
  return true;
}

std::optional<InitialKeys> DeriveClientKeys(uint32_t version, std::span<const uint8_t> dcid) {
  const auto& salt = version == kVersion1 ? kSaltV1 : kSaltDraft29;
  uint8_t initial[32];
  uint8_t client[32];
  InitialKeys keys;
  if (!HmacSha256(salt, dcid, initial) || !ExpandLabel(initial, "client in", {client, 32}) ||
      !ExpandLabel(client, "quic hp", keys.hp) || !ExpandLabel(client, "quic key", keys.key) ||
      !ExpandLabel(client, "quic iv", keys.iv)) {
    return std::nullopt;
  }
  return keys;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

bool AesEcbBlock(const std::array<uint8_t, 16>& key, const uint8_t in[16], uint8_t out[16]) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
         EVP_EncryptUpdate(ctx.get(), out, &len, in, 16) && len == 16;
}

// AES-128-GCM open of `sealed` (ciphertext then 16-byte tag) into `out`.
Status AesGcmOpen(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 12>& nonce,
                  std::span<const uint8_t> aad, std::span<const uint8_t> sealed, uint8_t* out) {
  const size_t ctLen = sealed.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || !EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) ||
      !EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) ||
      !EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) ||
      !EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data(), static_cast<int>(ctLen)) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                           const_cast<uint8_t*>(sealed.data() + ctLen)) ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) <= 0) {
    return Fail("cipher: message authentication failed");
  }
  return {};
}

// The sender that sniffs a UDP flow's Initial packets while passing them on unchanged.
class QuicPacketSender final : public constant::PacketSender,
                               public std::enable_shared_from_this<QuicPacketSender> {
 public:
  QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replaceDomain,
                   std::chrono::steady_clock::duration timeout)
      : replaceDomain_(std::move(replaceDomain)), sender_(std::move(sender)), timeout_(timeout) {}
  ~QuicPacketSender() override { ReleaseBuffer(); }

  void AddMapping(const constant::Metadata& original,
                  const constant::Metadata& rewritten) override {
    sender_->AddMapping(original, rewritten);
  }
  void Close() override {
    sender_->Close();
    EndSniffing();
  }
  Task<Status> DoSniff(constant::MetadataPtr metadata) override;
  Task<void> Process(std::shared_ptr<constant::PacketConn> conn,
                     std::shared_ptr<constant::WriteBackProxy> writeBack) override {
    return sender_->Process(std::move(conn), std::move(writeBack));
  }
  net::IpAddr RestoreReadFrom(const net::IpAddr& addr) override {
    return sender_->RestoreReadFrom(addr);
  }
  Task<void> Send(constant::PacketAdapterPtr packet) override;

  // Test and diagnostic view.
  bool Closed() const {
    std::shared_lock lock(mu_);
    return closed_;
  }

 private:
  Status SniffPacket(std::span<const uint8_t> packet);
  Status WalkFrames(std::span<const uint8_t> plaintext);
  Status AddCrypto(uint64_t offset, std::span<const uint8_t> data);
  Status TryAssemble();
  void EndSniffing();
  // Holds mu_ exclusively.
  void ReleaseBuffer();

  // Guards everything down to closed_; taken by Send's frame walk (shared), the CRYPTO copy
  // and the result store (exclusive), DoSniff (shared) and EndSniffing (exclusive).
  mutable std::shared_mutex mu_;
  utils::IntRanges<uint64_t> ranges_;  // received parts of the CRYPTO stream, inclusive
  pool::Slice buffer_;                 // the CRYPTO stream being reassembled
  size_t used_ = 0;                    // bytes of buffer_ the stream reaches so far
  std::optional<std::string> result_;
  bool closed_ = false;

  ReplaceDomain replaceDomain_;
  constant::PacketSenderPtr sender_;
  sync::Latch chClose_{1};  // reaches zero once sniffing ends
  std::chrono::steady_clock::duration timeout_;
};

Task<void> QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  if (!Closed()) {
    if (auto st = SniffPacket(packet->Data()); !st) {
      log::Debugln("[Sniffer] QUIC sniffing ended: {}", st.error());
      EndSniffing();
    }
  }
  co_await sender_->Send(std::move(packet));
}

Status QuicPacketSender::SniffPacket(std::span<const uint8_t> packet) {
  Reader r(packet);
  uint8_t first = 0;
  if (!r.Byte(first)) return Fail(ErrNotQUIC());
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return Fail(ErrNotQUICInitial());
  std::span<const uint8_t> versionBytes;
  if (!r.Bytes(4, versionBytes)) return Fail(ErrNotQUIC());
  const uint32_t version = (uint32_t{versionBytes[0]} << 24) | (uint32_t{versionBytes[1]} << 16) |
                           (uint32_t{versionBytes[2]} << 8) | versionBytes[3];
  if (version != kVersion1 && version != kVersionDraft29) return Fail(ErrNotQUIC());
  uint8_t dcidLen = 0;
  std::span<const uint8_t> dcid;
  if (!r.Byte(dcidLen) || dcidLen == 0 || !r.Bytes(dcidLen, dcid)) return Fail(ErrNotQUIC());
  if ((first & 0x30) != 0) return {};  // Handshake, 0-RTT or Retry: not for us, keep going

  uint8_t scidLen = 0;
  uint64_t tokenLen = 0;
  uint64_t length = 0;
  if (!r.Byte(scidLen) || !r.Skip(scidLen) || !r.VarInt(tokenLen) || tokenLen > packet.size() ||
      !r.Skip(tokenLen) || !r.VarInt(length)) {
    return Fail(ErrNotQUIC());
  }
  const size_t headerLen = r.Pos();
  if (packet.size() < headerLen + 20) return Fail(ErrNotQUIC());
  if (length > kBufferSize || 16 + headerLen + length > kBufferSize) return Fail(ErrNotQUIC());

  const auto keys = DeriveClientKeys(version, dcid);
  if (!keys) return Fail(ErrNotQUIC());

  pool::ScopedSlice scratch(kBufferSize);
  uint8_t* mask = scratch.data();
  if (!AesEcbBlock(keys->hp, packet.data() + headerLen + 4, mask)) return Fail(ErrNotQUIC());
  const uint8_t unprotectedFirst = first ^ (mask[0] & 0x0F);
  const size_t pnLen = (unprotectedFirst & 0x03) + 1;
  // The payload must hold the packet number and the AEAD tag.
  if (packet.size() < headerLen + length || length < pnLen + 16) return Fail(ErrNotQUIC());

  uint8_t* header = scratch.data() + 16;
  std::memcpy(header, packet.data(), headerLen + pnLen);
  header[0] = unprotectedFirst;
  std::array<uint8_t, 12> nonce = keys->iv;
  for (size_t i = 0; i < pnLen; ++i) {
    header[headerLen + i] ^= mask[1 + i];
    nonce[12 - pnLen + i] ^= header[headerLen + i];
  }
  const auto sealed = packet.subspan(headerLen + pnLen, static_cast<size_t>(length) - pnLen);
  uint8_t* plaintext = header + headerLen + pnLen;
  if (auto st = AesGcmOpen(keys->key, nonce, {header, headerLen + pnLen}, sealed, plaintext); !st) {
    return st;
  }
  return WalkFrames({plaintext, sealed.size() - 16});
}

Status QuicPacketSender::WalkFrames(std::span<const uint8_t> plaintext) {
  Reader r(plaintext);
  while (r.Left() > 0) {
    if (Closed()) return {};
    uint64_t type = 0;
    if (!r.VarInt(type)) return Fail(ErrEOF());
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {
        uint64_t largest = 0, delay = 0, count = 0, firstRange = 0;
        if (!r.VarInt(largest) || !r.VarInt(delay) || !r.VarInt(count) || !r.VarInt(firstRange)) {
          return Fail(ErrEOF());
        }
        // Each range takes at least two bytes, so a lying count ends at the data's end.
        for (uint64_t i = 0; i < count; ++i) {
          uint64_t gap = 0, rangeLen = 0;
          if (!r.VarInt(gap) || !r.VarInt(rangeLen)) return Fail(ErrEOF());
        }
        if (type == 0x03) {
          uint64_t ect0 = 0, ect1 = 0, ce = 0;
          if (!r.VarInt(ect0) || !r.VarInt(ect1) || !r.VarInt(ce)) return Fail(ErrEOF());
        }
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        uint64_t code = 0, frameType = 0, reasonLen = 0;
        if (!r.VarInt(code) || !r.VarInt(frameType) || !r.VarInt(reasonLen) || !r.Skip(reasonLen)) {
          return Fail(ErrEOF());
        }
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset = 0, length = 0;
        if (!r.VarInt(offset) || !r.VarInt(length)) return Fail(ErrEOF());
        std::span<const uint8_t> data;
        if (length > r.Left() || !r.Bytes(static_cast<size_t>(length), data)) {
          return Fail(ErrEOF());
        }
        if (offset > kBufferSize || offset + length > kBufferSize) return Fail(ErrShortBuffer());
        if (auto st = AddCrypto(offset, data); !st) return st;
        break;
      }
      default:
        return Fail(ErrNotQUICInitial());
    }
  }
  return TryAssemble();
}

Status QuicPacketSender::AddCrypto(uint64_t offset, std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  if (buffer_.data == nullptr) buffer_ = pool::Get(kBufferSize);
  const size_t end = static_cast<size_t>(offset) + data.size();
  if (used_ < end) used_ = end;
  if (data.empty()) return {};
  std::memcpy(buffer_.data + offset, data.data(), data.size());
  // Inclusive bounds, so that only truly adjacent parts join: a one-byte hole between two
  // frames must keep the stream incomplete.
  ranges_.push_back(utils::Range<uint64_t>{offset, end - 1});
  ranges_.Merge();
  return {};
}

Status QuicPacketSender::TryAssemble() {
  Result<std::string> name = Fail(ErrNoClue());
  {
    std::shared_lock lock(mu_);
    if (closed_ || buffer_.data == nullptr || ranges_.size() != 1 || used_ <= 4) return {};
    const auto& whole = ranges_[0];
    if (whole.start != 0 || whole.end + 1 != used_) return {};
    const size_t declared = (size_t{buffer_.data[2]} << 8 | buffer_.data[3]) + 4;
    if (declared != used_) return {};
    name = ReadClientHello({buffer_.data, used_});
  }
  if (!name) return Fail(name.error());
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    result_ = std::move(*name);
  }
  EndSniffing();
  return {};
}

void QuicPacketSender::ReleaseBuffer() {
  if (buffer_.data != nullptr) (void)pool::Put(buffer_);
  buffer_ = {};
  ranges_ = {};
  used_ = 0;
}

void QuicPacketSender::EndSniffing() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    ReleaseBuffer();
  }
  chClose_.CountDown();
}

Task<Status> QuicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto self = shared_from_this();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout_);
  const auto which = co_await (chClose_.Wait() ||
                               timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (which.index() == 0) {
    std::optional<std::string> name;
    {
      std::shared_lock lock(mu_);
      name = result_;
    }
    if (name && replaceDomain_ && metadata) replaceDomain_(*metadata, *name);
  } else {
    EndSniffing();
  }
  co_return co_await sender_->DoSniff(std::move(metadata));
}

class QuicSniffer final : public Sniffer, public MultiPacketSniffer {
 public:
  QuicSniffer(utils::IntRanges<uint16_t> ports, std::chrono::steady_clock::duration timeout)
      : timeout_(timeout) {
    base_.ports = std::move(ports);
    base_.supportNetworkType = constant::NetWork::UDP;
  }

  std::string Protocol() const override { return "quic"; }
  SniffResult SniffData(std::span<const uint8_t>) const override {
    return std::unexpected(SniffError{ErrUnsupportedSniffer()});
  }
  constant::NetWork SupportNetwork() const override { return base_.supportNetworkType; }
  bool SupportPort(uint16_t port) const override { return base_.SupportPort(port); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          ReplaceDomain replaceDomain) const override {
    return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replaceDomain),
                                              timeout_);
  }

 private:
  BaseSniffer base_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace

std::shared_ptr<Sniffer> NewQuicSniffer(utils::IntRanges<uint16_t> ports,
                                        std::chrono::steady_clock::duration sniffTimeout) {
  return std::make_shared<QuicSniffer>(std::move(ports), sniffTimeout);
}

}  // namespace tessik::sniffer
