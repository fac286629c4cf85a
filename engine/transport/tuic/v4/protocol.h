#pragma once
// TUIC version 4 commands: their layout, readers and encoders, the token digest and the packet
// overhead that sizes UDP payloads.
//
// Authenticate travels alone on a unidirectional stream, Connect opens a bidirectional stream
// and the server answers it with a Response, Packet goes on a unidirectional stream (QUIC mode)
// or in one datagram (native mode), Dissociate alone on a unidirectional stream.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "transport/tuic/types/types.h"

namespace tessik::tuic::v4 {

inline constexpr uint8_t kVersion = 4;

inline constexpr uint8_t kAuthenticate = 0;
inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kPacket = 2;
inline constexpr uint8_t kDissociate = 3;
inline constexpr uint8_t kHeartbeat = 4;
inline constexpr uint8_t kResponse = 0xFF;

inline constexpr uint8_t kResponseSucceeded = 0x00;
inline constexpr uint8_t kResponseFailed = 0xFF;

using Token = std::array<uint8_t, 32>;

using tuic::CommandHead;
using tuic::ReadCommandHead;

struct Authenticate {
  Token tkn{};
  static constexpr size_t BytesLen() { return 2 + 32; }
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Connect {
  Address addr;
  size_t BytesLen() const { return 2 + addr.BytesLen(false); }
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Packet {
  uint32_t assocId = 0;
  Address addr;
  std::vector<uint8_t> data;  // LEN is its length
  size_t BytesLen() const { return 8 + addr.BytesLen(false) + data.size(); }
  // Fails, writing nothing, when the payload does not fit the 16-bit LEN.
  Status AppendTo(std::vector<uint8_t>& out) const;
};

struct Dissociate {
  uint32_t assocId = 0;
  static constexpr size_t BytesLen() { return 6; }
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Response {
  uint8_t rep = kResponseSucceeded;
  static constexpr size_t BytesLen() { return 3; }
  // Only 0xFF fails; every other reply byte counts as success.
  bool IsFailed() const { return rep == kResponseFailed; }
  void AppendTo(std::vector<uint8_t>& out) const;
};

// A Packet with an IPv6 address and no payload.
inline constexpr size_t kPacketOverhead = 8 + 1 + 16 + 2;

// Each fails with "error command type: %s" before reading on when the head is another command.
Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& reader);
Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& reader);
Task<Result<Connect>> ReadConnect(Reader& reader);
Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& reader);
Task<Result<Packet>> ReadPacket(Reader& reader);
// The same over bytes in memory, without a coroutine (the readers above take this path when
// given a SpanReader): a datagram is parsed where it arrived.
Result<Packet> ParsePacketWithHead(CommandHead head, SpanReader& reader);
Result<Packet> ParsePacket(SpanReader& reader);
Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& reader);
Task<Result<Response>> ReadResponseWithHead(CommandHead head, Reader& reader);
Task<Result<Response>> ReadResponse(Reader& reader);

// The token digest sent in Authenticate: BLAKE3-256 of the token text.
Token GenTKN(std::string_view token);

}  // namespace tessik::tuic::v4
