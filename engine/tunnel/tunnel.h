#pragma once
// The connection dispatcher: every inbound connection and UDP packet passes through here. It
// completes the metadata (IP literals, fake IPs, hosts), optionally sniffs the domain, picks
// the policy by mode and rules, dials it with retries, lists the connection in the statistics
// and relays both directions.
//
// The process-wide state (status, mode, tables) is published as one immutable snapshot that
// the setters replace whole; a connection matches against the snapshot it took, so applying a
// configuration never waits for a match in progress (which may be waiting on DNS).
// Thread-safe throughout.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/process/process.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"

namespace tessik::net {
class BufferedConn;
}
namespace tessik::sniffer {
class Dispatcher;
}

namespace tessik::tunnel {

enum class TunnelMode : uint32_t { Global = 0, Rule = 1, Direct = 2 };
// "global", "rule", "direct"; "Unknown" otherwise.
std::string_view String(TunnelMode mode);
// Case-insensitive; else "invalid mode".
Result<TunnelMode> ParseTunnelMode(std::string_view text);

enum class TunnelStatus : uint32_t { Suspend = 0, Inner = 1, Running = 2 };
std::string_view String(TunnelStatus status);

// What the tunnel needs of the sniffer dispatcher.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual bool Enable() const = 0;
  // True when the metadata now carries a sniffed domain.
  virtual Task<bool> TCPSniff(net::BufferedConn& conn, constant::Metadata& metadata) = 0;
  // The sender for a new UDP flow whose first packet this is: `sender` itself, or a sender
  // around it that sniffs as the flow's packets pass.
  virtual constant::PacketSenderPtr UDPSniff(const constant::PacketAdapter& packet,
                                             constant::PacketSenderPtr sender) {
    (void)packet;
    return sender;
  }
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// The sniffer dispatcher of a configuration as the tunnel's sniffer.
SnifferPtr NewDispatcherSniffer(std::shared_ptr<sniffer::Dispatcher> dispatcher);

using ProxyMap = std::map<std::string, constant::ProxyPtr, std::less<>>;
using NamedProxies = std::vector<std::pair<std::string, constant::ProxyPtr>>;
using ProviderMap =
    std::map<std::string, std::shared_ptr<constant::provider::ProxyProvider>, std::less<>>;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleMap = std::map<std::string, RuleList, std::less<>>;
using RuleProviderMap =
    std::map<std::string, std::shared_ptr<constant::provider::RuleProvider>, std::less<>>;

// --- setters (configuration executor, action server) ---
void UpdateProxies(ProxyMap proxies, ProviderMap providers);
void UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders);
void UpdateSniffer(SnifferPtr sniffer);
// Only with an enabled sniffer installed.
void SetSniffing(bool on);
void SetMode(TunnelMode mode);
void SetFindProcessMode(process::FindProcessMode mode);
void OnSuspend();
void OnInnerLoading();
void OnRunning();

// A new configuration replacing a running one: from here until the hold is released (or its
// limit has passed) new streams wait instead of being closed for arriving mid-way, and then go
// by the new configuration. Connections already relaying are not touched either way. Released
// when the last copy of the returned value goes; a newer hold replaces an older one.
class ApplyHold {
 public:
  ApplyHold() = default;
  explicit ApplyHold(std::shared_ptr<void> release) : release_(std::move(release)) {}

 private:
  std::shared_ptr<void> release_;
};
ApplyHold HoldNewConnections(std::chrono::milliseconds limit = std::chrono::seconds(10));
// The streams waiting for a hold now.
size_t HeldStreams();

// --- getters ---
TunnelStatus CurrentStatus();
TunnelMode CurrentMode();
process::FindProcessMode FindProcessMode();
bool IsSniffing();
ProxyMap ProxyTable();
// The configured proxies and, over them, every provider's proxies as they are at the call.
ProxyMap AllProxies();
// AllProxies as one array sorted by name: long lists read it front to back, which a map's
// scattered nodes make slow. Shared, not rebuilt, when the providers add nothing the table
// lacks.
std::shared_ptr<const NamedProxies> SharedAllProxies();
// The proxy of that name in such an array, or null.
constant::ProxyPtr FindNamed(const NamedProxies& proxies, std::string_view name);
ProviderMap ProviderTable();
RuleList Rules();
RuleProviderMap RuleProviders();
// One rule provider of the installed table by name, without copying the table; null if none.
std::shared_ptr<constant::provider::RuleProvider> FindRuleProvider(std::string_view name);

// The choice for one flow: the proxy and the rule that chose it (null when none did).
struct Choice {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};
// Special proxy, then mode, then the rules (with lazy DNS and process look-up).
Task<Result<Choice>> ResolveMetadata(constant::MetadataPtr metadata);

// The connection log lines.
void LogMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule,
                 const constant::Connection& conn);
void LogMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                    const constant::ProxyAdapter& proxy, const Error& err);

// Handles one accepted connection until both directions end; closes it on every way out.
Task<void> HandleTCPConn(std::unique_ptr<net::Conn> conn, constant::MetadataPtr metadata);

// Takes one received UDP packet (see udp.h); never waits.
void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> packet, constant::MetadataPtr metadata);
// The same, but waits while the packet's worker queue is full instead of dropping the packet.
Task<void> HandOffUDPPacket(std::unique_ptr<constant::UDPPacket> packet,
                            constant::MetadataPtr metadata);
// The same on the caller's worker, with no worker queue between (see constant::Tunnel).
Task<void> HandOffUDPPacketHere(std::unique_ptr<constant::UDPPacket> packet,
                                constant::MetadataPtr metadata);

// --- metadata handling shared by the stream and packet paths ---

// Whether the current status lets connections of this inbound type through.
bool IsHandle(constant::Type type);
// Unmaps an IPv4-mapped destination and moves an IP literal from Host to DstIP.
void FixMetadata(constant::Metadata& metadata);
// Restores the name behind a mapped or fake destination IP and applies hosts; fails with
// "fake DNS record <ip> missing" for a fake IP without a record.
Status PreHandleMetadata(constant::Metadata& metadata);
// What PreHandleMetadata would answer for `metadata`, without changing it (per packet of a UDP
// flow, where copying the metadata for the check would cost more than the check).
Status CheckPreHandle(const constant::Metadata& metadata);
// The metadata record with every field named, for log lines.
std::string DumpMetadata(const constant::Metadata& metadata);
// The installed sniffer when sniffing is on and it is enabled; null otherwise.
SnifferPtr ActiveSniffer();

// The tunnel as inbound listeners see it. Installing it also gives the DNS dialer and the
// proxy dialers their view of the tunnel.
constant::Tunnel& Default();

}  // namespace tessik::tunnel
