#pragma once
// The TUN inbound: the device, its stack and its handler, started by `New` and released by
// `Close`. With "auto-route" or "auto-detect-interface" it also watches the network; with
// "auto-detect-interface" it names the interface the engine's own dials leave by (never the
// TUN), for as long as no other TUN holds that role. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "listener/config/config.h"
#include "listener/sing_tun/device.h"
#include "listener/sing_tun/handler.h"
#include "listener/sing_tun/stack.h"

namespace tessik::listener::sing_tun {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

inline constexpr std::string_view kDefaultDeviceName = "tessik";

// Names the interface outbound sockets are bound to: the interface whose network holds the
// destination, else the default route's; never the TUN itself.
class cDialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  explicit cDialerInterfaceFinder(std::string tunName) : tunName_(std::move(tunName)) {}
  std::string FindInterfaceName(const net::IpAddr& address) override;
  std::string DefaultInterfaceName(const net::IpAddr& address);

 private:
  std::string tunName_;
};

class Listener {
 public:
  static Result<std::unique_ptr<Listener>> New(TunnelPtr tunnel,
                                               tessik::inbound::Additions additions,
                                               config::Tun options);
  ~Listener();
  // Releases everything; the last failure is returned.
  Status Close();
  // Takes back the dialer's interface finder when no other TUN holds it.
  void OnReload();
  const std::string& Address() const { return addrStr_; }
  const config::Tun& Config() const { return options_; }
  int DeviceIndex() const { return tunIf_ ? tunIf_->Index() : 0; }
  size_t NatEntries() const { return tunStack_ ? tunStack_->NatEntries() : 0; }

 private:
  Listener() = default;

  bool closed_ = false;
  config::Tun options_;
  ListenerHandlerPtr handler_;
  std::string tunName_;
  std::string addrStr_;
  std::unique_ptr<Device> tunIf_;
  std::unique_ptr<Stack> tunStack_;
  std::unique_ptr<NetworkMonitor> monitor_;
  std::shared_ptr<dialer::InterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
  bool linkDns_ = false;                // the link's DNS was given to systemd-resolved
  int32_t autoRedirectOutputMark_ = 0;  // the dialer's mark this listener set, if any
};

// Appends the ranges of `texts` ("start:end", each bound a number in base 10, or 16, 8 and 2
// with the usual prefixes) to `ranges`. Errors: "missing ':' in range: ", "missing range
// start: ", "missing range end: " with the text; "parse range start", "parse range end" with
// the cause.
template <typename T>
struct Range {
  T start;
  T end;
  friend bool operator==(const Range&, const Range&) = default;
};
Result<std::vector<Range<uint16_t>>> parseRange(std::vector<Range<uint16_t>> ranges,
                                                const std::vector<std::string>& texts);
Result<std::vector<Range<uint32_t>>> parseRange(std::vector<Range<uint32_t>> ranges,
                                                const std::vector<std::string>& texts);

// One "dns-hijack" entry: the part after "://", the first "any" read as 0.0.0.0.
Result<AddrPort> ParseDnsHijack(std::string_view entry);

// "%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s"
std::string AddressText(const std::string& name, const config::Tun& options, uint32_t mtu);

}  // namespace tessik::listener::sing_tun
