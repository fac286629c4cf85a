#pragma once
// The interfaces through which the tunnel, the outbound adapters, the groups and the dialers
// meet: proxied connections with their chains, adapters and proxies, dialers, and the UDP
// machinery (packets, write-back targets, flow senders, the NAT table).
//
// Coroutine rules are those of common/net/conn.h: every operation that waits is a `Task`;
// spans and references passed to one must stay valid until the awaited call returns. Metadata
// travels as MetadataPtr where an operation may keep it beyond the call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/utils/ranges.h"
#include "constant/adapter_type.h"
#include "constant/metadata.h"
#include "context/context.h"

namespace tessik::sync {
class Latch;
}  // namespace tessik::sync

namespace tessik::constant {

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// The options of an adapter that the proxy list shows.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string ProviderName;  // empty for adapters of the configuration
  std::string DialerProxy;   // empty when the adapter dials its server directly

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// One latency-test result; a Delay of 0 means the test failed.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;

  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};
// {"time":"<RFC 3339 with nanoseconds, local offset>","delay":<ms>}
void to_json(nlohmann::ordered_json& j, const DelayHistory& h);

// The health of a proxy for one test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};
// {"alive":<bool>,"history":[...]}
void to_json(nlohmann::ordered_json& j, const ProxyState& s);

// "no support": what an adapter answers for an operation it does not offer.
const Error& ErrNotSupport();

// --- proxied connections ---

// The chain part shared by proxied stream and packet connections.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's name to Chains and its provider name to ProviderChains. The adapter
  // that dialled appends itself first; each group that hands the connection on appends itself
  // after.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual const Chain& Chains() const = 0;
  // The provider of each entry of Chains, position by position.
  virtual const Chain& ProviderChains() const = 0;
  // The host or address the outbound connection really reached; the adapter's server host
  // when that cannot be told.
  virtual std::string RemoteDestination() const = 0;
};

// The two chains as a connection wrapper keeps them.
struct ChainState {
  Chain chains;
  Chain providerChains;
  void Append(const ProxyAdapter& adapter);
};

// A proxied stream connection.
class Conn : public net::Conn, public Connection {};

// A proxied packet connection.
class PacketConn : public virtual net::EnhancePacketConn, public Connection {
 public:
  // Prepares the destination of an outgoing packet the way this connection's adapter needs it
  // (most resolve Host when DstIP is unset, failing with "can't resolve ip: <lookup error>").
  virtual Task<Status> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) = 0;
};

// --- adapters and proxies ---

// The operations of every outbound adapter and every group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // The server's address as host and port.
  virtual std::string Addr() const = 0;
  // Releases what the adapter holds beyond single connections.
  virtual Status Close() = 0;
  // A stream to the metadata's destination through this adapter, with the adapter in its chain.
  virtual Task<Result<std::unique_ptr<Conn>>> DialContext(context::ContextPtr ctx,
                                                          MetadataPtr metadata) = 0;
  // True when the adapter carries IP packets and needs an address, not a name; the caller then
  // resolves Host to DstIP and empties Host before dialling. A group answers for its member.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  // A UDP association towards the metadata's destination.
  virtual Task<Result<std::unique_ptr<PacketConn>>> ListenPacketContext(context::ContextPtr ctx,
                                                                        MetadataPtr metadata) = 0;
  // The adapter's entry in the proxy list, as JSON text.
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  // Whether UDP travels over the adapter's TCP stream.
  virtual bool SupportUOT() const { return false; }
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use for this metadata (with `touch`, its providers are
  // marked as used); null for a plain adapter.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// An adapter wrapped with health state; implemented once, for adapters and groups alike. A new
// proxy starts alive with an empty history.
class Proxy : public ProxyAdapter {
 public:
  // The wrapped adapter.
  virtual std::shared_ptr<ProxyAdapter> Adapter() const = 0;
  // The alive flag of that URL's state; the overall flag when the URL was never tested.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // A copy of the overall history, at most 10 entries, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // Test URL to its state; each history at most 10 entries.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The newest delay for the URL; 65535 when not alive for it, never tested with it, or when
  // the newest delay is 0.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Measures the delay of one HTTP request to `url` through this proxy; a status outside
  // `expected` (empty accepts every status) fails the test.
  virtual Task<Result<uint16_t>> URLTest(context::ContextPtr ctx, std::string url,
                                         utils::IntRanges<uint16_t> expected) = 0;
  // Appends MarshalJSON's text made HTML-safe (utils::HTMLSafeJSON) to `out`; on failure
  // nothing is appended. Long lists write their entries this way, into one buffer.
  virtual Status AppendJSON(std::string& out) const;
};

// --- dialing ---

// How adapters reach their servers.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx,
                                                               std::string network,
                                                               std::string address) = 0;
  // `destination` is the IP address and port packets will mostly go to (it may pick the
  // family and interface of the socket).
  virtual Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, std::string network, std::string address,
      net::SocksAddress destination) = 0;
};

