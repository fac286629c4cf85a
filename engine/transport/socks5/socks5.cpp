#include "transport/socks5/socks5.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/auth/auth.h"

namespace tessik::socks5 {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;

// Address bytes assembled in place; the type and port frame whatever the body is.
class AddrWriter {
 public:
  explicit AddrWriter(uint8_t type) { bytes_[len_++] = type; }
  void Put(std::span<const uint8_t> body) {
    if (!body.empty()) std::memcpy(bytes_.data() + len_, body.data(), body.size());
    len_ += body.size();
  }
  void PutByte(uint8_t b) { bytes_[len_++] = b; }
  Addr Finish(uint16_t port) {
    bytes_[len_++] = static_cast<uint8_t>(port >> 8);
    bytes_[len_++] = static_cast<uint8_t>(port);
    return Addr(std::span<const uint8_t>(bytes_.data(), len_));
  }

 private:
  std::array<uint8_t, MaxAddrLen> bytes_{};
  size_t len_ = 0;
};

Addr FromIp(const net::IpAddr& ip, uint16_t port) {
  net::IpAddr plain = ip.Unmap();
  AddrWriter w(plain.Is4() ? AtypIPv4 : AtypIPv6);
  w.Put(plain.Bytes());
  return w.Finish(port);
}

Addr FromDomain(std::string_view name, uint16_t port) {
  if (name.size() > 255) return {};
  AddrWriter w(AtypDomainName);
  w.PutByte(static_cast<uint8_t>(name.size()));
  w.Put({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  return w.Finish(port);
}

// The whole size of an address of `type` whose second byte is `second`; 0 for no such type.
size_t AddrSize(uint8_t type, uint8_t second) {
  switch (type) {
    case AtypIPv4:
      return 1 + 4 + 2;
    case AtypIPv6:
      return 1 + 16 + 2;
    case AtypDomainName:
      return 1 + 1 + second + 2;
    default:
      return 0;
  }
}

}  // namespace

Addr::Addr(std::span<const uint8_t> bytes) {
  if (bytes.size() > MaxAddrLen) return;
  if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  len_ = static_cast<uint16_t>(bytes.size());
}

uint16_t Addr::Port() const {
  if (len_ < 2) return 0;
  return static_cast<uint16_t>(bytes_[len_ - 2] << 8 | bytes_[len_ - 1]);
}

std::string Addr::String() const {
  std::string host;
  switch (Type()) {
    case AtypIPv4:
      if (len_ != 7) return ":";
      host = net::IpAddr::FromBytes({bytes_.data() + 1, 4}).String();
      break;
    case AtypIPv6:
      if (len_ != 19) return ":";
      host = net::IpAddr::FromBytes({bytes_.data() + 1, 16}).String();
      break;
    case AtypDomainName:
      if (len_ < 4) return ":";
      host.assign(reinterpret_cast<const char*>(bytes_.data() + 2), bytes_[1]);
      break;
    default:
      return ":";
  }
  return net::JoinHostPort(host, Port());
}

net::Addr Addr::UDPAddr() const {
  if (Type() == AtypIPv4 && len_ == 7) {
    return net::Addr::Udp(net::IpAddr::FromBytes({bytes_.data() + 1, 4}), Port());
  }
  if (Type() == AtypIPv6 && len_ == 19) {
    return net::Addr::Udp(net::IpAddr::FromBytes({bytes_.data() + 1, 16}), Port());
  }
  return {};
}

net::SocksAddress Addr::ToSocksAddress() const {
  if (Type() == AtypDomainName && len_ >= 4) {
    return net::SocksAddress(
        std::string(reinterpret_cast<const char*>(bytes_.data() + 2), bytes_[1]), Port());
  }
  net::Addr udp = UDPAddr();
  if (!udp.IsValid()) return {};
  return net::SocksAddress(udp.Ip(), udp.Port());
}

Addr ParseAddr(std::string_view hostport) {
  auto split = net::SplitHostPort(hostport);
  if (!split) return {};
  uint16_t port = 0;
  const std::string& p = split->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return {};
  auto ip = net::IpAddr::Parse(split->host);
  if (ip && ip->Zone().empty()) return FromIp(*ip, port);
  return FromDomain(split->host, port);
}

Addr ParseAddrToSocksAddr(const net::Addr& address) {
  if (!address.IsValid()) return {};
  if (address.IsIp() && address.Ip().IsValid() &&
      (address.Network().starts_with("tcp") || address.Network().starts_with("udp"))) {
    return FromIp(address.Ip(), address.Port());
  }
  return ParseAddr(address.String());
}

Addr AddrFromSocksAddress(const net::SocksAddress& destination) {
  if (destination.IsIp()) return FromIp(destination.Ip(), destination.Port());
  if (destination.IsFqdn()) return FromDomain(destination.Fqdn(), destination.Port());
  return {};
}

Addr AddrFromStdAddrPort(const net::IpAddr& ip, uint16_t port) {
  if (ip.Is4()) {
    AddrWriter w(AtypIPv4);
    w.Put(ip.Bytes());
    return w.Finish(port);
  }
  AddrWriter w(AtypIPv6);
  w.Put(ip.As16Array());
  return w.Finish(port);
}

Addr SplitAddr(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes[0] == AtypDomainName && bytes.size() < 2) return {};
  size_t size = AddrSize(bytes[0], bytes.size() > 1 ? bytes[1] : 0);
  if (size == 0 || bytes.size() < size) return {};
  return Addr(bytes.first(size));
}

namespace {

// The reads and writes of a handshake. Over a plain TCP socket (`direct`, the client's
// handshake) its small messages go to the socket itself, and so do reads of what has arrived
// already (the rest of an answer whose first bytes were read): through the connection's
// asynchronous calls each call that completes at once still costs a trip through the worker's
// queue and a poll of its reactor. The first bytes of an answer are read through the
// connection (`Answer`): they hardly ever are there yet, and its call waits for them without a
// further system call. Whatever the socket cannot do at once (a closed socket, a passed
// deadline, a full buffer, nothing there, an end or a failure) goes through the connection,
// which reports it as all its calls do.
class HandshakeIo {
 public:
  HandshakeIo(net::Conn& conn, net::TcpConn* direct) : conn_(conn), socket_(direct) {}

