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

std::unique_ptr<constant::Conn> Detector::NewConn(std::unique_ptr<constant::Conn> conn) {
  net::Addr local = conn->LocalAddr();
  if (!local.IsIp() || !local.Ip().IsValid()) return conn;
  auto key = std::make_pair(local.Ip().Unmap(), local.Port());
  {
    std::lock_guard lock(mu_);
    conns_.insert(key);
  }
  std::weak_ptr<Detector> self = weak_from_this();
  return callback::NewCloseCallbackConn(std::move(conn), [self, key] {
    if (auto d = self.lock()) {
      std::lock_guard lock(d->mu_);
      d->conns_.erase(key);
    }
  });
}

std::unique_ptr<constant::PacketConn> Detector::NewPacketConn(
    std::unique_ptr<constant::PacketConn> conn) {
  net::Addr local = conn->LocalAddr();
  if (!local.IsIp() || !local.Ip().IsValid()) return conn;
  uint16_t port = local.Port();
  {
    std::lock_guard lock(mu_);
    packetPorts_.insert(port);
  }
  std::weak_ptr<Detector> self = weak_from_this();
  return callback::NewCloseCallbackPacketConn(std::move(conn), [self, port] {
    if (auto d = self.lock()) {
      std::lock_guard lock(d->mu_);
      if (auto it = d->packetPorts_.find(port); it != d->packetPorts_.end()) {
        d->packetPorts_.erase(it);
      }
    }
  });
}

Status Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP.IsValid()) return {};
  std::lock_guard lock(mu_);
  if (conns_.contains({metadata.SrcIP.Unmap(), metadata.SrcPort})) return Fail(Rejected(metadata));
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
  std::lock_guard lock(mu_);
  if (packetPorts_.contains(metadata.SrcPort)) return Fail(Rejected(metadata));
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