// --- UDP machinery ---

// Something replies can be sent through: the client's side of a UDP flow.
class PacketWriteBack {
 public:
  virtual ~PacketWriteBack() = default;
  // Sends `payload` to the client so that it appears to come from `from`.
  virtual Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload,
                                         const net::Addr& from) = 0;
};

// Offered by inbound packets whose replies can go several in one system call.
class PacketBatchWriteBack {
 public:
  virtual ~PacketBatchWriteBack() = default;
  // Sends payloads from the front to the client, each appearing to come from `from`, without
  // waiting; stops at the first one that cannot go now, which WriteBack then sends or reports.
  // The count sent.
  virtual size_t WriteBackBatch(std::span<const std::span<const uint8_t>> payloads,
                                const net::Addr& from) = 0;
};

// One packet received by an inbound. Whoever holds it last calls Drop once done with it.
class UDPPacket : public PacketWriteBack {
 public:
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the packet's buffer; Data() is empty afterwards.
  virtual void Drop() = 0;
  // The client's address the packet came from.
  virtual net::Addr LocalAddr() const = 0;
  // The text of LocalAddr() where the packets of one client share it, made once; none where
  // each packet's is made anew.
  virtual std::shared_ptr<const std::string> SharedKey() const { return nullptr; }
};

// Offered by inbounds that know at which of their addresses a packet arrived.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual net::Addr InAddr() const = 0;
};

// A received packet with its metadata and flow key. Shared: the flow's write-back proxy keeps
// the newest packet as its reply path after the packet was sent on.
class PacketAdapter final : public UDPPacket {
 public:
  PacketAdapter(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata);
  PacketAdapter(const PacketAdapter&) = delete;  // key_ may point into itself
  PacketAdapter& operator=(const PacketAdapter&) = delete;

  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    return packet_->WriteBack(payload, from);
  }
  // The flow key: the text of the client's address and port.
  const std::string& Key() const { return *key_; }
  const MetadataPtr& Metadata() const { return metadata_; }
  // Gives the packet a metadata of its own where other packets share it, before it is changed.
  void OwnMetadata() {
    if (metadata_.use_count() > 1) metadata_ = metadata_->Clone();
  }
  UDPPacket& Packet() const { return *packet_; }

 private:
  std::unique_ptr<UDPPacket> packet_;
  MetadataPtr metadata_;
  std::shared_ptr<const std::string> sharedKey_;
  std::string ownKey_;
  const std::string* key_;  // the shared key, or ownKey_
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

PacketAdapterPtr NewPacketAdapter(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata);

// The reply target of a flow, following the newest packet.
class WriteBackProxy : public PacketWriteBack {
 public:
  virtual void UpdateWriteBack(std::shared_ptr<PacketWriteBack> target) = 0;
};

