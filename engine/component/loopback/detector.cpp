#include "component/loopback/detector.h"

#include <cstdlib>
#include <string_view>

#include "common/callback/callback.h"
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
  {
    auto& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    ++shard.counts[key];
  }
  std::weak_ptr<Detector> self = weak_from_this();
  return callback::NewCloseCallbackConn(std::move(conn), [self, key] {
    if (auto d = self.lock()) Forget(d->ShardOf(key), key);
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
  auto& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  if (shard.counts.contains(key)) return Fail(Rejected(metadata));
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
