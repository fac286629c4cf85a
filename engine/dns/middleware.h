#pragma once
// The query handler chain that the DNS server and the DNS hijack relay run for every query:
// hosts, fake IP, mapping and finally the resolver, each step answering itself or passing the
// query on. One chain serves all queries at once; its steps hold only immutable values and
// self-locking caches.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/runtime.h"
#include "context/context.h"
#include "context/dns_context.h"
#include "dns/enhancer.h"
#include "dns/msg/msg.h"
#include "dns/resolver.h"

namespace tessik::dns {

// One hosts search as the hosts step needs it: the value found (addresses or a name alias)
// and whether it is of the wanted kind.
struct HostsResult {
  bool found = false;  // a value came back (ok or not)
  bool ok = false;
  bool isDomain = false;
  std::vector<net::IpAddr> ips;
  std::string domain;  // the alias target, without dots at either end
};
// Searches the configured hosts table for a name (no trailing dot); `wantDomain` asks for an
// alias rather than addresses.
using HostsSearch = std::function<HostsResult(std::string_view name, bool wantDomain)>;

// A handler answers one query; `query` must stay valid until the awaited call returns.
using Handler =
    std::function<Task<Result<dnsmsg::Msg>>(context::DNSContext& ctx, const dnsmsg::Msg& query)>;
using Middleware = std::function<Handler(Handler next)>;
// The answer a chain gives at once when every step it passes has it at hand (hosts, fake IP, a
// fresh cache entry), the same answer with the same effects as the handler's; none when a step
// would have to wait, and the handler then serves the query from its start.
using NowHandler = std::function<std::optional<Result<dnsmsg::Msg>>(context::DNSContext& ctx,
                                                                    const dnsmsg::Msg& query)>;

Handler compose(const std::vector<Middleware>& middlewares, Handler last);

Middleware withHosts(HostsSearch hosts, MappingPtr mapping);
Middleware withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper,
                      std::shared_ptr<fakeip::Pool> pool, std::shared_ptr<fakeip::Pool> pool6,
                      uint32_t ttl);
Middleware withMapping(MappingPtr mapping);
Handler withResolver(QueryResolverPtr resolver);

// The chain for an enhancer: [hosts] [fake IP] [mapping] resolver, by the enhancer's mode.
Handler newHandler(QueryResolverPtr resolver, const ResolverEnhancerPtr& enhancer,
                   HostsSearch hosts = {});
// The at-hand chain of a handler made by `newHandler`; nullptr for any other handler.
const NowHandler* nowHandlerOf(const Handler& handler);

}  // namespace tessik::dns
