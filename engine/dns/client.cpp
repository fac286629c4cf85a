#include "dns/client.h"

#include <algorithm>
#include <charconv>

#include "common/net/host_port.h"
#include "dns/client_plain.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/dot.h"
#include "dns/msg_util.h"
#include "dns/system.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

std::string Param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::optional<unsigned> ReadDecimal(std::string_view text, unsigned max) {
  unsigned value = 0;
  if (text.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// "addr/len" with the address kept as written (not masked).
std::optional<net::Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = net::IpAddr::Parse(text.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  auto bits = ReadDecimal(text.substr(slash + 1), ip->Is4() ? 32 : 128);
  if (!bits) return std::nullopt;
  return net::Prefix{*ip, static_cast<int>(*bits)};
}

}  // namespace

std::string HostAndPort::Join() const {
  return net::JoinHostPort(host, port);
}

HostAndPort splitAddress(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return {};
  return {split->host, split->port};
}

bool NameServer::Equal(const NameServer& other) const {
  if (Net != other.Net || Addr != other.Addr || ProxyName != other.ProxyName) return false;
  if (ProxyAdapter != other.ProxyAdapter) return false;
  if (Params.size() != other.Params.size()) return false;
  for (const auto& [key, value] : Params) {
    auto it = other.Params.find(key);
    if (it == other.Params.end() || it->second != value) return false;
  }
  return PreferH3 == other.PreferH3;
}

// --- rcode ---

Result<std::shared_ptr<rcodeClient>> newRCodeClient(std::string_view name) {
  static const std::pair<std::string_view, uint16_t> kCodes[] = {
      {"success", dnsmsg::RcodeSuccess},
      {"format_error", dnsmsg::RcodeFormatError},
      {"server_failure", dnsmsg::RcodeServerFailure},
      {"name_error", dnsmsg::RcodeNameError},
      {"not_implemented", dnsmsg::RcodeNotImplemented},
      {"refused", dnsmsg::RcodeRefused},
  };
  for (const auto& [text, code] : kCodes) {
    if (text == name) return std::make_shared<rcodeClient>(code, std::string(name));
  }
  return Fail(Errorf("unsupported RCode type: {}", name));
}

Task<Result<Msg>> rcodeClient::ExchangeContext(context::ContextPtr, const Msg& query) {
  Msg reply = query;
  reply.response = true;
  reply.rcode = rcode_;
  co_return reply;
}

// --- client subnet ---

bool setEdns0Subnet(Msg& message, const net::Prefix& prefix, bool override) {
  dnsmsg::RR* opt = message.IsEdns0();
  std::vector<dnsmsg::EdnsOption> options;
  if (opt != nullptr) {
    if (auto decoded = dnsmsg::DecodeOptions(*opt)) options = std::move(*decoded);
  }
  auto existing = std::find_if(options.begin(), options.end(), [](const dnsmsg::EdnsOption& o) {
    return o.code == dnsmsg::EDNS0SUBNET;
  });
  if (existing != options.end() && !override) return false;
  if (opt == nullptr) {
    dnsmsg::RR added = dnsmsg::NewOPT(0);
    added.cls = 0;
    added.ttl = 0;
    message.extra.push_back(std::move(added));
    opt = &message.extra.back();
  }
  dnsmsg::EdnsSubnet subnet;
  if (existing != options.end()) {
    if (auto old = dnsmsg::EdnsSubnet::Decode(existing->data))
      subnet.sourceScope = old->sourceScope;
  }
  subnet.family = prefix.Addr().Is4() ? 1 : 2;
  subnet.sourceNetmask = static_cast<uint8_t>(prefix.Bits());
  subnet.address = prefix.Addr();
  auto data = subnet.Encode();
  if (!data) return false;
  if (existing != options.end()) {
    existing->data = std::move(*data);
  } else {
    options.push_back({dnsmsg::EDNS0SUBNET, std::move(*data)});
  }
  dnsmsg::SetOptions(*opt, options);
  return true;
}

Task<Result<Msg>> clientWithEdns0Subnet::ExchangeContext(context::ContextPtr ctx,
                                                         const Msg& query) {
  Msg copy = query;
  setEdns0Subnet(copy, ecsPrefix_, ecsOverride_);
  co_return co_await dnsClient_->ExchangeContext(std::move(ctx), copy);
}

dnsClientPtr wrapEdns0Subnet(dnsClientPtr client,
                             const std::map<std::string, std::string>& params) {
  std::string ecs = Param(params, "ecs");
  if (ecs.empty()) return client;
  auto prefix = ParsePrefix(ecs);
  if (!prefix) {
    if (auto ip = net::IpAddr::Parse(ecs)) {
      net::IpAddr plain = ip->WithZone("");
      prefix = net::Prefix{plain, plain.Is4() ? 32 : 128};
    }
  }
  if (!prefix) {
    log::Warnln("DNS [{}] config with invalid ecs: {}", client->Address(), ecs);
    return client;
  }
  log::Debugln("DNS [{}] config with ecs: {}", client->Address(), prefix->String());
  return std::make_shared<clientWithEdns0Subnet>(std::move(client), *prefix,
                                                 Param(params, "ecs-override") == "true");
}

// --- disabled types ---

Task<Result<Msg>> clientWithDisableTypes::ExchangeContext(context::ContextPtr ctx,
                                                          const Msg& query) {
  for (const auto& q : query.question) {
    if (disableTypes_.contains(q.qtype)) co_return handleMsgWithEmptyAnswer(query);
  }
  auto reply = co_await dnsClient_->ExchangeContext(std::move(ctx), query);
  if (!reply) co_return reply;
  auto drop = [this](std::vector<dnsmsg::RR>& records) {
    std::erase_if(records,
                  [this](const dnsmsg::RR& rr) { return disableTypes_.contains(rr.type); });
  };
  drop(reply->answer);
  drop(reply->ns);
  drop(reply->extra);
  co_return reply;
}

dnsClientPtr wrapDisableTypes(dnsClientPtr client,
                              const std::map<std::string, std::string>& params) {
  std::set<uint16_t> types;
  if (Param(params, "disable-ipv4") == "true") types.insert(dnsmsg::TypeA);
  if (Param(params, "disable-ipv6") == "true") types.insert(dnsmsg::TypeAAAA);
  static constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (!key.starts_with(kPrefix) || value != "true") continue;
    auto number = ReadDecimal(std::string_view(key).substr(kPrefix.size()), 0xffff);
    if (number && dnsmsg::IsKnownRecordType(static_cast<uint16_t>(*number))) {
      types.insert(static_cast<uint16_t>(*number));
    }
  }
  if (types.empty()) return client;
  return std::make_shared<clientWithDisableTypes>(std::move(client), std::move(types));
}

