#pragma once
// How the HTTP proxy reaches targets for one client connection: streams through the tunnel
// (the tunnel's outbound, or one end of an in-memory pipe; TLS on top for https URLs), kept
// idle between requests of the same user and taken again for the next request to the same
// scheme, host and port.

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "common/net/stream_wrappers.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "listener/http/request.h"

namespace tessik::listener::http {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// One stream to a target.
struct Upstream {
  std::unique_ptr<net::Conn> conn;  // buffered
  net::BufferedConn* buffered = nullptr;
  std::string key;  // scheme and host:port
  bool reused = false;
};

// Not shared between connections; used on the client connection's worker only.
class Forwarder {
 public:
  Forwarder(TunnelPtr tunnel, net::Addr clientRemote, net::Addr clientLocal);
  ~Forwarder();

  // A stream through the tunnel to `hostport` (TLS on top for "https"), carrying the
  // listener's `additions` and then the current request's `user` as the inbound user; an idle
  // one of the same key when there is one.
  Task<Result<std::unique_ptr<Upstream>>> Take(const std::string& scheme,
                                               const std::string& hostport,
                                               const tessik::inbound::Additions& additions,
                                               const std::string& user);
  // Keeps a stream whose exchange ended cleanly for the next request (at most 100 kept).
  void Put(std::unique_ptr<Upstream> upstream);
  // Closes every kept stream: another user's requests never reuse them.
  void CloseIdle();

  // A stream through the tunnel to `target` (a SOCKS5 address), described with the client
  // connection's addresses: the tunnel's own outbound when it dials for callers, else one end
  // of a new in-memory pipe whose other end the tunnel serves as a connection.
  Task<Result<std::unique_ptr<net::Conn>>> Dial(std::span<const uint8_t> target,
                                                const tessik::inbound::Additions& additions,
                                                const std::string& user);

 private:
  TunnelPtr tunnel_;
  net::Addr clientRemote_;
  net::Addr clientLocal_;
  std::vector<std::unique_ptr<Upstream>> idle_;
};

// Writes `req` (origin form, HTTP/1.1) and its body, read from the client, to `upstream`. A
// chunked body goes on chunked.
Task<Status> WriteRequest(net::Conn& upstream, Request& req,
                          std::unique_ptr<httpclient::Reader> body);

}  // namespace tessik::listener::http
