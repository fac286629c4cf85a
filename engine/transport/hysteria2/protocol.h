#pragma once
// Hysteria 2 on the wire, after the HTTP/3 authentication: the request and response that open
// every TCP stream (a bidirectional QUIC stream whose first varint is 0x401), and the UDP
// message that travels in QUIC datagrams, split into fragments when it does not fit one.
//
//   TCP request:  varint 0x401, varint length + "host:port", varint length + padding
//   TCP response: status byte (0 ok), varint length + message, varint length + padding
//   UDP message:  session (4 bytes), packet id (2), fragment id (1), fragment count (1),
//                 varint length + "host:port", payload
//
// A peer's lengths are bounded (address and message 2048 bytes, padding 4096) so that a hostile
// one cannot make us buffer without end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::transport::hysteria2 {

inline constexpr uint64_t TCPRequestID = 0x401;
inline constexpr size_t MaxAddressLength = 2048;
inline constexpr size_t MaxMessageLength = 2048;
inline constexpr size_t MaxPaddingLength = 4096;

inline constexpr uint8_t TCPResponseOK = 0;
inline constexpr uint8_t TCPResponseError = 1;

// The request with its id and `paddingLength` random bytes of padding.
Result<std::vector<uint8_t>> EncodeTCPRequest(std::string_view address, size_t paddingLength);
// The request after its id (which the stream hook has consumed): the "host:port" it names.
net::Awaitable<Result<std::string>> ReadTCPRequest(net::Conn& stream);

struct TCPResponse {
  bool OK = false;
  std::string Message;
};
Result<std::vector<uint8_t>> EncodeTCPResponse(bool ok, std::string_view message,
                                               size_t paddingLength);
net::Awaitable<Result<TCPResponse>> ReadTCPResponse(net::Conn& stream);

// Session, packet id and fragment fields, before the address.
inline constexpr size_t UDPFixedHeaderSize = 8;

// One UDP message or fragment. `Data` points into the buffer it was read from (or the message
// it was split from).
struct UDPMessage {
  uint32_t SessionID = 0;
  uint16_t MsgID = 0;  // the packet id: shared by the fragments of one message
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::string Addr;  // "host:port"
  std::span<const uint8_t> Data;

  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + Data.size(); }
  std::vector<uint8_t> Pack() const;
};

// Fails with "unexpected EOF" on a datagram cut inside its header, and with "invalid address"
// for an address longer than 2048 bytes.
Result<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> datagram);

}  // namespace tessik::transport::hysteria2
