#pragma once
// The listener manager: every inbound listener the core runs. The global listeners of the
// top-level settings ("port", "socks-port", "redir-port", "tproxy-port", "mixed-port",
// "ss-config", "vmess-config", "tuic-server", "tun") each sit in a process-wide slot and are
// re-created only when what they listen on changed; the port forwards of `tunnels` and the
// configured listeners of `listeners` are patched as whole sets.
//
// Each family of slots has its own lock, held for a whole re-create (the start of the new
// listener included); no operation holds two of them. The re-create operations, StopListener
// and Cleanup report through the log, never through a result. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utils/value.h"
#include "constant/adapters.h"
#include "constant/listener.h"
#include "listener/config/config.h"

namespace tessik::listener {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

void SetAllowLan(bool allow);
bool AllowLan();  // false at start
void SetBindAddress(std::string host);
std::string BindAddress();  // "*" at start

// The listen address of a global listener: "127.0.0.1:<port>" while LAN access is off; with it
// on, ":<port>" for the bind address "*" and "<bind>:<port>" otherwise (an IPv6 bind address
// gets its brackets, whether or not it was written with them).
std::string genAddr(std::string_view bind, int port, bool allowLan);
// True when `address` describes no listener: it does not split into host and port, or its port
// is empty or "0".
bool portIsZero(std::string_view address);

void ReCreateHTTP(int port, TunnelPtr tunnel);
void ReCreateSocks(int port, TunnelPtr tunnel);
void ReCreateMixed(int port, TunnelPtr tunnel);
void ReCreateRedir(int port, TunnelPtr tunnel);
void ReCreateTProxy(int port, TunnelPtr tunnel);
// The global Shadowsocks and VMess servers of the "ss-config" and "vmess-config" texts (URLs
// "scheme://method:password@host:port", "scheme://name:uuid@host:port"): a running server whose
// settings text is unchanged keeps running; a changed one is closed and started anew; an empty
// text closes it silently, one that does not parse is logged. With LAN access off they listen
// on loopback whatever host the text names.
void ReCreateShadowSocks(const std::string& shadowSocksConfig, TunnelPtr tunnel);
void ReCreateVmess(const std::string& vmessConfig, TunnelPtr tunnel);
// The TUIC server comes with an issue of its own: an enabled setting logs its start failure,
// a disabled one does nothing.
void ReCreateTuic(const config::TuicServer& tuicConf, TunnelPtr tunnel);
// The TUN inbound: unchanged settings (after sorting) reload the running one; changed ones
// close it and start anew. A failed start is logged ("Start TUN listening error: %s"), kept
// as disabled in the last settings, and returned, so that the caller can say the TUN is not
// running.
Status ReCreateTun(const config::Tun& tunConf, TunnelPtr tunnel);

// Brings the forwarders of the `tunnels` section in line with `tunnels`: unchanged entries keep
// their sockets, gone ones close, new ones open (failures are logged, the rest go on).
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, TunnelPtr tunnel);

using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;
// Brings the configured listeners in line with `listeners` (by name). A running listener whose
// configuration and listen address are unchanged keeps running; changed and (with `dropOld`)
// vanished ones close before any new one starts.
void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& listeners,
                           TunnelPtr tunnel, bool dropOld);

// Builds one configured listener from an entry of the "listeners" section (opens nothing).
Result<InboundListenerPtr> ParseListener(const utils::Value& mapping);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
};
// {"port":..,"socks-port":..,"redir-port":..,"tproxy-port":..,"mixed-port":..,"ss-config":..,
//  "vmess-config":..}
std::string MarshalPorts(const Ports& ports);

Ports GetPorts();
// The running TUN's settings, else the last ones ReCreateTun kept.
config::Tun GetTunConf();
// The running TUN's address text and device index (tests, diagnostics); empty and 0 when none.
std::string TunAddress();
int TunDeviceIndex();
config::TuicServer GetTuicConf();

// Closes every global listener, the TUN included (not the configured listeners and not the
// port forwards).
void StopListener();
// Closes the TUN listener.
void Cleanup();

}  // namespace tessik::listener
