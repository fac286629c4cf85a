// auth_aes128_md5 and auth_aes128_sha1: a user id and an AES-encrypted authentication block,
// every record authenticated by a truncated HMAC under a per-record key (user key and record
// number), padding sized around 1460 bytes, datagrams with a truncated HMAC.

#include <openssl/crypto.h>

#include <cstring>

#include "transport/ssr/protocol.h"

namespace tessik::ssr::protocol {

namespace authaes128 {

constexpr size_t kRecordPayload = 8100;

constexpr const char* kWrongMac = "auth_aes128 decode data wrong mac";
constexpr const char* kWrongLength = "auth_aes128 decode data wrong length";
constexpr const char* kWrongChecksum = "auth_aes128 decode data wrong checksum";

struct Function {
  std::string_view salt;
  Bytes (*hmac)(std::span<const uint8_t> key, std::span<const uint8_t> data);
  Bytes (*hashDigest)(std::span<const uint8_t> data);
};

template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

const Function kMD5{"auth_aes128_md5",
                    [](std::span<const uint8_t> k, std::span<const uint8_t> d) {
                      return ToBytes(tools::HmacMD5(k, d));
                    },
                    [](std::span<const uint8_t> d) { return ToBytes(tools::MD5Sum(d)); }};
const Function kSHA1{"auth_aes128_sha1",
                     [](std::span<const uint8_t> k, std::span<const uint8_t> d) {
                       return ToBytes(tools::HmacSHA1(k, d));
                     },
                     [](std::span<const uint8_t> d) { return ToBytes(tools::SHA1Sum(d)); }};

size_t TrapezoidRandom(size_t m) {
  return static_cast<size_t>(static_cast<double>(m) * tools::FastRandomUnit());
}

class AuthAES128 final : public Protocol {
 public:
  AuthAES128(std::shared_ptr<const Base> base, const Function& fn)
      : base_(std::move(base)),
        fn_(&fn),
        shared_(std::make_shared<AuthData>()),
        user_(MakeUserData(*base_, fn_->salt, fn_->hashDigest)) {}
  AuthAES128(const AuthAES128& instance) = default;

  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn,
                                        std::span<const uint8_t> iv) const override {
    auto state = std::make_unique<AuthAES128>(*this);
    state->auth_ = shared_->Next();
    state->iv_.assign(iv.begin(), iv.end());
    return std::make_unique<Conn>(std::move(conn), std::move(state));
  }
  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override {
    return NewPacketConn(std::move(pc), std::make_unique<AuthAES128>(*this));
  }

