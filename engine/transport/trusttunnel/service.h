#pragma once
// The trust tunnel's service side: CONNECT requests over HTTP/2 (with prior knowledge, over TLS
// or in the clear) or over HTTP/3 (QUIC) checked against a user table and answered, each accepted
// tunnel handed on as a stream connection (a TCP destination) or a packet connection ("_udp2"). A
// tunnel lives for as long as its handler call; the 200 goes out before the handler sees the
// tunnel.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/httpserver/server.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/quic/quic.h"

namespace tessik::trusttunnel {

// The QUIC settings a listener of the service listens with (ALPN "h3" goes in its TLS
// settings): idle 74 seconds, 2^60 streams, 0-RTT taken.
quic::Config QuicServerConfig();

// The congestion control put on every accepted QUIC connection.
struct QuicCongestion {
  std::string name;
  int cwnd = 0;
  std::string profile;
};

struct Metadata {
  std::string user;  // who the credentials named
  net::SocksAddress source;
  net::SocksAddress destination;  // an IPv4-mapped address as IPv4
};

using StreamHandler = std::function<Task<void>(std::unique_ptr<net::Conn>, Metadata)>;
using PacketHandler = std::function<Task<void>(std::unique_ptr<net::PacketConn>, Metadata)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(StreamHandler stream, PacketHandler packet);

  // Replaces the user table (user name to password); before serving starts.
  void UpdateUsers(std::map<std::string, std::string> users);
  // Answers one request: 407 for missing or wrong credentials, then 405 for a method other
  // than CONNECT, 501 for "_icmp" (no ICMP relay here), 200 for the rest.
  Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Serves one accepted connection (TLS already done, or none) until it ends; HTTP/2 with an
  // idle time-out of 30 seconds.
  Task<void> ServeConn(std::unique_ptr<net::Conn> conn);
  // Serves HTTP/3 on every connection `listener` accepts until accepting fails (the listener
  // closed); runs on the listener's worker and keeps `service` alive meanwhile (the task starts
  // later than the call, when a caller may hold the service no more).
  static Task<void> ServeQuic(std::shared_ptr<Service> service,
                              std::shared_ptr<quic::Listener> listener, QuicCongestion congestion);

 private:
  bool Verify(const httpserver::Request& r, std::string& user) const;

  StreamHandler stream_;
  PacketHandler packet_;
  std::map<std::string, std::string> users_;
};

}  // namespace tessik::trusttunnel