  net::Awaitable<Status> Write(std::span<const uint8_t> bytes) {
    if (socket_ != nullptr) bytes = bytes.subspan(socket_->WriteNow(bytes));
    if (bytes.empty()) co_return Status{};
    if (auto w = co_await conn_.Write(bytes); !w) co_return Fail(w.error());
    co_return Status{};
  }

  // As net::ReadFull, for the first bytes of the peer's answer.
  net::Awaitable<Status> Answer(std::span<uint8_t> out) { return net::ReadFull(conn_, out); }

  // As net::ReadFull, for bytes that have probably arrived.
  net::Awaitable<Status> ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    while (socket_ != nullptr && got < out.size() && socket_->CanRead()) {
      ssize_t n = ::recv(socket_->NativeHandle(), out.data() + got, out.size() - got,
                         MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (got == out.size()) co_return Status{};
    auto rest = co_await net::ReadFull(conn_, out.subspan(got));
    if (!rest && got > 0 && Is(rest.error(), ErrEOF())) co_return Fail(net::ErrUnexpectedEOF());
    co_return rest;
  }

 private:
  net::Conn& conn_;
  net::TcpConn* socket_;
};

// The rest of an address whose type byte `type` was read already.
net::Awaitable<Result<Addr>> ReadAddrAfterType(HandshakeIo& io, uint8_t type) {
  std::array<uint8_t, MaxAddrLen> buffer;
  buffer[0] = type;
  size_t head = 1;
  if (buffer[0] == AtypDomainName) {
    auto st = co_await io.ReadFull(std::span(buffer).subspan(1, 1));
    if (!st) co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
    head = 2;
  }
  size_t size = AddrSize(buffer[0], head == 2 ? buffer[1] : 0);
  if (size == 0) co_return Fail(SocksError(ErrAddressNotSupported));
  auto st = co_await io.ReadFull(std::span(buffer).subspan(head, size - head));
  if (!st) co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
  co_return Addr(std::span<const uint8_t>(buffer.data(), size));
}

}  // namespace

net::Awaitable<Result<Addr>> ReadAddr(net::Conn& conn) {
  uint8_t type;
  if (auto st = co_await net::ReadFull(conn, std::span(&type, 1)); !st) co_return Fail(st.error());
  HandshakeIo io(conn, nullptr);
  co_return co_await ReadAddrAfterType(io, type);
}

Error SocksError(uint8_t code) {
  // One value per code, so that callers compare them by identity like the other sentinels.
  static const auto& errors = *[] {
    auto* all = new std::vector<Error>();
    all->reserve(256);
    for (int code = 0; code < 256; ++code) {
      all->push_back(Error::Sentinel("SOCKS error: " + std::to_string(code)));
    }
    return all;
  }();
  return errors[code];
}

std::optional<uint8_t> SocksErrorCode(const Error& err) {
  for (int code = 0; code < 256; ++code) {
    if (Is(err, SocksError(static_cast<uint8_t>(code)))) return static_cast<uint8_t>(code);
  }
  return std::nullopt;
}

const Error& ErrAuth() {
  static const Error& e = *new Error(Error::Sentinel("auth failed"));
  return e;
}

namespace {

const Error& ErrVersion() {
  static const Error& e = *new Error(Error::Sentinel("SOCKS version error"));
  return e;
}

const Error& ErrRejected() {
  static const Error& e = *new Error(Error::Sentinel("rejected username/password"));
  return e;
}

const Error& ErrNeedAuth() {
  static const Error& e = *new Error(Error::Sentinel("SOCKS need auth"));
  return e;
}

// Writes the RFC 1929 failure reply (whose own failure changes nothing) and fails.
net::Awaitable<Status> RejectAuth(net::Conn& conn) {
  static constexpr uint8_t kFailure[2] = {1, 1};
  (void)co_await conn.Write(kFailure);
  co_return Fail(ErrAuth());
}

// The RFC 1929 sub-negotiation; gives the user name (also when the password is refused).
net::Awaitable<Status> ServerAuth(net::Conn& conn, const auth::Authenticator& authenticator,
                                  std::string& user) {
  uint8_t head[2];
  if (auto st = co_await net::ReadFull(conn, head); !st) co_return Fail(st.error());
  if (head[1] == 0) co_return co_await RejectAuth(conn);
  user.resize(head[1]);
  if (auto st =
          co_await net::ReadFull(conn, {reinterpret_cast<uint8_t*>(user.data()), user.size()});
      !st) {
    co_return Fail(st.error());
  }
  uint8_t plen = 0;
  if (auto st = co_await net::ReadFull(conn, {&plen, 1}); !st) co_return Fail(st.error());
  if (plen == 0) co_return co_await RejectAuth(conn);
  std::string pass(plen, '\0');
  if (auto st = co_await net::ReadFull(conn, {reinterpret_cast<uint8_t*>(pass.data()), plen});
      !st) {
    co_return Fail(st.error());
  }
  if (!authenticator.Verify(user, pass)) co_return co_await RejectAuth(conn);
  static constexpr uint8_t kSuccess[2] = {1, 0};
  if (auto w = co_await conn.Write(kSuccess); !w) co_return Fail(w.error());
  co_return Status{};
}

}  // namespace

net::Awaitable<ServerHandshakeResult> ServerHandshake(net::Conn& conn,
                                                      const auth::Authenticator* authenticator) {
  ServerHandshakeResult result;
  auto fail = [&result](Error err) -> ServerHandshakeResult {
    result.status = Fail(std::move(err));
    return std::move(result);
  };
  uint8_t head[2];
  if (auto st = co_await net::ReadFull(conn, head); !st) co_return fail(st.error());
  uint8_t methods[255];
  if (auto st = co_await net::ReadFull(conn, std::span(methods, head[1])); !st) {
    co_return fail(st.error());
  }
  // A client that insists on user-name authentication passes with any pair when nothing is
  // configured, rather than being turned away.
  if (authenticator == nullptr && head[1] == 1 && methods[0] == kAuthUserPass) {
    authenticator = &auth::AlwaysValid();
  }
  if (authenticator != nullptr) {
    static constexpr uint8_t kAskAuth[2] = {kVersion, kAuthUserPass};
    if (auto w = co_await conn.Write(kAskAuth); !w) co_return fail(w.error());
    if (auto st = co_await ServerAuth(conn, *authenticator, result.user); !st) {
      co_return fail(st.error());
    }
  } else {
    static constexpr uint8_t kNoAuth[2] = {kVersion, kAuthNone};
    if (auto w = co_await conn.Write(kNoAuth); !w) co_return fail(w.error());
  }

  uint8_t request[3];
  if (auto st = co_await net::ReadFull(conn, request); !st) co_return fail(st.error());
  result.command = request[1];
  auto target = co_await ReadAddr(conn);
  if (!target) co_return fail(target.error());
  result.target = *target;
  if (result.command != CmdConnect && result.command != CmdUDPAssociate) {
    co_return fail(SocksError(ErrCommandNotSupported));
  }
  Addr bound = ParseAddrToSocksAddr(conn.LocalAddr());
  if (bound.empty()) co_return fail(SocksError(ErrAddressNotSupported));
  uint8_t reply[3 + MaxAddrLen] = {kVersion, 0, 0};
  std::memcpy(reply + 3, bound.data(), bound.size());
  if (auto w = co_await conn.Write(std::span(reply, 3 + bound.size())); !w) {
    co_return fail(w.error());
  }
  co_return std::move(result);
}

net::Awaitable<Result<Addr>> ClientHandshake(net::Conn& conn, const Addr& addr, uint8_t command,
                                             const User* user) {
  HandshakeIo io(conn, dynamic_cast<net::TcpConn*>(&conn));
  const uint8_t greeting[3] = {kVersion, 1, user != nullptr ? kAuthUserPass : kAuthNone};
  if (auto w = co_await io.Write(greeting); !w) co_return Fail(w.error());
  uint8_t chosen[2];
  if (auto st = co_await io.Answer(chosen); !st) co_return Fail(st.error());
  if (chosen[0] != kVersion) co_return Fail(ErrVersion());
  if (chosen[1] == kAuthUserPass) {
    if (user == nullptr) co_return Fail(ErrAuth());
    // Each field travels behind one length byte; longer ones are cut there.
    std::string_view name = std::string_view(user->Username).substr(0, 255);
    std::string_view pass = std::string_view(user->Password).substr(0, 255);
    uint8_t request[3 + 255 + 255];
    size_t at = 0;
    request[at++] = 1;
    request[at++] = static_cast<uint8_t>(name.size());
    std::memcpy(request + at, name.data(), name.size());
    at += name.size();
    request[at++] = static_cast<uint8_t>(pass.size());
    std::memcpy(request + at, pass.data(), pass.size());
    at += pass.size();
    if (auto w = co_await io.Write(std::span(request, at)); !w) co_return Fail(w.error());
    uint8_t status[2];
    if (auto st = co_await io.Answer(status); !st) co_return Fail(st.error());
    if (status[1] != 0) co_return Fail(ErrRejected());
  } else if (chosen[1] != kAuthNone) {
    co_return Fail(ErrNeedAuth());
  }

  uint8_t request[3 + MaxAddrLen] = {kVersion, command, 0};
  std::memcpy(request + 3, addr.data(), addr.size());
  if (auto w = co_await io.Write(std::span(request, 3 + addr.size())); !w) {
    co_return Fail(w.error());
  }
  // The reply's head with its address type in one read: each read is a system call on the way
  // to the first byte of the stream.
  uint8_t reply[4];
  if (auto st = co_await io.Answer(reply); !st) co_return Fail(st.error());
  auto bound = co_await ReadAddrAfterType(io, reply[3]);
  if (!bound) co_return Fail(bound.error());
  // A refusal must not pass for an open stream: the caller would relay into a dead end.
  if (reply[1] != 0) co_return Fail(SocksError(reply[1]));
  co_return *bound;
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return Fail(Error::New("address is invalid"));
  std::vector<uint8_t> datagram;
  datagram.reserve(3 + addr.size() + payload.size());
  datagram.insert(datagram.end(), {0, 0, 0});
  datagram.insert(datagram.end(), addr.Bytes().begin(), addr.Bytes().end());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> datagram) {
  if (datagram.size() < 5) return Fail(Error::New("insufficient length of packet"));
  if (datagram[0] != 0 || datagram[1] != 0) {
    return Fail(Error::New("reserved fields should be zero"));
  }
  if (datagram[2] != 0) return Fail(Error::New("discarding fragmented payload"));
  Addr addr = SplitAddr(datagram.subspan(3));
  if (addr.empty()) return Fail(Error::New("failed to read UDP header"));
  return UDPPacket{addr, datagram.subspan(3 + addr.size())};
}

}  // namespace tessik::socks5