  void EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    const size_t begin = out.size();
    tools::Append(out, data);
    tools::Append(out, user_->userID);
    Bytes mac = fn_->hmac(user_->userKey, std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override {
    if (datagram.size() < 4) return Fail(Error::New(kWrongLength));
    const size_t n = datagram.size() - 4;
    Bytes mac = fn_->hmac(base_->Key, datagram.first(n));
    if (CRYPTO_memcmp(mac.data(), datagram.data() + n, 4) != 0) {
      return Fail(Error::New(kWrongChecksum));
    }
    return datagram.first(n);
  }

  void Encode(Bytes& out, std::span<const uint8_t> data) override {
    const size_t full = data.size();
    // An empty head makes no authentication record.
    EncodeStream(
        hasSentHeader_, data, kRecordPayload,
        [&](auto head) {
          if (!head.empty()) PackAuthData(out, head);
        },
        [&](auto piece) { PackData(out, piece, full); });
  }

  Status Decode(Bytes& out, Bytes& in) override {
    if (PassThrough(rawTrans_, out, in)) return {};
    size_t at = 0;
    while (in.size() - at > 4) {
      const uint8_t* p = in.data() + at;
      const size_t left = in.size() - at;
      Bytes key = RecordKey(recvID_);
      Bytes lengthMac = fn_->hmac(key, {p, 2});
      if (CRYPTO_memcmp(lengthMac.data(), p + 2, 2) != 0) return Fail(Error::New(kWrongMac));
      const size_t length = tools::LE16(p);
      if (length < 7 || length >= 8192) {
        rawTrans_ = true;
        return Fail(Error::New(kWrongLength));
      }
      if (left < length) break;
      Bytes mac = fn_->hmac(key, {p, length - 4});
      if (CRYPTO_memcmp(mac.data(), p + length - 4, 4) != 0) {
        rawTrans_ = true;
        return Fail(Error::New(kWrongChecksum));
      }
      ++recvID_;
      size_t start = 4 + p[4];
      if (p[4] == 0xFF) start = 4 + tools::LE16(p + 5);
      if (start > length - 4) return Fail(Error::New(kWrongLength));
      out.insert(out.end(), p + start, p + length - 4);
      at += length;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

  const UserData& User() const { return *user_; }

 private:
  Bytes RecordKey(uint32_t id) const {
    Bytes key = user_->userKey;
    tools::PutLE32(key, id);
    return key;
  }

  void PackAuthData(Bytes& out, std::span<const uint8_t> head) {
    const size_t begin = out.size();
    const size_t r = head.size() > 400 ? tools::FastRandom(512) : tools::FastRandom(1024);
    const size_t length = head.size() + r + 35;
    Bytes macKey = iv_;
    tools::Append(macKey, base_->Key);
    out.push_back(static_cast<uint8_t>(tools::FastRandom(256)));
    Bytes checkMac = fn_->hmac(macKey, std::span(out).subspan(begin, 1));
    out.insert(out.end(), checkMac.begin(), checkMac.begin() + 6);
    const size_t idAt = out.size();
    tools::Append(out, user_->userID);
    PutEncryptedData(out, auth_, user_->userKey, fn_->salt, static_cast<uint16_t>(length),
                     static_cast<uint16_t>(r));
    Bytes blockMac = fn_->hmac(macKey, std::span(out).subspan(idAt, 20));
    out.insert(out.end(), blockMac.begin(), blockMac.begin() + 4);
    tools::AppendRandom(out, r);
    tools::Append(out, head);
    Bytes mac = fn_->hmac(user_->userKey, std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  size_t RandDataLengthForPackData(size_t n, size_t full) const {
    if (full >= static_cast<size_t>(std::max(0, 32768 - base_->Overhead))) return 0;
    const long v = 1451 - static_cast<long>(n);
    if (v == 0) return 0;
    if (v < 0) {
      if (v > -1460) return TrapezoidRandom(static_cast<size_t>(v + 1460));
      return tools::FastRandom(32);
    }
    if (n > 900) return tools::FastRandom(static_cast<uint64_t>(v));
    return TrapezoidRandom(static_cast<size_t>(v));
  }

  void PackData(Bytes& out, std::span<const uint8_t> data, size_t full) {
    const size_t begin = out.size();
    const size_t r = RandDataLengthForPackData(data.size(), full);
    Bytes key = RecordKey(packID_);
    ++packID_;
    const size_t length = data.size() + r + (r < 128 ? 9 : 11);
    tools::PutLE16(out, static_cast<uint32_t>(length));
    Bytes lengthMac = fn_->hmac(key, std::span(out).subspan(begin, 2));
    out.insert(out.end(), lengthMac.begin(), lengthMac.begin() + 2);
    if (r < 128) {
      out.push_back(static_cast<uint8_t>(r + 1));
    } else {
      out.push_back(0xFF);
      tools::PutLE16(out, static_cast<uint32_t>(r + 3));
    }
    tools::AppendRandom(out, r);
    tools::Append(out, data);
    Bytes mac = fn_->hmac(key, std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  std::shared_ptr<const Base> base_;
  const Function* fn_;
  std::shared_ptr<AuthData> shared_;
  std::shared_ptr<const UserData> user_;
  AuthSnapshot auth_{};
  Bytes iv_;
  bool hasSentHeader_ = false;
  bool rawTrans_ = false;
  uint32_t packID_ = 1;
  uint32_t recvID_ = 1;
};

}  // namespace authaes128

std::shared_ptr<const Protocol> detail::NewAuthAES128MD5(std::shared_ptr<const Base> base) {
  return std::make_shared<authaes128::AuthAES128>(std::move(base), authaes128::kMD5);
}

std::shared_ptr<const Protocol> detail::NewAuthAES128SHA1(std::shared_ptr<const Base> base) {
  return std::make_shared<authaes128::AuthAES128>(std::move(base), authaes128::kSHA1);
}

}  // namespace tessik::ssr::protocol