// --- transform ---

dnsClientPtr transformOne(const NameServer& s, resolver::ResolverPtr bootstrap) {
  dnsClientPtr client;
  if (s.Net == "tls") {
    client = newDoTClient(s.Addr, bootstrap, s.Params, s.ProxyAdapter, s.ProxyName);
  } else if (s.Net == "dhcp") {
    client = std::make_shared<dhcpClient>(s.Addr);
  } else if (s.Net == "quic") {
    client = newDoQ(s.Addr, bootstrap, s.Params, s.ProxyAdapter, s.ProxyName);
  } else if (s.Net == "https") {
    client = newDoHClient(s.Addr, bootstrap, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
  } else if (s.Net == "rcode") {
    auto rc = newRCodeClient(s.Addr);
    if (!rc) {
      log::Warnln("DNS {}", rc.error().Text());
      return nullptr;
    }
    client = std::move(*rc);
  } else if (s.Net == "system") {
    client = std::make_shared<systemClient>();
  } else {
    client = newClient(s.Addr, bootstrap, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
  }
  if (!client) return nullptr;
  client = wrapEdns0Subnet(std::move(client), s.Params);
  return wrapDisableTypes(std::move(client), s.Params);
}

std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers,
                                    resolver::ResolverPtr bootstrap) {
  std::vector<dnsClientPtr> clients;
  clients.reserve(servers.size());
  for (const auto& server : servers) {
    if (auto client = transformOne(server, bootstrap)) clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace tessik::dns
