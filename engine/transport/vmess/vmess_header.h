#pragma once
// The VMess request and response headers: the command section, its AEAD and legacy
// envelopes, and the response header of both forms. The opening functions are the server's
// side, which the tests use to check the client byte for byte. Internal to transport/vmess.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/vmess_crypto.h"

namespace tessik::vmess::detail {

// The command section before its envelope.
struct Command {
  crypto::Bytes16 requestIV{};
  crypto::Bytes16 requestKey{};
  uint8_t responseV = 0;
  uint8_t option = 0;
  uint8_t security = SecurityNone;
  uint8_t command = CommandTCP;
  net::SocksAddress destination;  // not written for the multiplexed command
  uint8_t paddingLength = 0;      // 0..15 random bytes before the checksum
};

// version 1, IV, key, V, option, padding length and security, 0, command, port, address
// type (1 IPv4, 2 domain, 3 IPv6), address, padding, FNV-1a of all that. Fails for a domain
// name longer than 255 bytes.
Result<std::vector<uint8_t>> EncodeCommand(const Command& command);
// The reverse; fails on a bad checksum or a malformed section.
Result<Command> DecodeCommand(std::span<const uint8_t> bytes);

// The 16-byte authentication ID of the AEAD header: time, 4 random bytes and a CRC-32,
// encrypted with a key derived from the command key.
crypto::Bytes16 CreateAuthID(const crypto::Bytes16& cmdKey, int64_t unixTime,
                             std::span<const uint8_t, 4> random);
// Auth ID, sealed length, 8-byte nonce, sealed command section.
Result<std::vector<uint8_t>> SealAEADHeader(const crypto::Bytes16& cmdKey,
                                            std::span<const uint8_t> command, int64_t unixTime);
// The command section of a whole AEAD header; fails on a wrong key or altered bytes.
Result<std::vector<uint8_t>> OpenAEADHeader(const crypto::Bytes16& cmdKey,
                                            std::span<const uint8_t> header);

// The server's steps through an AEAD header: the time in an authentication ID sealed under
// `cmdKey` (none when its checksum shows another key), then the length of the command section
// from the first 42 bytes (ID, sealed length, nonce).
std::optional<int64_t> OpenAuthID(const crypto::Bytes16& cmdKey, const crypto::Bytes16& authId);
Result<size_t> OpenAEADHeaderLength(const crypto::Bytes16& cmdKey, std::span<const uint8_t> head);
inline constexpr size_t kAEADHeaderHead = 16 + 18 + 8;

// The legacy envelope: HMAC-MD5 of the time under the (alter) ID, then the command section in
// AES-128-CFB under the command key of the main ID, IV MD5 of the time four times.
Result<std::vector<uint8_t>> SealLegacyHeader(const utils::UUID& authId,
                                              const crypto::Bytes16& cmdKey,
                                              std::span<const uint8_t> command, int64_t unixTime);
crypto::Bytes16 LegacyHeaderIV(int64_t unixTime);

// The body keys of the response: MD5 (legacy) or the first half of SHA-256 (AEAD) of the
// request's.
crypto::Bytes16 ResponseKey(const crypto::Bytes16& requestKey, bool aead);

// The response header: V, option, command, command length, command data. The AEAD form seals
// its length and its body under keys derived from the response key and IV; the legacy form
// runs in AES-128-CFB under the response key and IV (a stream that the body continues).
struct Response {
  uint8_t responseV = 0;
  uint8_t option = 0;
  uint8_t command = 0;
  std::vector<uint8_t> commandData;
};
Result<std::vector<uint8_t>> SealAEADResponse(const crypto::Bytes16& responseKey,
                                              const crypto::Bytes16& responseIV,
                                              const Response& response);
// Keys of the AEAD response header.
struct AEADResponseKeys {
  crypto::Bytes16 lengthKey;
  std::array<uint8_t, 12> lengthIV;
  crypto::Bytes16 payloadKey;
  std::array<uint8_t, 12> payloadIV;
};
AEADResponseKeys DeriveAEADResponseKeys(const crypto::Bytes16& responseKey,
                                        const crypto::Bytes16& responseIV);

}  // namespace tessik::vmess::detail
