#pragma once
// What the DNS subsystem offers the rest of the engine besides look-ups: the enhancer (fake
// IPs and the address-to-name mapping) and the DNS service (the query handler chain that the
// DNS server and the DNS hijack relay run). Implementations are shared by every task of the
// engine and are thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/runtime.h"
#include "context/context.h"
#include "dns/msg/msg.h"

namespace tessik::resolver {

// FakeIPEnabled and MappingEnabled follow from the enhancer's mode, which it keeps for life:
// the facade asks them once, when the enhancer is installed.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  // The name behind a fake or mapped address.
  virtual std::optional<std::string> FindHostByIP(const net::IpAddr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  virtual void InsertHostByIP(const net::IpAddr& ip, std::string_view host) = 0;
  virtual bool IsExistFakeIP(const net::IpAddr& ip) = 0;
  virtual bool IsFakeBroadcastIP(const net::IpAddr& ip) const = 0;
  virtual bool IsFakeIP(const net::IpAddr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

class Service {
 public:
  virtual ~Service() = default;
  // The answer to one query. `msg` must stay valid until the awaited call returns.
  virtual Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr ctx, const dnsmsg::Msg& msg) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace tessik::resolver