// The sender of one UDP flow.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers that replies from the rewritten destination appear to come from the destination
  // the client asked for; stored both ways, an existing entry is never replaced.
  virtual void AddMapping(const Metadata& original, const Metadata& rewritten) = 0;
  // Stops the flow and drops every queued packet.
  virtual void Close() = 0;
  // Lets a sniffing sender inspect the flow's first packets; the plain sender does nothing.
  virtual Task<Status> DoSniff(MetadataPtr metadata) = 0;
  // The flow's loop: until closed, takes the next queued packet, points `writeBack` at its reply
  // path, and sends it through `conn`.
  virtual Task<void> Process(std::shared_ptr<PacketConn> conn,
                             std::shared_ptr<WriteBackProxy> writeBack) = 0;
  // The requested destination for a reply source; the address itself without a mapping.
  virtual net::IpAddr RestoreReadFrom(const net::IpAddr& addr) = 0;
  // Queues the packet for Process; never waits: a full queue or a closed flow drops the packet,
  // so one slow flow cannot hold up the inbound.
  virtual Task<void> Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The table of UDP flows.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(std::string_view local, std::string_view remote,
                               std::shared_ptr<net::PacketConn> conn) = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual void DeleteForLocalConn(std::string_view local, std::string_view remote) = 0;
  virtual void DeleteLockForLocalConn(std::string_view local, std::string_view key) = 0;
  virtual std::shared_ptr<net::PacketConn> GetForLocalConn(std::string_view local,
                                                           std::string_view remote) = 0;
  // The sender of `key`, or a new one from `maker` stored under it; exactly one sender is ever
  // made per key, also when several tasks ask at once. `loaded` tells which.
  struct SenderResult {
    PacketSenderPtr sender;
    bool loaded = false;
  };
  virtual SenderResult GetOrCreate(std::string_view key,
                                   const std::function<PacketSenderPtr()>& maker) = 0;
  // The per-key lock of a local connection: the first caller (loaded false) sets the reply
  // socket up and counts the latch down; later callers wait on it.
  struct LockResult {
    std::shared_ptr<sync::Latch> lock;
    bool loaded = false;
  };
  virtual LockResult GetOrCreateLockForLocalConn(std::string_view local, std::string_view key) = 0;
  // Visits the reply sockets of `local` until the visitor returns false.
  virtual void RangeForLocalConn(
      std::string_view local,
      const std::function<bool(std::string_view remote, const std::shared_ptr<net::PacketConn>&)>&
          visit) = 0;
};

// What inbound listeners hand connections and packets to.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Handles an accepted connection until it ends; the tunnel owns and closes it. Listeners
  // spawn it as the connection's task.
  virtual Task<void> HandleTCPConn(std::unique_ptr<net::Conn> conn, MetadataPtr metadata) = 0;
  // Whether DialTCP serves a stream of `metadata` now. Without it (the default) a caller that
  // speaks to a destination itself hands one end of an in-memory pipe to HandleTCPConn.
  virtual bool DialsTCP(const Metadata& metadata) const {
    (void)metadata;
    return false;
  }
  // A stream to the destination of `metadata` for a caller that speaks to it itself (the HTTP
  // proxy's forwarded requests), as HandleTCPConn would have connected a client: what the
  // caller writes reaches the destination the tunnel chose, counted and listed as one of the
  // tunnel's connections until closed. Fails when no connection comes of it; the default
  // fails with ErrNotSupport().
  virtual Task<Result<std::unique_ptr<net::Conn>>> DialTCP(MetadataPtr metadata);
  // Takes one received packet; the tunnel owns it and drops it when done. Never waits.
  virtual void HandleUDPPacket(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata) = 0;
  // Takes one received packet as HandleUDPPacket does, but while the tunnel is behind it waits
  // for room instead of dropping the packet: a listener's read loop awaits it, so further
  // datagrams stay in the socket's buffer (where the kernel drops what overflows) instead of
  // being read and built only to be thrown away. The default hands over at once.
  virtual Task<void> HandOffUDPPacket(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata) {
    HandleUDPPacket(std::move(packet), std::move(metadata));
    co_return;
  }
  // Takes one received packet on the caller's worker, where a new flow of it then runs too: for
  // a read loop whose socket gets every datagram of each of its clients while other sockets on
  // the same port, read on other workers, get the other clients. A flow's packets then keep
  // their order with no hand-off between workers. The default is HandOffUDPPacket.
  virtual Task<void> HandOffUDPPacketHere(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata) {
    return HandOffUDPPacket(std::move(packet), std::move(metadata));
  }
  virtual constant::NatTable& NatTable() = 0;
};

}  // namespace tessik::constant
