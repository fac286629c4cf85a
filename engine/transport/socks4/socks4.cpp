#include "transport/socks4/socks4.h"

#include <cstring>

#include "common/net/host_port.h"
#include "common/net/io.h"
#include "component/auth/auth.h"

namespace tessik::socks4 {

namespace {

constexpr uint8_t kVersion = 4;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejectedIdentd = 93;

// SOCKS4a marks a request that names its host by a DSTIP of 0.0.0.x with x not 0.
bool IsReservedIP(const uint8_t ip[4]) {
  return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
}

// Bytes up to a zero byte (consumed, not returned), one read each so that nothing behind the
// request is taken from the stream. A field longer than MaxFieldLen fails with `tooLong`.
net::Awaitable<Result<std::string>> ReadUntilNull(net::Conn& conn, const Error& tooLong) {
  std::string out;
  for (;;) {
    uint8_t b = 0;
    if (auto st = co_await net::ReadFull(conn, {&b, 1}); !st) co_return Fail(st.error());
    if (b == 0) co_return out;
    if (out.size() == MaxFieldLen) co_return Fail(tooLong);
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

const Error& ErrVersionMismatched() {
  static const Error& e = *new Error(Error::Sentinel("version code mismatched"));
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error& e = *new Error(Error::Sentinel("command not supported"));
  return e;
}
const Error& ErrRequestIdentdMismatched() {
  static const Error& e = *new Error(Error::Sentinel(
      "request rejected because the client program and identd report different user-ids"));
  return e;
}
const Error& ErrUserIdTooLong() {
  static const Error& e = *new Error(Error::Sentinel("user id too long"));
  return e;
}
const Error& ErrHostTooLong() {
  static const Error& e = *new Error(Error::Sentinel("host name too long"));
  return e;
}

net::Awaitable<ServerHandshakeResult> ServerHandshake(net::Conn& conn,
                                                      const auth::Authenticator* authenticator) {
  ServerHandshakeResult result;
  auto fail = [&result](Error err) -> ServerHandshakeResult {
    result.status = Fail(std::move(err));
    return std::move(result);
  };
  uint8_t request[8];
  if (auto st = co_await net::ReadFull(conn, request); !st) co_return fail(st.error());
  if (request[0] != kVersion) co_return fail(ErrVersionMismatched());
  result.command = request[1];
  if (request[1] != CmdConnect) co_return fail(ErrCommandNotSupported());

  auto user = co_await ReadUntilNull(conn, ErrUserIdTooLong());
  if (!user) co_return fail(user.error());
  result.user = std::move(*user);
  std::string host;
  if (IsReservedIP(request + 4)) {
    auto name = co_await ReadUntilNull(conn, ErrHostTooLong());
    if (!name) co_return fail(name.error());
    host = std::move(*name);
  }
  uint16_t port = static_cast<uint16_t>(request[2] << 8 | request[3]);
  if (host.empty()) {
    host = net::IpAddr::V4(request[4], request[5], request[6], request[7]).String();
  }
  result.addr = net::JoinHostPort(host, port);

  bool granted = authenticator == nullptr || authenticator->Verify(result.user, "");
  uint8_t reply[8] = {0, granted ? kGranted : kRejectedIdentd};
  std::memcpy(reply + 2, request + 2, 6);
  auto written = co_await conn.Write(reply);
  if (!granted) co_return fail(ErrRequestIdentdMismatched());
  if (!written) co_return fail(written.error());
  co_return std::move(result);
}

}  // namespace tessik::socks4
