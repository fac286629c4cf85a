#include "listener/inbound/base.h"

#include <nlohmann/json.hpp>

#include "common/net/host_port.h"
#include "listener/inbound/kind.h"

namespace tessik::listener::inbound {

namespace {

void EncodeReality(nlohmann::ordered_json& j, const config::RealityConfig& r) {
  auto limit = [](const config::RealityLimitFallback& l) {
    nlohmann::ordered_json o;
    o["AfterBytes"] = l.AfterBytes;
    o["BytesPerSec"] = l.BytesPerSec;
    o["BurstBytesPerSec"] = l.BurstBytesPerSec;
    return o;
  };
  j["Dest"] = r.Dest;
  j["PrivateKey"] = r.PrivateKey;
  j["ShortID"] = r.ShortID;
  j["ServerNames"] = r.ServerNames;
  j["MaxTimeDifference"] = r.MaxTimeDifference;
  j["Proxy"] = r.Proxy;
  j["LimitFallbackUpload"] = limit(r.LimitFallbackUpload);
  j["LimitFallbackDownload"] = limit(r.LimitFallbackDownload);
}

}  // namespace

void BaseOption::Encode(nlohmann::ordered_json& j) const {
  j["NameStr"] = NameStr;
  j["Listen"] = Listen;
  j["Port"] = Port;
  j["SpecialRules"] = SpecialRules;
  j["SpecialProxy"] = SpecialProxy;
}

std::string BaseOption::EncodeText() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Encode(j);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool BaseOption::Equal(const constant::InboundConfig& other) const {
  const auto* o = dynamic_cast<const BaseOption*>(&other);
  return o != nullptr && typeid(*this) == typeid(*o) && EncodeText() == o->EncodeText();
}

auth::AuthStorePtr AuthUsers::GetAuthStore() const {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  return auth::NewAuthStore(tessik::auth::NewAuthenticator(*users));
}

void AuthUsers::Encode(nlohmann::ordered_json& j, const char* key) const {
  if (!users) {
    j[key] = nullptr;
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& u : *users) list.push_back({{"Username", u.User}, {"Password", u.Pass}});
  j[key] = std::move(list);
}

void TLSKeys::Encode(nlohmann::ordered_json& j) const {
  j["Certificate"] = Certificate;
  j["PrivateKey"] = PrivateKey;
  j["ClientAuthType"] = ClientAuthType;
  j["ClientAuthCert"] = ClientAuthCert;
  j["EchKey"] = EchKey;
  if (RealityConfig) {
    nlohmann::ordered_json r;
    EncodeReality(r, *RealityConfig);
    j["RealityConfig"] = std::move(r);
  } else {
    j["RealityConfig"] = nullptr;
  }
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
