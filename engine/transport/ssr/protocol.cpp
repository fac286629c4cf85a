#include "transport/ssr/protocol.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "common/base64/base64.h"
#include "common/pool/alloc.h"
#include "component/ntp/ntp.h"
#include "log/log.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/packet_conn.h"

namespace tessik::ssr::protocol {

namespace {

constexpr size_t kReadChunk = 32768;

uint32_t UnixSeconds() {
  auto now = ntp::Now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

class Origin final : public Protocol {
 public:
  Status Decode(Bytes& out, Bytes& in) override {
    tools::Append(out, in);
    in.clear();
    return {};
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override { return datagram; }
  void Encode(Bytes& out, std::span<const uint8_t> data) override { tools::Append(out, data); }
  void EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    tools::Append(out, data);
  }
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn,
                                        std::span<const uint8_t>) const override {
    return conn;
  }
  std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const override {
    return pc;
  }
};

class ProtocolPacketConn final : public shadowsocks::CodecPacketConn {
 public:
  ProtocolPacketConn(std::unique_ptr<net::EnhancePacketConn> inner, std::unique_ptr<Protocol> state)
      : CodecPacketConn(std::move(inner)), state_(std::move(state)) {}

 private:
  // The codec's generators are the send side's and the receive side's own (one task each).
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst,
                                  std::span<const uint8_t> payload) const override {
    Bytes encoded;
    encoded.reserve(payload.size() + 160);
    state_->EncodePacket(encoded, payload);
    if (encoded.size() > dst.size()) return Fail(ErrShortBuffer());
    std::memcpy(dst.data(), encoded.data(), encoded.size());
    return dst.first(encoded.size());
  }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> datagram) const override {
    return state_->DecodePacket(datagram);
  }

  std::unique_ptr<Protocol> state_;
};

struct Entry {
  int overhead;
  std::shared_ptr<const Protocol> (*make)(std::shared_ptr<const Base>);
};

const std::map<std::string, Entry, std::less<>>& Table() {
  static const auto* table = new std::map<std::string, Entry, std::less<>>{
      {"origin", {0, [](std::shared_ptr<const Base>) { return detail::NewOrigin(); }}},
      {"auth_sha1_v4", {7, detail::NewAuthSHA1V4}},
      {"auth_aes128_md5", {9, detail::NewAuthAES128MD5}},
      {"auth_aes128_sha1", {9, detail::NewAuthAES128SHA1}},
      {"auth_chain_a", {4, detail::NewAuthChainA}},
      {"auth_chain_b", {4, detail::NewAuthChainB}},
  };
  return *table;
}

}  // namespace

Result<std::shared_ptr<const Protocol>> PickProtocol(std::string_view name, Base& base) {
  auto it = Table().find(name);
  if (it == Table().end()) return Fail(Errorf("protocol {} not supported", name));
  base.Overhead += it->second.overhead;
  return it->second.make(std::make_shared<const Base>(base));
}

std::shared_ptr<const Protocol> detail::NewOrigin() {
  static const auto* origin = new std::shared_ptr<const Protocol>(std::make_shared<Origin>());
  return *origin;
}

AuthSnapshot AuthData::Next() {
  std::lock_guard lock(mutex_);
  if (current_.connectionID == 0 || current_.connectionID > 0xFF000000u) {
    tools::SecureRandom(current_.clientID);
    current_.connectionID = static_cast<uint32_t>(tools::FastRandom(1u << 24));
  }
  ++current_.connectionID;
  return current_;
}

void AuthData::SetConnectionID(uint32_t id) {
  std::lock_guard lock(mutex_);
  current_.connectionID = id;
}

void PutAuthData(Bytes& out, const AuthSnapshot& auth) {
  tools::PutLE32(out, UnixSeconds());
  tools::Append(out, auth.clientID);
  tools::PutLE32(out, auth.connectionID);
}

