#pragma once
// End-to-end set-up of the outbound adapters' tests: the tunnel holds the built-in proxies
// and the proxies under test, sends everything (MATCH) to one of them, and the engine's own SOCKS
// listener takes the clients' connections. Process-wide while alive; the connections it carried
// end with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/utils/value.h"
#include "constant/adapters.h"
#include "testing/run_bounded.h"
#include "testing/listener_front.h"
#include "testing/tunnel_front.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

class AdapterRoute {
 public:
  // MATCH goes to `target`, which the table then holds beside the built-in proxies and `others`.
  explicit AdapterRoute(constant::ProxyPtr target, std::vector<constant::ProxyPtr> others = {});
  ~AdapterRoute();
  AdapterRoute(const AdapterRoute&) = delete;
  AdapterRoute& operator=(const AdapterRoute&) = delete;

  uint16_t SocksPort() const { return socks_->Port(); }
  // `curl -s --socks5-hostname <front> args...`, killed after `limit`.
  Ran Curl(const std::vector<std::string>& args,
           std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // A UDP forwarder front to host:port (dig and other datagram clients go through it).
  std::unique_ptr<ListenerFront> UdpFront(const std::string& host, uint16_t port) const;

 private:
  std::unique_ptr<ListenerFront> socks_;
};

// The proxy of a proxy map; a failure to parse fails the test and gives null.
constant::ProxyPtr MustParse(const utils::Value& map);
// A destination: an IP literal as DstIP, anything else as the host name.
constant::MetadataPtr Destination(std::string host, uint16_t port,
                                  constant::NetWork network = constant::NetWork::TCP);
// A dial or a UDP association straight through `proxy`, bounded by 30 s so a silent peer fails
// the test instead of hanging it: the error text, or "" when it succeeded (the connection is
// then closed again).
std::string DialError(const constant::ProxyPtr& proxy, constant::MetadataPtr m);
std::string ListenError(const constant::ProxyPtr& proxy, constant::MetadataPtr m);

}  // namespace tessik::testing
