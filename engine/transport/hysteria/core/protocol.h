#pragma once
// Hysteria version 1 on the wire: the two hellos of the control stream (the first
// bidirectional stream of a QUIC connection), the request and response that open every further
// stream, and the UDP message that travels in QUIC datagrams, split into fragments when it does
// not fit one datagram. Every integer is big-endian; texts carry a 16-bit length and no
// terminator.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/hysteria/core/frag.h"

namespace tessik::transport::hysteria::core {

// The first byte of the client hello; it occurs nowhere else.
inline constexpr uint8_t ProtocolVersion = 3;

struct ClientHello {
  uint64_t SendBPS = 0;  // the client's upload rate, bytes per second
  uint64_t RecvBPS = 0;  // the client's download rate, bytes per second
  std::string Auth;
};

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;  // the server's send rate
  uint64_t RecvBPS = 0;  // the rate at which the client may send
  std::string Message{};  // the reason of a refusal, or empty
};

struct ClientRequest {
  bool UDP = false;
  std::string Host{};  // empty for a UDP session
  uint16_t Port = 0;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message{};
};

// The fixed bytes of a UDP message around its host: session, host length, port, message id,
// fragment id and count, data length.
inline constexpr size_t UdpFixedHeaderSize = 14;

// One UDP message, or one fragment of it. `Data` points into the buffer it was read from (or
// into the message it was split from): it owns nothing.
struct udpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;  // 0: unfragmented; else shared by all fragments of one message
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::span<const uint8_t> Data;

  size_t HeaderSize() const { return UdpFixedHeaderSize + Host.size(); }
  size_t Size() const { return HeaderSize() + Data.size(); }
  // The packed form, `Size` bytes. Callers pack at most 65535 bytes of data.
  std::vector<uint8_t> Pack() const;
};

// Fails with "unexpected EOF" when the datagram ends inside the fixed fields or the host, and with
// "invalid data length" unless the data length is exactly what remains.
Result<udpMessage> Unpack(std::span<const uint8_t> datagram);

// The fragments of `m` for datagrams of at most `maxSize` bytes (see Fragment).
inline Result<std::vector<udpMessage>> fragUDPMessage(const udpMessage& m, size_t maxSize) {
  return Fragment(m, maxSize);
}

using defragger = Defragger<udpMessage>;

// The writers take their message by value: it must outlive the suspended coroutine.
// The hello as one write of 19 + len(Auth) bytes. An Auth longer than 65535 bytes fails.
net::Awaitable<Status> WriteClientHello(net::Conn& conn, ClientHello hello);
// Reads the 19 fixed bytes and the message; a stream that ends early fails.
net::Awaitable<Result<ServerHello>> ReadServerHello(net::Conn& conn);
// The request as one write of 5 + len(Host) bytes.
net::Awaitable<Status> WriteClientRequest(net::Conn& conn, ClientRequest request);
net::Awaitable<Result<ServerResponse>> ReadServerResponse(net::Conn& conn);

// The server's side, for the test server and the fixtures.
net::Awaitable<Result<ClientHello>> ReadClientHello(net::Conn& conn);
net::Awaitable<Status> WriteServerHello(net::Conn& conn, ServerHello hello);
net::Awaitable<Result<ClientRequest>> ReadClientRequest(net::Conn& conn);
net::Awaitable<Status> WriteServerResponse(net::Conn& conn, ServerResponse response);

}  // namespace tessik::transport::hysteria::core
