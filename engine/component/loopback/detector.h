#pragma once
// Breaks the loop that forms when the engine's own direct connections are captured again by
// its inbound side (a TUN device, a system proxy pointing at the engine): the direct adapters
// record both endpoints of every outbound socket they open and refuse to dial for an inbound
// connection that is the other end of one of them.
//
// The source endpoint alone does not identify such a connection: Linux gives one local port
// to several connections whose destinations differ, so an unrelated local client may come
// from an endpoint the engine also dials from. A looped connection also arrives at the
// address the engine dialled (the listener's own address, or the destination a redirect or a
// TUN device keeps), so that is compared too whenever the inbound side knows it.
// Thread-safe: both sets are concurrent; dials, closes and checks run from any worker.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace tessik::loopback {

// "reject loopback connection"
const Error& ErrReject();

// Read once from DISABLE_LOOPBACK_DETECTOR.
bool Disabled();

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  Detector();
  ~Detector();
  // Records the connection's local endpoint until it is closed.
  std::unique_ptr<constant::Conn> NewConn(std::unique_ptr<constant::Conn> conn);
  std::unique_ptr<constant::PacketConn> NewPacketConn(std::unique_ptr<constant::PacketConn> conn);
  // Fails with "reject loopback connection to: <destination>" for a source that is the local
  // end of one of this detector's open connections whose remote end is where the inbound
  // connection arrived (its inbound address; for a redirected, transparent or TUN connection
  // also its destination); the source alone decides when the metadata knows neither or the
  // recorded remote end is no IP endpoint.
  Status CheckConn(const constant::Metadata& metadata) const;
  Status CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  struct Endpoint {
    net::IpAddr ip;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
  };
  struct EndpointHash {
    size_t operator()(const Endpoint& e) const noexcept {
      return net::IpAddrHash{}(e.ip) * 31 + e.port;
    }
  };
  // One remote end of the connections open from a local endpoint; counted, since two
  // connections may share both ends over time (one closing while the next is dialled).
  struct Remote {
    Endpoint remote;  // no IP: unknown, matches any arrival address
    uint32_t count = 0;
  };
  // Every dial, close and check of every worker passes here, so the sets are split by key,
  // each part with its own lock.
  static constexpr size_t kShards = 16;
  struct ConnShard;
  struct PortShard {
    std::mutex mu;
    std::unordered_map<uint16_t, uint32_t> counts;
  };
  ConnShard& ShardOf(const Endpoint& e) const;
  PortShard& ShardOf(uint16_t port) const { return packetPorts_[port % kShards]; }

  std::unique_ptr<ConnShard[]> conns_;
  mutable std::array<PortShard, kShards> packetPorts_;
};
using DetectorPtr = std::shared_ptr<Detector>;

// None while the detector is disabled by the environment.
DetectorPtr NewDetector();

// The checks and wrappers with a possibly absent detector (then they do nothing).
std::unique_ptr<constant::Conn> NewConn(const DetectorPtr& d, std::unique_ptr<constant::Conn> conn);
std::unique_ptr<constant::PacketConn> NewPacketConn(const DetectorPtr& d,
                                                    std::unique_ptr<constant::PacketConn> conn);
Status CheckConn(const DetectorPtr& d, const constant::Metadata& metadata);
Status CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata);

}  // namespace tessik::loopback
