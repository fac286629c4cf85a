#include "transport/tuic/types/types.h"

#include <cstring>

#include "common/net/host_port.h"
#include "common/net/io.h"
#include "component/quic/quic.h"
#include "constant/metadata.h"

namespace tessik::tuic {

const Error& ErrClientClosed() {
  static const Error& e = *new Error(Error::Sentinel("tuic: client closed"));
  return e;
}

const Error& ErrTooManyOpenStreams() {
  static const Error& e = *new Error(Error::Sentinel("tuic: too many open streams"));
  return e;
}

Result<Address> Address::Domain(std::string_view name, uint16_t port) {
  if (name.size() > 255) return Fail(Errorf("tuic: host name longer than 255 bytes: {}", name));
  Address a;
  a.type = kAddrDomain;
  a.addr.reserve(name.size() + 1);
  a.addr.push_back(static_cast<uint8_t>(name.size()));
  a.addr.insert(a.addr.end(), name.begin(), name.end());
  a.port = port;
  return a;
}

Address Address::FromIp(const net::IpAddr& input, uint16_t port) {
  Address a;
  a.port = port;
  const net::IpAddr ip = input.Unmap();
  a.type = ip.Is4() ? kAddrIPv4 : kAddrIPv6;
  auto bytes = ip.Bytes();
  a.addr.assign(bytes.begin(), bytes.end());
  return a;
}

Result<Address> Address::FromMetadata(const constant::Metadata& metadata) {
  if (!metadata.Host.empty()) return Domain(metadata.Host, metadata.DstPort);
  if (metadata.DstIP.IsValid()) return FromIp(metadata.DstIP, metadata.DstPort);
  return Domain("", metadata.DstPort);
}

Result<Address> Address::FromNetAddr(const net::Addr& addr) {
  const net::Addr* real = addr.RawAddr() != nullptr ? addr.RawAddr() : &addr;
  if (real->IsIp() && real->Ip().IsValid()) return FromIp(real->Ip(), real->Port());
  const std::string text = real->String();
  if (auto socks = net::SocksAddress::Parse(text); socks && socks->IsIp()) {
    return FromIp(socks->Ip(), socks->Port());
  }
  constant::Metadata metadata;
  if (auto st = metadata.SetRemoteAddress(text); !st) return Fail(st.error());
  return FromMetadata(metadata);
}

size_t Address::BytesLen(bool none) const {
  if (none && type == kAddrNone) return 1;
  return 1 + addr.size() + 2;
}

void Address::AppendTo(std::vector<uint8_t>& out, bool none) const {
  out.push_back(type);
  if (none && type == kAddrNone) return;
  out.insert(out.end(), addr.begin(), addr.end());
  AppendU16(out, port);
}

socks5::Addr Address::SocksAddr() const {
  uint8_t socksType = 0;
  if (type == kAddrDomain) socksType = socks5::AtypDomainName;
  if (type == kAddrIPv4) socksType = socks5::AtypIPv4;
  if (type == kAddrIPv6) socksType = socks5::AtypIPv6;
  std::vector<uint8_t> bytes;
  bytes.reserve(addr.size() + 3);
  bytes.push_back(socksType);
  bytes.insert(bytes.end(), addr.begin(), addr.end());
  AppendU16(bytes, port);
  return socks5::Addr(bytes);
}

net::Addr Address::UDPAddr() const {
  return net::Addr::Udp(net::IpAddr::FromBytes(addr), port);
}

std::string Address::String() const {
  if (type == kAddrDomain && !addr.empty()) {
    std::string_view name(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1);
    return net::JoinHostPort(name, port);
  }
  return net::JoinHostPort(net::IpAddr::FromBytes(addr).String(), port);
}

Task<Result<uint8_t>> Reader::ReadByte() {
  uint8_t b = 0;
  if (auto st = co_await ReadFull({&b, 1}); !st) co_return Fail(st.error());
  co_return b;
}

Task<Result<uint16_t>> Reader::ReadU16() {
  uint8_t b[2];
  if (auto st = co_await ReadFull(b); !st) co_return Fail(st.error());
  co_return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Task<Result<uint32_t>> Reader::ReadU32() {
  uint8_t b[4];
  if (auto st = co_await ReadFull(b); !st) co_return Fail(st.error());
  co_return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

Result<std::span<const uint8_t>> SpanReader::Take(size_t n) {
  const size_t left = bytes_.size() - pos_;
  if (n > left) {
    pos_ = bytes_.size();
    return Fail(left == 0 && n > 0 ? ErrEOF() : net::ErrUnexpectedEOF());
  }
  auto bytes = bytes_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

Result<uint8_t> SpanReader::TakeByte() {
  auto b = Take(1);
  if (!b) return Fail(b.error());
  return (*b)[0];
}

Result<uint16_t> SpanReader::TakeU16() {
  auto b = Take(2);
  if (!b) return Fail(b.error());
  return static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]);
}

Result<uint32_t> SpanReader::TakeU32() {
  auto b = Take(4);
  if (!b) return Fail(b.error());
  return uint32_t{(*b)[0]} << 24 | uint32_t{(*b)[1]} << 16 | uint32_t{(*b)[2]} << 8 | (*b)[3];
}

Task<Status> SpanReader::ReadFull(std::span<uint8_t> out) {
  auto bytes = Take(out.size());
  if (!bytes) co_return Fail(bytes.error());
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size());
  co_return Status{};
}

Task<Status> BufReaderSource::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await reader_.Read(out.subspan(got));
    if (!n) {
      if (got > 0 && Is(n.error(), ErrEOF())) co_return Fail(net::ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    if (*n == 0) co_return Fail(got > 0 ? net::ErrUnexpectedEOF() : ErrEOF());
    got += *n;
  }
  co_return Status{};
}

Result<Address> ParseAddress(SpanReader& reader, bool none) {
  Address a;
  auto type = reader.TakeByte();
  if (!type) return Fail(type.error());
  a.type = *type;
  if (none && a.type == kAddrNone) return a;
  size_t size = 0;
  if (a.type == kAddrDomain) {
    auto len = reader.TakeByte();
    if (!len) return Fail(len.error());
    a.addr.push_back(*len);
    size = *len;
  } else if (a.type == kAddrIPv4 || a.type == kAddrIPv6) {
    size = a.type == kAddrIPv4 ? 4 : 16;
  }
  auto bytes = reader.Take(size);
  if (!bytes) return Fail(bytes.error());
  a.addr.insert(a.addr.end(), bytes->begin(), bytes->end());
  auto port = reader.TakeU16();
  if (!port) return Fail(port.error());
  a.port = *port;
  return a;
}

Task<Result<Address>> ReadAddress(Reader& reader, bool none) {
  if (auto* span = dynamic_cast<SpanReader*>(&reader)) co_return ParseAddress(*span, none);
  Address a;
  auto type = co_await reader.ReadByte();
  if (!type) co_return Fail(type.error());
  a.type = *type;
  if (none && a.type == kAddrNone) co_return a;
  switch (a.type) {
    case kAddrDomain: {
      auto len = co_await reader.ReadByte();
      if (!len) co_return Fail(len.error());
      a.addr.resize(size_t{*len} + 1);
      a.addr[0] = *len;
      if (auto st = co_await reader.ReadFull(std::span(a.addr.data() + 1, a.addr.size() - 1));
          !st) {
        co_return Fail(st.error());
      }
      break;
    }
    case kAddrIPv4:
      a.addr.resize(4);
      break;
    case kAddrIPv6:
      a.addr.resize(16);
      break;
    default:
      break;
  }
  if (a.type == kAddrIPv4 || a.type == kAddrIPv6) {
    if (auto st = co_await reader.ReadFull(std::span(a.addr.data(), a.addr.size())); !st)
      co_return Fail(st.error());
  }
  auto port = co_await reader.ReadU16();
  if (!port) co_return Fail(port.error());
  a.port = *port;
  co_return a;
}

void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

std::string CommandTypeText(uint8_t type, bool hasResponse) {
  static constexpr std::string_view kNames[] = {"Authenticate", "Connect", "Packet", "Dissociate",
                                                "Heartbeat"};
  if (type < std::size(kNames)) return std::string(kNames[type]);
  if (hasResponse && type == 0xFF) return "Response";
  return fmt::format("UnknowCommand: {:#x}", type);
}

Error CommandTypeError(uint8_t type, bool hasResponse) {
  return Errorf("error command type: {}", CommandTypeText(type, hasResponse));
}

Result<CommandHead> ParseCommandHead(SpanReader& reader) {
  auto ver = reader.TakeByte();
  if (!ver) return Fail(ver.error());
  auto type = reader.TakeByte();
  if (!type) return Fail(type.error());
  return CommandHead{*ver, *type};
}

Task<Result<CommandHead>> ReadCommandHead(Reader& reader) {
  if (auto* span = dynamic_cast<SpanReader*>(&reader)) co_return ParseCommandHead(*span);
  CommandHead head;
  auto ver = co_await reader.ReadByte();
  if (!ver) co_return Fail(ver.error());
  auto type = co_await reader.ReadByte();
  if (!type) co_return Fail(type.error());
  head.ver = *ver;
  head.type = *type;
  co_return head;
}

void AppendHead(std::vector<uint8_t>& out, uint8_t version, uint8_t type) {
  out.push_back(version);
  out.push_back(type);
}

Status CheckCommandType(CommandHead head, uint8_t want, bool hasResponse) {
  if (head.type != want) return Fail(CommandTypeError(head.type, hasResponse));
  return {};
}

bool IsNetworkError(const Error& err) {
  if (err.IsTimeout()) return true;
  if (quic::CloseInfoOf(err)) return true;
  return Is(err, quic::ErrIdleTimeout()) || Is(err, quic::ErrHandshakeTimeout()) ||
         Is(err, quic::ErrApplicationClose()) || Is(err, quic::ErrTransportClose()) ||
         Is(err, quic::ErrStatelessReset()) || static_cast<bool>(err.Code());
}

}  // namespace tessik::tuic