void PutEncryptedData(Bytes& out, const AuthSnapshot& auth, std::span<const uint8_t> userKey,
                      std::string_view salt, uint16_t first, uint16_t second) {
  Bytes block;
  block.reserve(16);
  PutAuthData(block, auth);
  tools::PutLE16(block, first);
  tools::PutLE16(block, second);
  std::string text = base64::Encode(userKey) + std::string(salt);
  Bytes key = shadowsocks::core::Kdf(text, 16);
  uint8_t iv[16] = {};
  uint8_t sealed[32] = {};
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv) == 1) {
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    (void)EVP_EncryptUpdate(ctx, sealed, &len, block.data(), 16);
  }
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), sealed, sealed + 16);
}

size_t GetDataLength(std::span<const uint8_t> data) {
  size_t h = 30;
  if (data.size() >= 2) {
    switch (data[0] & 7) {
      case 1:
        h = 7;
        break;
      case 3:
        h = data[1] + 4;
        break;
      case 4:
        h = 19;
        break;
      default:
        break;
    }
  }
  h += tools::FastRandom(32);
  return std::min(h, data.size());
}

std::optional<UserParam> ParseUserParam(std::string_view param, std::string_view protocol) {
  size_t colon = param.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view id = param.substr(0, colon);
  std::string_view rest = param.substr(colon + 1);
  std::string_view key = rest.substr(0, rest.find(':'));
  UserParam out;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.id);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
    log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", protocol);
    return std::nullopt;
  }
  out.key = std::string(key);
  return out;
}

std::shared_ptr<const UserData> MakeUserData(const Base& base, std::string_view protocol,
                                             Bytes (*digest)(std::span<const uint8_t>)) {
  auto user = std::make_shared<UserData>();
  if (auto param = ParseUserParam(base.Param, protocol)) {
    for (int i = 0; i < 4; ++i) user->userID[i] = static_cast<uint8_t>(param->id >> (8 * i));
    if (digest != nullptr) {
      user->userKey = digest(tools::AsBytes(param->key));
    } else {
      user->userKey.assign(param->key.begin(), param->key.end());
    }
  }
  if (user->userKey.empty()) {
    user->userKey = base.Key;
    tools::SecureRandom(user->userID);
  }
  return user;
}

Conn::Conn(std::unique_ptr<net::Conn> inner, std::unique_ptr<Protocol> state)
    : LayerConn(std::move(inner)), state_(std::move(state)) {}

net::Awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  if (!decoded_.Empty()) co_return decoded_.Drain(out);
  if (failed_) co_return Fail(*failed_);
  // A read gives bytes or an error: records that complete nothing yet make it read on.
  for (;;) {
    pool::ScopedSlice chunk(kReadChunk);
    auto n = co_await inner_->Read(chunk.Span());
    if (!n) co_return Fail(n.error());
    underDecoded_.insert(underDecoded_.end(), chunk.data(), chunk.data() + *n);
    if (auto st = state_->Decode(decoded_.Storage(), underDecoded_); !st) {
      underDecoded_.clear();
      failed_ = st.error();
      // What decoded before the bad record is still the server's.
      if (!decoded_.Empty()) co_return decoded_.Drain(out);
      co_return Fail(st.error());
    }
    if (!decoded_.Empty()) co_return decoded_.Drain(out);
  }
}

net::Awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> data) {
  auto buffer = pool::GetBuffer();
  Bytes& encoded = buffer->Storage();
  encoded.clear();
  state_->Encode(encoded, data);
  Result<size_t> written = size_t{0};
  if (!encoded.empty()) written = co_await inner_->Write(encoded);
  encoded.clear();
  pool::PutBuffer(std::move(buffer));
  if (!written) co_return Fail(written.error());
  co_return data.size();
}

std::unique_ptr<net::EnhancePacketConn> NewPacketConn(std::unique_ptr<net::EnhancePacketConn> pc,
                                                      std::unique_ptr<Protocol> state) {
  return std::make_unique<ProtocolPacketConn>(std::move(pc), std::move(state));
}

}  // namespace tessik::ssr::protocol
