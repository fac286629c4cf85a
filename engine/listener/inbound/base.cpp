#include "listener/inbound/base.h"

#include "common/net/host_port.h"
#include "listener/inbound/kind.h"

namespace tessik::listener::inbound {

auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<tessik::auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(tessik::auth::NewAuthenticator(list));
}

config::AuthServer TLSKeys::Server(std::string listen, auth::AuthStorePtr store) const {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.AuthStore = std::move(store);
  s.Certificate = Certificate;
  s.PrivateKey = PrivateKey;
  s.ClientAuthType = ClientAuthType;
  s.ClientAuthCert = ClientAuthCert;
  s.EchKey = EchKey;
  if (RealityConfig) s.RealityConfig = *RealityConfig;
  return s;
}

Result<Base> Base::New(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = net::IpAddr::Parse(option.Listen);
  if (!ip) return Fail(Errorf("ParseAddr(\"{}\"): unable to parse IP", option.Listen));
  auto ports = utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports) return Fail(ports.error());
  Base base;
  base.name_ = option.NameStr;
  base.specialRules_ = option.SpecialRules;
  base.specialProxy_ = option.SpecialProxy;
  base.listenAddr_ = *ip;
  base.ports_ = ports->Ranges();
  return base;
}

std::vector<std::string> Base::Addresses(bool allowLan) const {
  std::string host = listenAddr_.String();
  std::vector<std::string> out;
  if (ports_.empty()) {
    out.push_back(LanGuard(net::JoinHostPort(host, "0"), allowLan));
    return out;
  }
  utils::IntRanges<uint16_t>(ports_).Range([&](uint16_t port) {
    out.push_back(LanGuard(net::JoinHostPort(host, port), allowLan));
    return true;
  });
  return out;
}

std::string Base::RawAddress(bool allowLan) const {
  return JoinAddresses(Addresses(allowLan));
}

tessik::inbound::Additions Base::Additions() const {
  return {tessik::inbound::WithInName(name_), tessik::inbound::WithSpecialRules(specialRules_),
          tessik::inbound::WithSpecialProxy(specialProxy_)};
}

std::string LanGuard(std::string_view address, bool allowLan) {
  if (allowLan) return std::string(address);
  auto hp = net::SplitHostPort(address);
  if (!hp) return std::string(address);
  if (hp->host == "localhost") return std::string(address);
  auto ip = net::IpAddr::Parse(hp->host);
  if (ip && ip->Unmap().IsLoopback()) return std::string(address);
  bool v6 = ip && ip->Is6() && !ip->Is4In6();
  return net::JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->port);
}

}  // namespace tessik::listener::inbound

namespace tessik::listener::inbound {

std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const auto& address : addresses) {
    if (!joined.empty()) joined += ',';
    joined += address;
  }
  return joined;
}

}  // namespace tessik::listener::inbound
