#include "listener/inbound/tun_kind.h"

#include "log/log.h"

namespace tessik::listener::inbound {

Status Tun::Listen(TunnelPtr tunnel) {
  auto l = sing_tun::Listener::New(std::move(tunnel), base_.Additions(), tun_);
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("Tun[{}] proxy listening at: {}", Name(), Address());
  return {};
}

Status Tun::Close() {
  if (!l_) return {};
  auto st = l_->Close();
  l_.reset();
  return st;
}

Result<std::shared_ptr<Tun>> NewTun(TunOption option) {
  config::Tun tun;
  static_cast<config::TunSection&>(tun) = option.Tun;
  tun.Inet4Address = option.Inet4Address;
  tun.Enable = true;
  auto kind = MakeKind<Tun>(std::move(option), false);
  if (!kind) return Fail(kind.error());
  (*kind)->tun_ = std::move(tun);
  return kind;
}

}  // namespace tessik::listener::inbound
