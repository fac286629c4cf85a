#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstring>

#include "common/sync/channel.h"
#include "component/resolver/resolver.h"

namespace tessik::resolver {

namespace {

// getaddrinfo blocks, so it runs here and never on a worker. A few threads let a slow name
// not hold up the others.
boost::asio::thread_pool& LookupThreads() {
  static auto* const pool = new boost::asio::thread_pool(4);  // leaked: lives for the process
  return *pool;
}

Result<IpList> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return Fail(Errorf("lookup {}: no such host", host));
    }
    if (rc == EAI_SYSTEM) return Fail(Error::Wrap(Error::FromErrno(errno), "lookup " + host));
    return Fail(Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  IpList out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    net::IpAddr ip;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = net::IpAddr::V4(b);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = net::IpAddr::V6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", host));
  return out;
}

class SystemResolver final : public Resolver {
 public:
  Task<Result<IpList>> LookupIP(context::ContextPtr ctx, std::string host) override {
    return Lookup(std::move(ctx), std::move(host), AF_UNSPEC);
  }
  Task<Result<IpList>> LookupIPv4(context::ContextPtr ctx, std::string host) override {
    return Lookup(std::move(ctx), std::move(host), AF_INET);
  }
  Task<Result<IpList>> LookupIPv6(context::ContextPtr ctx, std::string host) override {
    return Lookup(std::move(ctx), std::move(host), AF_INET6);
  }

 private:
  static Task<Result<IpList>> Receive(std::shared_ptr<sync::Channel<Result<IpList>>> answer) {
    auto value = co_await answer->Receive();
    if (!value) co_return Fail(CanceledError());
    co_return std::move(*value);
  }

  static Task<Result<IpList>> Lookup(context::ContextPtr ctx, std::string host, int family) {
    if (host.empty()) co_return Fail(Error::New("lookup : no such host"));
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) co_return Fail(*err);
    }
    auto answer = std::make_shared<sync::Channel<Result<IpList>>>(1);
    boost::asio::post(LookupThreads(),
                      [answer, host, family] { (void)answer->TrySend(GetAddrInfo(host, family)); });
    if (ctx == nullptr) co_return co_await Receive(answer);
    co_return co_await context::RunWithContext<IpList>(std::move(ctx), Receive(answer));
  }
};

}  // namespace

ResolverPtr NewSystemResolver() {
  return std::make_shared<SystemResolver>();
}

}  // namespace tessik::resolver
