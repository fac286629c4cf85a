#pragma once
// Breaks the loop that forms when the engine's own direct connections are captured again by
// its inbound side (a TUN device, a system proxy pointing at the engine): the direct adapters
// record the local endpoint of every outbound socket they open and refuse to dial for an
// inbound connection that comes from one of them.
// Thread-safe: both sets are concurrent; dials, closes and checks run from any worker.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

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
  // Records the connection's local endpoint until it is closed.
  std::unique_ptr<constant::Conn> NewConn(std::unique_ptr<constant::Conn> conn);
  std::unique_ptr<constant::PacketConn> NewPacketConn(std::unique_ptr<constant::PacketConn> conn);
  // Fails with "reject loopback connection to: <destination>" for a source that is one of
  // this detector's own open connections.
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
  // Every dial, close and check of every worker passes here, so the sets are split by key,
  // each part with its own lock. Counts, not flags: Linux gives one local endpoint to several
  // connections when their destinations differ, and closing one must not forget the others.
  static constexpr size_t kShards = 16;
  struct ConnShard {
    std::mutex mu;
    std::unordered_map<Endpoint, uint32_t, EndpointHash> counts;
  };
  struct PortShard {
    std::mutex mu;
    std::unordered_map<uint16_t, uint32_t> counts;
  };
  ConnShard& ShardOf(const Endpoint& e) const {
    return conns_[EndpointHash{}(e) % kShards];
  }
  PortShard& ShardOf(uint16_t port) const { return packetPorts_[port % kShards]; }

  mutable std::array<ConnShard, kShards> conns_;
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
