#include "transport/vmess/vmess_header.h"

#include <cstring>

#include "common/utils/byte_order.h"

namespace tessik::vmess::detail {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kAuthIDSize = 16;
constexpr size_t kNonceSize = 8;

const Error& ErrMalformedCommand() {
  static const Error& e = *new Error(Error::Sentinel("vmess: malformed request header"));
  return e;
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::array<uint8_t, 8> BE64(int64_t v) {
  std::array<uint8_t, 8> out;
  utils::StoreBE64(out.data(), static_cast<uint64_t>(v));
  return out;
}

std::array<uint8_t, 12> First12(const crypto::Bytes32& full) {
  std::array<uint8_t, 12> out;
  std::copy_n(full.begin(), 12, out.begin());
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeCommand(const Command& c) {
  std::vector<uint8_t> out;
  out.reserve(64 + c.destination.Fqdn().size());
  out.push_back(kVersion);
  out.insert(out.end(), c.requestIV.begin(), c.requestIV.end());
  out.insert(out.end(), c.requestKey.begin(), c.requestKey.end());
  out.push_back(c.responseV);
  out.push_back(c.option);
  out.push_back(static_cast<uint8_t>((c.paddingLength & 0x0F) << 4 | (c.security & 0x0F)));
  out.push_back(0);
  out.push_back(c.command);
  if (c.command != CommandMux) {
    out.push_back(static_cast<uint8_t>(c.destination.Port() >> 8));
    out.push_back(static_cast<uint8_t>(c.destination.Port()));
    if (c.destination.IsIp()) {
      net::IpAddr ip = c.destination.Ip().Unmap();
      out.push_back(ip.Is4() ? 1 : 3);
      auto bytes = ip.Bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      const std::string& name = c.destination.Fqdn();
      if (name.size() > 255) return Fail(Errorf("vmess: domain name too long: {}", name.size()));
      out.push_back(2);
      out.push_back(static_cast<uint8_t>(name.size()));
      out.insert(out.end(), name.begin(), name.end());
    }
  }
  size_t at = out.size();
  out.resize(at + (c.paddingLength & 0x0F));
  if (auto st = crypto::RandomBytes(std::span(out).subspan(at)); !st) return Fail(st.error());
  uint32_t sum = crypto::Fnv1a32(out);
  out.resize(out.size() + 4);
  PutBE32(out.data() + out.size() - 4, sum);
  return out;
}

Result<Command> DecodeCommand(std::span<const uint8_t> bytes) {
  // Fixed part: version, IV, key, V, option, padding/security, reserved, command.
  constexpr size_t kFixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;
  if (bytes.size() < kFixed + 4 || bytes[0] != kVersion) return Fail(ErrMalformedCommand());
  auto body = bytes.first(bytes.size() - 4);
  if (crypto::Fnv1a32(body) != GetBE32(bytes.data() + body.size())) {
    return Fail(Error::New("vmess: invalid auth"));
  }
  Command c;
  std::memcpy(c.requestIV.data(), bytes.data() + 1, 16);
  std::memcpy(c.requestKey.data(), bytes.data() + 17, 16);
  c.responseV = bytes[33];
  c.option = bytes[34];
  c.paddingLength = bytes[35] >> 4;
  c.security = bytes[35] & 0x0F;
  c.command = bytes[37];
  size_t at = kFixed;
  if (c.command != CommandMux) {
    if (body.size() < at + 3) return Fail(ErrMalformedCommand());
    uint16_t port = static_cast<uint16_t>(body[at] << 8 | body[at + 1]);
    uint8_t type = body[at + 2];
    at += 3;
    if (type == 1 || type == 3) {
      size_t n = type == 1 ? 4 : 16;
      if (body.size() < at + n) return Fail(ErrMalformedCommand());
      c.destination = net::SocksAddress(net::IpAddr::FromBytes(body.subspan(at, n)), port);
      at += n;
    } else if (type == 2) {
      if (body.size() < at + 1 || body.size() < at + 1 + body[at]) {
        return Fail(ErrMalformedCommand());
      }
      size_t n = body[at];
      c.destination = net::SocksAddress(
          std::string(reinterpret_cast<const char*>(body.data() + at + 1), n), port);
      at += 1 + n;
    } else {
      return Fail(ErrMalformedCommand());
    }
  }
  if (body.size() != at + c.paddingLength) return Fail(ErrMalformedCommand());
  return c;
}

crypto::Bytes16 CreateAuthID(const crypto::Bytes16& cmdKey, int64_t unixTime,
                             std::span<const uint8_t, 4> random) {
  crypto::Bytes16 plain{};
  utils::StoreBE64(plain.data(), static_cast<uint64_t>(unixTime));
  std::memcpy(plain.data() + 8, random.data(), 4);
  PutBE32(plain.data() + 12, crypto::Crc32(std::span(plain).first(12)));
  auto key = crypto::KDF16(cmdKey, {crypto::AsBytes("AES Auth ID Encryption")});
  return crypto::AesEncryptBlock(key, plain);
}

Result<std::vector<uint8_t>> SealAEADHeader(const crypto::Bytes16& cmdKey,
                                            std::span<const uint8_t> command, int64_t unixTime) {
  if (command.size() > 0xFFFF) return Fail(ErrMalformedCommand());
  std::array<uint8_t, 4> random;
  std::array<uint8_t, kNonceSize> nonce;
  if (auto st = crypto::RandomBytes(random); !st) return Fail(st.error());
  if (auto st = crypto::RandomBytes(nonce); !st) return Fail(st.error());
  auto authId = CreateAuthID(cmdKey, unixTime, random);

  auto lengthKey =
      crypto::KDF16(cmdKey, {crypto::AsBytes("VMess Header AEAD Key_Length"), authId, nonce});
  auto lengthNonce = First12(
      crypto::KDF(cmdKey, {crypto::AsBytes("VMess Header AEAD Nonce_Length"), authId, nonce}));
  auto payloadKey =
      crypto::KDF16(cmdKey, {crypto::AsBytes("VMess Header AEAD Key"), authId, nonce});
  auto payloadNonce =
      First12(crypto::KDF(cmdKey, {crypto::AsBytes("VMess Header AEAD Nonce"), authId, nonce}));

  std::vector<uint8_t> out(kAuthIDSize + 2 + 16 + kNonceSize + command.size() + 16);
  std::memcpy(out.data(), authId.data(), kAuthIDSize);
  uint8_t length[2] = {static_cast<uint8_t>(command.size() >> 8),
                       static_cast<uint8_t>(command.size())};
  auto lengthAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, lengthKey);
  if (!lengthAead) return Fail(lengthAead.error());
  if (auto st = (*lengthAead)->Seal(lengthNonce, length, authId, out.data() + kAuthIDSize); !st) {
    return Fail(st.error());
  }
  std::memcpy(out.data() + kAuthIDSize + 18, nonce.data(), kNonceSize);
  auto payloadAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, payloadKey);
  if (!payloadAead) return Fail(payloadAead.error());
  if (auto st =
          (*payloadAead)
              ->Seal(payloadNonce, command, authId, out.data() + kAuthIDSize + 18 + kNonceSize);
      !st) {
    return Fail(st.error());
  }
  return out;
}

std::optional<int64_t> OpenAuthID(const crypto::Bytes16& cmdKey, const crypto::Bytes16& authId) {
  auto key = crypto::KDF16(cmdKey, {crypto::AsBytes("AES Auth ID Encryption")});
  auto plain = crypto::AesDecryptBlock(key, authId);
  const uint32_t sum = crypto::Crc32(std::span(plain).first(12));
  const uint32_t carried = static_cast<uint32_t>(plain[12]) << 24 |
                           static_cast<uint32_t>(plain[13]) << 16 |
                           static_cast<uint32_t>(plain[14]) << 8 | plain[15];
  if (sum != carried) return std::nullopt;
  return static_cast<int64_t>(utils::LoadBE64(plain.data()));
}

Result<size_t> OpenAEADHeaderLength(const crypto::Bytes16& cmdKey, std::span<const uint8_t> head) {
  if (head.size() < kAEADHeaderHead) return Fail(ErrMalformedCommand());
  crypto::Bytes16 authId;
  std::memcpy(authId.data(), head.data(), kAuthIDSize);
  auto nonce = head.subspan(kAuthIDSize + 18, kNonceSize);
  auto lengthKey =
      crypto::KDF16(cmdKey, {crypto::AsBytes("VMess Header AEAD Key_Length"), authId, nonce});
  auto lengthNonce = First12(
      crypto::KDF(cmdKey, {crypto::AsBytes("VMess Header AEAD Nonce_Length"), authId, nonce}));
  auto lengthAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, lengthKey);
  if (!lengthAead) return Fail(lengthAead.error());
  uint8_t length[2];
  if (auto st = (*lengthAead)->Open(lengthNonce, head.subspan(kAuthIDSize, 18), authId, length);
      !st) {
    return Fail(st.error());
  }
  return static_cast<size_t>(length[0] << 8 | length[1]);
}

