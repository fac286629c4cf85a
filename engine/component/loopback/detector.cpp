#include "component/loopback/detector.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdlib>
#include <string_view>

#include "common/callback/callback.h"
#include "common/pool/drained_table.h"
#include "component/iface/iface.h"

namespace tessik::loopback {

const Error& ErrReject() {
  static const Error& e = *new Error(Error::Sentinel("reject loopback connection"));
  return e;
}

bool Disabled() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    if (v == nullptr) return false;
    std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
  }();
  return disabled;
}

namespace {

Error Rejected(const constant::Metadata& metadata) {
  return Error::WithCause("reject loopback connection to: " + metadata.RemoteAddress(),
                          ErrReject());
}

}  // namespace

struct Detector::ConnShard {
  std::mutex mu;  // guards `remotes`; taken by NewConn, its close callback and CheckConn
  // Mostly one remote end per local endpoint: kept in the entry itself, and the entries in the
  // table itself, so that recording a dial allocates nothing once the table has grown.
  boost::unordered_flat_map<Endpoint, boost::container::small_vector<Remote, 1>, EndpointHash>
      remotes;
};

Detector::Detector() : conns_(std::make_unique<ConnShard[]>(kShards)) {}
Detector::~Detector() = default;

Detector::ConnShard& Detector::ShardOf(const Endpoint& e) const {
  return conns_[EndpointHash{}(e) % kShards];
}

namespace {

template <typename Shard, typename Key>
void Forget(Shard& shard, const Key& key) {
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(key);
  if (it != shard.counts.end() && --it->second == 0) shard.counts.erase(it);
}

}  // namespace

std::unique_ptr<constant::Conn> Detector::NewConn(std::unique_ptr<constant::Conn> conn) {
  net::Addr local = conn->LocalAddr();
  if (!local.IsIp() || !local.Ip().IsValid()) return conn;
  Endpoint key{local.Ip().Unmap(), local.Port()};
  Endpoint remote;
  if (net::Addr r = conn->RemoteAddr(); r.IsIp() && r.Ip().IsValid()) {
    remote = {r.Ip().Unmap(), r.Port()};
  }
  {
    auto& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto& remotes = shard.remotes[key];
    auto it = std::find_if(remotes.begin(), remotes.end(),
                           [&](const Remote& r) { return r.remote == remote; });
    if (it == remotes.end()) it = remotes.insert(remotes.end(), Remote{remote, 0});
    ++it->count;
  }
  std::weak_ptr<Detector> self = weak_from_this();
  return callback::NewCloseCallbackConn(std::move(conn), [self, key, remote] {
    auto d = self.lock();
    if (!d) return;
    auto& shard = d->ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto found = shard.remotes.find(key);
    if (found == shard.remotes.end()) return;
    auto& remotes = found->second;
    auto it = std::find_if(remotes.begin(), remotes.end(),
                           [&](const Remote& r) { return r.remote == remote; });
    if (it == remotes.end() || --it->count != 0) return;
    remotes.erase(it);
    if (!remotes.empty()) return;
    shard.remotes.erase(found);
    pool::ShrinkDrained(shard.remotes);
  });
}

std::unique_ptr<constant::PacketConn> Detector::NewPacketConn(
    std::unique_ptr<constant::PacketConn> conn) {
  net::Addr local = conn->LocalAddr();
  if (!local.IsIp() || !local.Ip().IsValid()) return conn;
  uint16_t port = local.Port();
  {
    auto& shard = ShardOf(port);
    std::lock_guard lock(shard.mu);
    ++shard.counts[port];
  }
  std::weak_ptr<Detector> self = weak_from_this();
  return callback::NewCloseCallbackPacketConn(std::move(conn), [self, port] {
    if (auto d = self.lock()) Forget(d->ShardOf(port), port);
  });
}

Status Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP.IsValid()) return {};
  Endpoint key{metadata.SrcIP.Unmap(), metadata.SrcPort};
  // Where the inbound connection arrived, as far as its listener knows: its local address;
  // for a captured connection (redirect, transparent proxy, TUN) also the destination its
  // packets carried. A proxy client's destination is only what it asks for: an unrelated
  // client may well ask for where the engine's own connection went.
  std::array<Endpoint, 3> arrivals;
  size_t known = 0;
  if (metadata.InIP.IsValid()) arrivals[known++] = {metadata.InIP.Unmap(), metadata.InPort};
  if (metadata.RawDstAddr.IsIp() && metadata.RawDstAddr.Ip().IsValid()) {
    arrivals[known++] = {metadata.RawDstAddr.Ip().Unmap(), metadata.RawDstAddr.Port()};
  }
  bool captured = metadata.Type == constant::Type::REDIR ||
                  metadata.Type == constant::Type::TPROXY || metadata.Type == constant::Type::TUN;
  if (captured && metadata.DstIP.IsValid()) {
    arrivals[known++] = {metadata.DstIP.Unmap(), metadata.DstPort};
  }
  auto& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto found = shard.remotes.find(key);
  if (found == shard.remotes.end()) return {};
  for (const auto& r : found->second) {
    if (known == 0 || !r.remote.ip.IsValid()) return Fail(Rejected(metadata));
    for (size_t i = 0; i < known; ++i) {
      if (arrivals[i] == r.remote) return Fail(Rejected(metadata));
    }
  }
  return {};
}

Status Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP.IsValid()) return {};
  net::IpAddr src = metadata.SrcIP.Unmap();
  bool local = src.IsLoopback();
  if (!local) {
    auto isLocal = iface::IsLocalIp(src);
    if (!isLocal) return Fail(isLocal.error());
    local = *isLocal;
  }
  if (!local) return {};
  auto& shard = ShardOf(metadata.SrcPort);
  std::lock_guard lock(shard.mu);
  if (shard.counts.contains(metadata.SrcPort)) return Fail(Rejected(metadata));
  return {};
}

DetectorPtr NewDetector() {
  if (Disabled()) return nullptr;
  return std::make_shared<Detector>();
}

std::unique_ptr<constant::Conn> NewConn(const DetectorPtr& d,
                                        std::unique_ptr<constant::Conn> conn) {
  return d ? d->NewConn(std::move(conn)) : std::move(conn);
}
std::unique_ptr<constant::PacketConn> NewPacketConn(const DetectorPtr& d,
                                                    std::unique_ptr<constant::PacketConn> conn) {
  return d ? d->NewPacketConn(std::move(conn)) : std::move(conn);
}
Status CheckConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckConn(metadata) : Status{};
}
Status CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckPacketConn(metadata) : Status{};
}

}  // namespace tessik::loopback
