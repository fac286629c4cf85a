#pragma once
// TUIC version 5 commands: their layout, readers and encoders, the authentication token and the
// packet sizes that fragmentation works with.
//
// Authenticate travels alone on a unidirectional stream, Connect opens a bidirectional stream
// (no reply), Packet goes on a unidirectional stream (QUIC mode) or in datagrams (native mode,
// possibly fragmented), Dissociate alone on a unidirectional stream.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transport/tuic/types/types.h"

namespace tessik::quic {
class Connection;
}

namespace tessik::tuic::v5 {

inline constexpr uint8_t kVersion = 5;

inline constexpr uint8_t kAuthenticate = 0;
inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kPacket = 2;
inline constexpr uint8_t kDissociate = 3;
inline constexpr uint8_t kHeartbeat = 4;

using Uuid = std::array<uint8_t, 16>;
using Token = std::array<uint8_t, 32>;

using tuic::CommandHead;
using tuic::ReadCommandHead;

struct Authenticate {
  Uuid uuid{};
  Token token{};
  static constexpr size_t BytesLen() { return 2 + 16 + 32; }
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Connect {
  Address addr;
  size_t BytesLen() const { return 2 + addr.BytesLen(true); }
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Packet {
  uint16_t assocId = 0;
  uint16_t pktId = 0;
  uint8_t fragTotal = 1;
  uint8_t fragId = 0;
  Address addr;
  std::vector<uint8_t> data;  // SIZE is its length
  size_t BytesLen() const { return 10 + addr.BytesLen(true) + data.size(); }
  // Fails, writing nothing, when the payload does not fit the 16-bit SIZE.
  Status AppendTo(std::vector<uint8_t>& out) const;
};

// `head` (its own data left out) carrying `payload`: fragments of one buffer go out without
// being copied into packets of their own first.
Status AppendPacket(std::vector<uint8_t>& out, const Packet& head,
                    std::span<const uint8_t> payload);

struct Dissociate {
  uint16_t assocId = 0;
  static constexpr size_t BytesLen() { return 4; }
  void AppendTo(std::vector<uint8_t>& out) const;
};

// A Packet with an IPv6 address and no payload, and the payload that one datagram of 1197
// bytes carries with it.
inline constexpr size_t kPacketOverhead = 10 + 1 + 16 + 2;
inline constexpr size_t kMaxFragSize = 1197 - kPacketOverhead;

// Each fails with "error command type: %s" before reading on when the head is another command.
Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& reader);
Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& reader);
Task<Result<Connect>> ReadConnect(Reader& reader);
Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& reader);
Task<Result<Packet>> ReadPacket(Reader& reader);
// The same over bytes in memory, without a coroutine (the readers above take this path when
// given a SpanReader): a datagram is parsed where it arrived. Given the datagram that
// `reader` reads (`whole`), an unfragmented packet whose payload ends it takes that storage
// over (its head moved out) instead of a copy: a payload over about 1 KiB is an allocation
// that the per-thread cache does not keep.
Result<Packet> ParsePacketWithHead(CommandHead head, SpanReader& reader,
                                   std::vector<uint8_t>* whole = nullptr);
Result<Packet> ParsePacket(SpanReader& reader);
// A Packet's fields (its data left empty) and its payload where it lies, in the bytes that
// `reader` reads.
struct PacketView {
  Packet head;
  std::span<const uint8_t> payload;
};
Result<PacketView> ParsePacketView(CommandHead head, SpanReader& reader);
Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& reader);

// The connection's TLS exporter with the 16 raw UUID bytes as label and the password as
// context: valid on that one connection only.
Result<Token> GenToken(const quic::Connection& conn, const Uuid& uuid, std::string_view password);

}  // namespace tessik::tuic::v5
