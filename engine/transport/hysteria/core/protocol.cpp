#include "transport/hysteria/core/protocol.h"

#include "common/net/io.h"

namespace tessik::transport::hysteria::core {
namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t GetBE(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

Status PutText(std::vector<uint8_t>& out, const std::string& text, std::string_view what) {
  if (text.size() > 0xffff) return Fail(Errorf("{} longer than 65535 bytes", what));
  PutU16(out, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

net::Awaitable<Status> WriteAll(net::Conn& conn, const std::vector<uint8_t>& bytes) {
  auto written = co_await conn.Write(bytes);
  if (!written) co_return Fail(written.error());
  co_return Status{};
}

// Reads as many bytes of text as the 16-bit `length` says.
net::Awaitable<Result<std::string>> ReadText(net::Conn& conn, std::span<const uint8_t> length) {
  std::string text(GetBE(length), '\0');
  if (!text.empty()) {
    auto read = co_await net::ReadFull(
        conn, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    if (!read) co_return Fail(read.error());
  }
  co_return text;
}

// Both hellos, in one write: a leading byte, two rates, a text.
net::Awaitable<Status> WriteHello(net::Conn& conn, uint8_t first, uint64_t a, uint64_t b,
                                  const std::string& text, std::string_view what) {
  std::vector<uint8_t> out;
  out.reserve(19 + text.size());
  out.push_back(first);
  PutU64(out, a);
  PutU64(out, b);
  if (auto put = PutText(out, text, what); !put) co_return put;
  co_return co_await WriteAll(conn, out);
}

// Both hellos: a leading byte, two rates, a text.
struct HelloFields {
  uint8_t first = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  std::string text;
};

net::Awaitable<Result<HelloFields>> ReadHello(net::Conn& conn) {
  uint8_t fixed[19];
  if (auto read = co_await net::ReadFull(conn, fixed); !read) co_return Fail(read.error());
  HelloFields hello{fixed[0], GetBE(std::span(fixed + 1, 8)), GetBE(std::span(fixed + 9, 8)), {}};
  auto text = co_await ReadText(conn, std::span(fixed + 17, 2));
  if (!text) co_return Fail(text.error());
  hello.text = std::move(*text);
  co_return hello;
}

}  // namespace

std::vector<uint8_t> udpMessage::Pack() const {
  std::vector<uint8_t> out;
  out.reserve(Size());
  PutU32(out, SessionID);
  PutU16(out, static_cast<uint16_t>(Host.size()));
  out.insert(out.end(), Host.begin(), Host.end());
  PutU16(out, Port);
  PutU16(out, MsgID);
  out.push_back(FragID);
  out.push_back(FragCount);
  PutU16(out, static_cast<uint16_t>(Data.size()));
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

Result<udpMessage> Unpack(std::span<const uint8_t> datagram) {
  udpMessage m;
  if (datagram.size() < 6) return Fail(net::ErrUnexpectedEOF());
  m.SessionID = static_cast<uint32_t>(GetBE(datagram.subspan(0, 4)));
  size_t hostLength = GetBE(datagram.subspan(4, 2));
  if (datagram.size() < UdpFixedHeaderSize + hostLength) return Fail(net::ErrUnexpectedEOF());
  auto host = datagram.subspan(6, hostLength);
  m.Host.assign(host.begin(), host.end());
  auto rest = datagram.subspan(6 + hostLength);
  m.Port = static_cast<uint16_t>(GetBE(rest.subspan(0, 2)));
  m.MsgID = static_cast<uint16_t>(GetBE(rest.subspan(2, 2)));
  m.FragID = rest[4];
  m.FragCount = rest[5];
  size_t dataLength = GetBE(rest.subspan(6, 2));
  m.Data = rest.subspan(8);
  if (m.Data.size() != dataLength) return Fail("invalid data length");
  return m;
}

net::Awaitable<Status> WriteClientHello(net::Conn& conn, ClientHello hello) {
  co_return co_await WriteHello(conn, ProtocolVersion, hello.SendBPS, hello.RecvBPS, hello.Auth,
                                "auth");
}

net::Awaitable<Result<ServerHello>> ReadServerHello(net::Conn& conn) {
  auto hello = co_await ReadHello(conn);
  if (!hello) co_return Fail(hello.error());
  co_return ServerHello{hello->first == 1, hello->a, hello->b, std::move(hello->text)};
}

net::Awaitable<Status> WriteClientRequest(net::Conn& conn, ClientRequest request) {
  std::vector<uint8_t> out;
  out.reserve(5 + request.Host.size());
  out.push_back(request.UDP ? 1 : 0);
  if (auto put = PutText(out, request.Host, "host"); !put) co_return put;
  PutU16(out, request.Port);
  co_return co_await WriteAll(conn, out);
}

net::Awaitable<Result<ServerResponse>> ReadServerResponse(net::Conn& conn) {
  uint8_t fixed[7];
  if (auto read = co_await net::ReadFull(conn, fixed); !read) co_return Fail(read.error());
  ServerResponse response;
  response.OK = fixed[0] == 1;
  response.UDPSessionID = static_cast<uint32_t>(GetBE(std::span(fixed + 1, 4)));
  auto message = co_await ReadText(conn, std::span(fixed + 5, 2));
  if (!message) co_return Fail(message.error());
  response.Message = std::move(*message);
  co_return response;
}

net::Awaitable<Result<ClientHello>> ReadClientHello(net::Conn& conn) {
  auto hello = co_await ReadHello(conn);
  if (!hello) co_return Fail(hello.error());
  if (hello->first != ProtocolVersion) {
    co_return Fail(Errorf("unsupported version: {}", hello->first));
  }
  co_return ClientHello{hello->a, hello->b, std::move(hello->text)};
}

net::Awaitable<Status> WriteServerHello(net::Conn& conn, ServerHello hello) {
  co_return co_await WriteHello(conn, hello.OK ? 1 : 0, hello.SendBPS, hello.RecvBPS, hello.Message,
                                "message");
}

net::Awaitable<Result<ClientRequest>> ReadClientRequest(net::Conn& conn) {
  uint8_t fixed[3];
  if (auto read = co_await net::ReadFull(conn, fixed); !read) co_return Fail(read.error());
  ClientRequest request;
  request.UDP = fixed[0] == 1;
  auto host = co_await ReadText(conn, std::span(fixed + 1, 2));
  if (!host) co_return Fail(host.error());
  request.Host = std::move(*host);
  uint8_t port[2];
  if (auto read = co_await net::ReadFull(conn, port); !read) co_return Fail(read.error());
  request.Port = static_cast<uint16_t>(GetBE(port));
  co_return request;
}

net::Awaitable<Status> WriteServerResponse(net::Conn& conn, ServerResponse response) {
  std::vector<uint8_t> out;
  out.push_back(response.OK ? 1 : 0);
  PutU32(out, response.UDPSessionID);
  if (auto put = PutText(out, response.Message, "message"); !put) co_return put;
  co_return co_await WriteAll(conn, out);
}

}  // namespace tessik::transport::hysteria::core
