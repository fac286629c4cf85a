// auth_sha1_v4: one authentication record (CRC-32 of its length, key and name; a truncated
// HMAC-SHA1 over the record), then records checked by a CRC-32 of their length field and an
// Adler-32 of their content, each with random padding. Datagrams pass unchanged.

#include <cstring>

#include "transport/ssr/protocol.h"

namespace tessik::ssr::protocol {

namespace authsha1v4 {

constexpr std::string_view kName = "auth_sha1_v4";
constexpr size_t kRecordPayload = 8100;

constexpr const char* kWrongCrc = "auth_sha1_v4 decode data wrong crc32";
constexpr const char* kWrongLength = "auth_sha1_v4 decode data wrong length";
constexpr const char* kWrongAdler = "auth_sha1_v4 decode data wrong adler32";

size_t RandDataLength(size_t n) {
  if (n > 1200) return 0;
  return n > 400 ? tools::FastRandom(256) : tools::FastRandom(512);
}

// The self-describing padding: [r + 1][r bytes] below 128, else [0xFF][r + 3, BE16][r bytes].
void PackRandData(Bytes& out, size_t r) {
  if (r < 128) {
    out.push_back(static_cast<uint8_t>(r + 1));
  } else {
    out.push_back(0xFF);
    tools::PutBE16(out, static_cast<uint32_t>(r + 3));
  }
  tools::AppendRandom(out, r);
}

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(std::shared_ptr<const Base> base)
      : base_(std::move(base)), shared_(std::make_shared<AuthData>()) {}

  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn,
                                        std::span<const uint8_t> iv) const override {
    auto state = std::make_unique<AuthSHA1V4>(base_);
    state->shared_ = shared_;
    state->auth_ = shared_->Next();
    state->iv_.assign(iv.begin(), iv.end());
    return std::make_unique<Conn>(std::move(conn), std::move(state));
  }
  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override {
    return pc;
  }
  void EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    tools::Append(out, data);
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override { return datagram; }

  void Encode(Bytes& out, std::span<const uint8_t> data) override {
    EncodeStream(
        hasSentHeader_, data, kRecordPayload, [&](auto head) { PackAuthData(out, head); },
        [&](auto piece) { PackData(out, piece); });
  }

  Status Decode(Bytes& out, Bytes& in) override {
    if (PassThrough(rawTrans_, out, in)) return {};
    size_t at = 0;
    while (in.size() - at >= 5) {
      const uint8_t* p = in.data() + at;
      const size_t left = in.size() - at;
      if (tools::LE16(p + 2) != (tools::Crc32({p, 2}) & 0xFFFF)) return Fail(Error::New(kWrongCrc));
      const size_t length = tools::BE16(p);
      if (length < 7 || length > 8191) {
        rawTrans_ = true;
        return Fail(Error::New(kWrongLength));
      }
      if (left < length) break;
      if (tools::Adler32({p, length - 4}) != tools::LE32(p + length - 4)) {
        rawTrans_ = true;
        return Fail(Error::New(kWrongAdler));
      }
      size_t start = 4 + p[4];
      if (p[4] == 0xFF) start = 4 + tools::BE16(p + 5);
      // Padding that runs into the checksum is no record of ours.
      if (start > length - 4) return Fail(Error::New(kWrongLength));
      out.insert(out.end(), p + start, p + length - 4);
      at += length;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

 private:
  void PackAuthData(Bytes& out, std::span<const uint8_t> head) {
    const size_t begin = out.size();
    const size_t r = RandDataLength(head.size() + 12);
    const size_t length = head.size() + r + (r < 128 ? 29 : 31);
    tools::PutBE16(out, static_cast<uint32_t>(length));
    Bytes check(out.begin() + static_cast<std::ptrdiff_t>(begin), out.end());
    tools::Append(check, tools::AsBytes(kName));
    tools::Append(check, base_->Key);
    tools::PutLE32(out, tools::Crc32(check));
    PackRandData(out, r);
    PutAuthData(out, auth_);
    tools::Append(out, head);
    Bytes macKey = iv_;
    tools::Append(macKey, base_->Key);
    auto mac = tools::HmacSHA1(macKey, std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  void PackData(Bytes& out, std::span<const uint8_t> data) {
    const size_t begin = out.size();
    const size_t r = RandDataLength(data.size());
    const size_t length = data.size() + r + (r < 128 ? 9 : 11);
    tools::PutBE16(out, static_cast<uint32_t>(length));
    tools::PutLE16(out, tools::Crc32(std::span(out).subspan(begin, 2)) & 0xFFFF);
    PackRandData(out, r);
    tools::Append(out, data);
    tools::PutLE32(out, tools::Adler32(std::span(out).subspan(begin)));
  }

  std::shared_ptr<const Base> base_;
  std::shared_ptr<AuthData> shared_;
  AuthSnapshot auth_{};
  Bytes iv_;
  bool hasSentHeader_ = false;
  bool rawTrans_ = false;
};

}  // namespace authsha1v4

std::shared_ptr<const Protocol> detail::NewAuthSHA1V4(std::shared_ptr<const Base> base) {
  return std::make_shared<authsha1v4::AuthSHA1V4>(std::move(base));
}

}  // namespace tessik::ssr::protocol
