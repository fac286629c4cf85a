// auth_chain_a and auth_chain_b: each record's HMAC-MD5 keys the next one (it masks the next
// length field and seeds the generator that sizes and places its padding), payloads travel
// RC4-encrypted under a key from the user key and the first hash. The two differ only in how
// the padding length is chosen.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/base64/base64.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowstream/cipher.h"
#include "transport/ssr/protocol.h"

namespace tessik::ssr::protocol {

namespace authchain {

constexpr size_t kRecordPayload = 2800;
constexpr uint64_t kPlaceModulus = 8589934609ull;

constexpr const char* kWrongLength = "auth_chain decode data wrong length";
constexpr const char* kWrongChecksum = "auth_chain decode data wrong checksum";

using Hash = std::array<uint8_t, 16>;

// RC4 under Kdf(Base64(userKey) + Base64(hash)): the payload cipher of streams and datagrams.
std::unique_ptr<shadowstream::Stream> PayloadCipher(std::span<const uint8_t> userKey,
                                                    std::span<const uint8_t> hash) {
  Bytes key = shadowsocks::core::Kdf(base64::Encode(userKey) + base64::Encode(hash), 16);
  auto stream = shadowstream::RC4(key);
  return stream ? std::move(*stream) : nullptr;
}

uint64_t SizeStep(size_t n, uint64_t value) {
  if (n > 1300) return value % 31;
  if (n > 900) return value % 127;
  if (n > 400) return value % 521;
  return value % 1021;
}

class AuthChain final : public Protocol {
 public:
  AuthChain(std::shared_ptr<const Base> base, std::string_view salt, bool ruleB)
      : base_(std::move(base)),
        salt_(salt),
        ruleB_(ruleB),
        shared_(std::make_shared<AuthData>()),
        user_(MakeUserData(*base_, salt_, nullptr)) {}

  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn,
                                        std::span<const uint8_t> iv) const override {
    auto state = Fresh();
    state->auth_ = shared_->Next();
    state->iv_.assign(iv.begin(), iv.end());
    if (ruleB_) state->InitDataSize();
    return std::make_unique<Conn>(std::move(conn), std::move(state));
  }
  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override {
    return NewPacketConn(std::move(pc), Fresh());
  }

  void Encode(Bytes& out, std::span<const uint8_t> data) override {
    EncodeStream(
        hasSentHeader_, data, kRecordPayload, [&](auto head) { PackAuthData(out, head); },
        [&](auto piece) { PackData(out, piece); });
  }