Result<std::vector<uint8_t>> OpenAEADHeader(const crypto::Bytes16& cmdKey,
                                            std::span<const uint8_t> header) {
  constexpr size_t kHead = kAEADHeaderHead;
  if (header.size() < kHead + 16) return Fail(ErrMalformedCommand());
  auto n = OpenAEADHeaderLength(cmdKey, header);
  if (!n) return Fail(n.error());
  if (header.size() != kHead + *n + 16) return Fail(ErrMalformedCommand());
  crypto::Bytes16 authId;
  std::memcpy(authId.data(), header.data(), kAuthIDSize);
  auto nonce = header.subspan(kAuthIDSize + 18, kNonceSize);
  auto payloadKey =
      crypto::KDF16(cmdKey, {crypto::AsBytes("VMess Header AEAD Key"), authId, nonce});
  auto payloadNonce =
      First12(crypto::KDF(cmdKey, {crypto::AsBytes("VMess Header AEAD Nonce"), authId, nonce}));
  auto payloadAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, payloadKey);
  if (!payloadAead) return Fail(payloadAead.error());
  std::vector<uint8_t> out(*n);
  if (auto st = (*payloadAead)->Open(payloadNonce, header.subspan(kHead), authId, out.data());
      !st) {
    return Fail(st.error());
  }
  return out;
}

