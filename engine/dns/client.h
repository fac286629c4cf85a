#pragma once
// The upstream nameservers of the resolver: one interface for every kind, the configuration
// record of one upstream, and `transform`, which turns records into clients (choosing the
// kind by `Net` and wrapping it for the EDNS client subnet and disabled query types).
//
// Every client is shared by all tasks of its resolver: `ExchangeContext` runs concurrently
// from any worker. The query passed to it must stay valid until the awaited call returns;
// no client ever changes it (those that need changes work on a copy).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/ip_kind.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "context/context.h"
#include "dns/msg/msg.h"

namespace tessik::dns {

using dnsmsg::Msg;

class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The upstream's name for logs.
  virtual std::string Address() = 0;
  virtual Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) = 0;
  // Drops kept connections so that the next exchange connects anew.
  virtual void ResetConnection() = 0;
};
using dnsClientPtr = std::shared_ptr<dnsClient>;

// One configured upstream.
struct NameServer {
  std::string Net;   // "", "udp", "tcp", "tls", "https", "quic", "dhcp", "system", "rcode"
  std::string Addr;  // host:port, a URL, an interface name or a response-code name
  std::shared_ptr<constant::ProxyAdapter> ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& other) const;
};

// One client per record, in order; records that give no client are left out.
std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers,
                                    resolver::ResolverPtr bootstrap);
// The client of one record, or none.
dnsClientPtr transformOne(const NameServer& server, resolver::ResolverPtr bootstrap);

// The pseudo-upstream that answers every query itself with a fixed response code.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(uint16_t rcode, std::string name) : rcode_(rcode), addr_("rcode://" + name) {}
  std::string Address() override { return addr_; }
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override {}
  uint16_t RCode() const { return rcode_; }

 private:
  uint16_t rcode_;
  std::string addr_;
};

// "success", "format_error", "server_failure", "name_error", "not_implemented", "refused";
// anything else fails with "unsupported RCode type: <name>".
Result<std::shared_ptr<rcodeClient>> newRCodeClient(std::string_view name);

class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(dnsClientPtr inner, net::Prefix prefix, bool override)
      : dnsClient_(std::move(inner)), ecsPrefix_(std::move(prefix)), ecsOverride_(override) {}
  std::string Address() override { return dnsClient_->Address(); }
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }
  const net::Prefix& Prefix() const { return ecsPrefix_; }
  bool Override() const { return ecsOverride_; }
  const dnsClientPtr& Inner() const { return dnsClient_; }

 private:
  dnsClientPtr dnsClient_;
  net::Prefix ecsPrefix_;
  bool ecsOverride_;
};

class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(dnsClientPtr inner, std::set<uint16_t> types)
      : dnsClient_(std::move(inner)), disableTypes_(std::move(types)) {}
  std::string Address() override { return dnsClient_->Address(); }
  Task<Result<Msg>> ExchangeContext(context::ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }
  const std::set<uint16_t>& DisableTypes() const { return disableTypes_; }
  const dnsClientPtr& Inner() const { return dnsClient_; }

 private:
  dnsClientPtr dnsClient_;
  std::set<uint16_t> disableTypes_;
};

// The wrapping steps of `transform`: the client itself when the parameters ask for nothing.
dnsClientPtr wrapEdns0Subnet(dnsClientPtr client, const std::map<std::string, std::string>& params);
dnsClientPtr wrapDisableTypes(dnsClientPtr client,
                              const std::map<std::string, std::string>& params);

// Puts the client-subnet option into `message`; false when it left the message unchanged.
bool setEdns0Subnet(Msg& message, const net::Prefix& prefix, bool override);

// Host and port of "host:port" ("[v6]:port"); both empty when it does not split.
struct HostAndPort {
  std::string host;
  std::string port;
  // host and port joined with a colon, an IPv6 host in brackets.
  std::string Join() const;
};
HostAndPort splitAddress(std::string_view address);

}  // namespace tessik::dns