  Status Decode(Bytes& out, Bytes& in) override {
    if (PassThrough(rawTrans_, out, in)) return {};
    if (!decrypter_) return Fail(Error::New(kWrongChecksum));
    size_t at = 0;
    while (in.size() - at >= 5) {
      uint8_t* p = in.data() + at;
      const size_t left = in.size() - at;
      Bytes key = RecordKey(recvID_);
      const size_t n = tools::LE16(p) ^ tools::LE16(lastServerHash_.data() + 14);
      const size_t r = RandDataLength(n, lastServerHash_, randomServer_);
      if (n + r >= 4096) {
        rawTrans_ = true;
        return Fail(Error::New(kWrongLength));
      }
      if (left < n + r + 4) break;
      Hash h = tools::HmacMD5(key, {p, n + r + 2});
      if (CRYPTO_memcmp(h.data(), p + n + r + 2, 2) != 0) {
        rawTrans_ = true;
        return Fail(Error::New(kWrongChecksum));
      }
      lastServerHash_ = h;
      size_t place = 0;
      if (n > 0 && r > 0) place = (randomServer_.Next() % kPlaceModulus) % r;
      uint8_t* payload = p + 2 + place;
      decrypter_->XORKeyStream(payload, payload, n);
      if (recvID_ == 1) {
        // The first record opens with two bytes of its own.
        if (n < 2) {
          rawTrans_ = true;
          return Fail(Error::New(kWrongLength));
        }
        out.insert(out.end(), payload + 2, payload + n);
      } else {
        out.insert(out.end(), payload, payload + n);
      }
      ++recvID_;
      at += n + r + 4;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }

  void EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    std::array<uint8_t, 3> nonce{};
    tools::SecureRandom(nonce);
    Hash m = tools::HmacMD5(base_->Key, nonce);
    randomClient_.InitFromBin(m);
    const size_t r = randomClient_.Next() % 127;
    const size_t begin = out.size();
    tools::Append(out, data);
    if (auto rc4 = PayloadCipher(user_->userKey, m)) {
      rc4->XORKeyStream(out.data() + begin, out.data() + begin, data.size());
    }
    tools::AppendRandom(out, r);
    tools::Append(out, nonce);
    for (int i = 0; i < 4; ++i) out.push_back(user_->userID[i] ^ m[i]);
    Hash mac = tools::HmacMD5(user_->userKey, std::span(out).subspan(begin));
    out.push_back(mac[0]);
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override {
    const size_t length = datagram.size();
    if (length < 9) return Fail(Error::New(kWrongLength));
    Hash mac = tools::HmacMD5(user_->userKey, datagram.first(length - 1));
    if (mac[0] != datagram[length - 1]) return Fail(Error::New(kWrongChecksum));
    Hash m = tools::HmacMD5(base_->Key, datagram.subspan(length - 8, 7));
    randomServer_.InitFromBin(m);
    const size_t r = randomServer_.Next() % 127;
    if (length - 8 < r) return Fail(Error::New(kWrongLength));
    auto payload = datagram.first(length - 8 - r);
    if (auto rc4 = PayloadCipher(user_->userKey, m)) {
      rc4->XORKeyStream(payload.data(), payload.data(), payload.size());
    }
    return payload;
  }

  // For tests: the size lists of rule B.
  const std::vector<uint64_t>& DataSizeList() const { return dataSizeList_; }
  const std::vector<uint64_t>& DataSizeList2() const { return dataSizeList2_; }
  void InitDataSize() {
    dataSizeList_.clear();
    dataSizeList2_.clear();
    randomServer_.InitFromBin(base_->Key);
    auto draw = [this] { return randomServer_.Next() % 2340 % 2040 % 1440; };
    const uint64_t c1 = randomServer_.Next() % 8 + 4;
    for (uint64_t i = 0; i < c1; ++i) dataSizeList_.push_back(draw());
    std::sort(dataSizeList_.begin(), dataSizeList_.end());
    const uint64_t c2 = randomServer_.Next() % 16 + 8;
    for (uint64_t i = 0; i < c2; ++i) dataSizeList2_.push_back(draw());
    std::sort(dataSizeList2_.begin(), dataSizeList2_.end());
  }

 private:
  struct Copy {};
  // A connection's state: the instance's settings, every counter and chain fresh.
  AuthChain(const AuthChain& other, Copy)
      : base_(other.base_),
        salt_(other.salt_),
        ruleB_(other.ruleB_),
        shared_(other.shared_),
        user_(other.user_) {}
  std::unique_ptr<AuthChain> Fresh() const {
    return std::unique_ptr<AuthChain>(new AuthChain(*this, Copy{}));
  }

  Bytes RecordKey(uint32_t id) const {
    Bytes key = user_->userKey;
    tools::PutLE32(key, id);
    return key;
  }

  size_t RandDataLength(size_t n, const Hash& hash, tools::XorShift128Plus& random) const {
    if (!ruleB_) {
      if (n > 1440) return 0;
      random.InitFromBinAndLength(hash, n);
      return SizeStep(n, random.Next());
    }
    if (n >= 1440) return 0;
    random.InitFromBinAndLength(hash, n);
    const uint64_t k = n + static_cast<uint64_t>(std::max(0, base_->Overhead));
    auto firstAtLeast = [k](const std::vector<uint64_t>& list) {
      return static_cast<uint64_t>(std::lower_bound(list.begin(), list.end(), k) - list.begin());
    };
    const uint64_t size1 = dataSizeList_.size();
    const uint64_t i = firstAtLeast(dataSizeList_);
    const uint64_t j = i + (size1 == 0 ? 0 : random.Next() % size1);
    if (j < size1) return dataSizeList_[j] - k;
    const uint64_t size2 = dataSizeList2_.size();
    const uint64_t i2 = firstAtLeast(dataSizeList2_);
    const uint64_t j2 = i2 + (size2 == 0 ? 0 : random.Next() % size2);
    if (j2 < size2) return dataSizeList2_[j2] - k;
    if (j2 + 1 < i2 + size2) return 0;
    return SizeStep(n, random.Next());
  }

  void PackAuthData(Bytes& out, std::span<const uint8_t> head) {
    const size_t begin = out.size();
    tools::AppendRandom(out, 4);
    Bytes macKey = iv_;
    tools::Append(macKey, base_->Key);
    lastClientHash_ = tools::HmacMD5(macKey, std::span(out).subspan(begin, 4));
    encrypter_ = PayloadCipher(user_->userKey, lastClientHash_);
    decrypter_ = PayloadCipher(user_->userKey, lastClientHash_);
    out.insert(out.end(), lastClientHash_.begin(), lastClientHash_.begin() + 8);
    const size_t idAt = out.size();
    for (int i = 0; i < 4; ++i) out.push_back(user_->userID[i] ^ lastClientHash_[8 + i]);
    PutEncryptedData(out, auth_, user_->userKey, salt_,
                     static_cast<uint16_t>(std::max(0, base_->Overhead)), 0);
    lastServerHash_ = tools::HmacMD5(user_->userKey, std::span(out).subspan(idAt, 20));
    out.insert(out.end(), lastServerHash_.begin(), lastServerHash_.begin() + 4);
    PackData(out, head);
  }

  void PackData(Bytes& out, std::span<const uint8_t> data) {
    const size_t n = data.size();
    Bytes key = RecordKey(packID_);
    ++packID_;
    const size_t begin = out.size();
    tools::PutLE16(out, static_cast<uint32_t>(n ^ tools::LE16(lastClientHash_.data() + 14)));
    const size_t r = RandDataLength(n, lastClientHash_, randomClient_);
    size_t payloadAt = out.size();
    if (n == 0) {
      tools::AppendRandom(out, r);
    } else if (r < 1) {
      tools::Append(out, data);
    } else {
      const size_t place = (randomClient_.Next() % kPlaceModulus) % r;
      tools::AppendRandom(out, place);
      payloadAt = out.size();
      tools::Append(out, data);
      tools::AppendRandom(out, r - place);
    }
    if (n > 0 && encrypter_) {
      encrypter_->XORKeyStream(out.data() + payloadAt, out.data() + payloadAt, n);
    }
    lastClientHash_ = tools::HmacMD5(key, std::span(out).subspan(begin));
    out.insert(out.end(), lastClientHash_.begin(), lastClientHash_.begin() + 2);
  }

  std::shared_ptr<const Base> base_;
  std::string salt_;
  bool ruleB_;
  std::shared_ptr<AuthData> shared_;
  std::shared_ptr<const UserData> user_;
  AuthSnapshot auth_{};
  Bytes iv_;
  bool hasSentHeader_ = false;
  bool rawTrans_ = false;
  Hash lastClientHash_{};
  Hash lastServerHash_{};
  std::unique_ptr<shadowstream::Stream> encrypter_;
  std::unique_ptr<shadowstream::Stream> decrypter_;
  tools::XorShift128Plus randomClient_;
  tools::XorShift128Plus randomServer_;
  uint32_t packID_ = 1;
  uint32_t recvID_ = 1;
  std::vector<uint64_t> dataSizeList_;
  std::vector<uint64_t> dataSizeList2_;
};

}  // namespace authchain

std::shared_ptr<const Protocol> detail::NewAuthChainA(std::shared_ptr<const Base> base) {
  return std::make_shared<authchain::AuthChain>(std::move(base), "auth_chain_a", false);
}

std::shared_ptr<const Protocol> detail::NewAuthChainB(std::shared_ptr<const Base> base) {
  return std::make_shared<authchain::AuthChain>(std::move(base), "auth_chain_b", true);
}

}  // namespace tessik::ssr::protocol