crypto::Bytes16 LegacyHeaderIV(int64_t unixTime) {
  auto t = BE64(unixTime);
  return crypto::Md5({t, t, t, t});
}

Result<std::vector<uint8_t>> SealLegacyHeader(const utils::UUID& authId,
                                              const crypto::Bytes16& cmdKey,
                                              std::span<const uint8_t> command, int64_t unixTime) {
  auto t = BE64(unixTime);
  auto auth = crypto::HmacMd5(authId.bytes, t);
  std::vector<uint8_t> out(16 + command.size());
  std::memcpy(out.data(), auth.data(), 16);
  std::memcpy(out.data() + 16, command.data(), command.size());
  auto cfb = crypto::CfbStream::New(cmdKey, LegacyHeaderIV(unixTime), true);
  if (!cfb) return Fail(cfb.error());
  (*cfb)->Apply(std::span(out).subspan(16));
  return out;
}

crypto::Bytes16 ResponseKey(const crypto::Bytes16& requestKey, bool aead) {
  if (!aead) return crypto::Md5({requestKey});
  auto full = crypto::Sha256(requestKey);
  crypto::Bytes16 out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

AEADResponseKeys DeriveAEADResponseKeys(const crypto::Bytes16& responseKey,
                                        const crypto::Bytes16& responseIV) {
  AEADResponseKeys keys;
  keys.lengthKey = crypto::KDF16(responseKey, {crypto::AsBytes("AEAD Resp Header Len Key")});
  keys.lengthIV = First12(crypto::KDF(responseIV, {crypto::AsBytes("AEAD Resp Header Len IV")}));
  keys.payloadKey = crypto::KDF16(responseKey, {crypto::AsBytes("AEAD Resp Header Key")});
  keys.payloadIV = First12(crypto::KDF(responseIV, {crypto::AsBytes("AEAD Resp Header IV")}));
  return keys;
}

Result<std::vector<uint8_t>> SealAEADResponse(const crypto::Bytes16& responseKey,
                                              const crypto::Bytes16& responseIV,
                                              const Response& response) {
  std::vector<uint8_t> payload = {response.responseV, response.option, response.command,
                                  static_cast<uint8_t>(response.commandData.size())};
  payload.insert(payload.end(), response.commandData.begin(), response.commandData.end());
  auto keys = DeriveAEADResponseKeys(responseKey, responseIV);
  std::vector<uint8_t> out(18 + payload.size() + 16);
  uint8_t length[2] = {static_cast<uint8_t>(payload.size() >> 8),
                       static_cast<uint8_t>(payload.size())};
  auto lengthAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, keys.lengthKey);
  if (!lengthAead) return Fail(lengthAead.error());
  if (auto st = (*lengthAead)->Seal(keys.lengthIV, length, {}, out.data()); !st) {
    return Fail(st.error());
  }
  auto payloadAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, keys.payloadKey);
  if (!payloadAead) return Fail(payloadAead.error());
  if (auto st = (*payloadAead)->Seal(keys.payloadIV, payload, {}, out.data() + 18); !st) {
    return Fail(st.error());
  }
  return out;
}

}  // namespace tessik::vmess::detail
