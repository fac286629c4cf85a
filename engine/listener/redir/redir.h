#pragma once
// The redirect inbound: connections that the system's packet filter redirected to this port
// (nftables "redirect", iptables REDIRECT) reach the tunnel with the destination they were
// first addressed to, read back from connection tracking (SO_ORIGINAL_DST).

#include <memory>
#include <string>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "listener/stream/server.h"

namespace tessik::listener::redir {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

class Listener {
 public:
  // A plain TCP listener on `address` (without the inbound Fast Open and multipath switches).
  // Without additions: in-name "DEFAULT-REDIR". A connection whose original destination cannot
  // be read is closed.
  static Result<std::unique_ptr<Listener>> New(const std::string& address, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions = {});
  const std::string& RawAddress() const { return rawAddress_; }
  std::string Address() const { return acceptor_->Address(); }
  Status Close() { return acceptor_->Close(); }

 private:
  std::unique_ptr<stream::Acceptor> acceptor_;
  std::string rawAddress_;
};

// The destination a redirected connection was first addressed to.
Result<net::Addr> OriginalDst(net::Conn& conn);

}  // namespace tessik::listener::redir
