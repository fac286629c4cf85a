#include "testing/adapter_route.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "adapter/parser.h"
#include "common/runtime.h"
#include "context/context.h"
#include "rules/parser.h"
#include "testing/peer_process.h"
#include "testing/wait.h"
#include "tunnel/nat.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/udp.h"

namespace tessik::testing {

AdapterRoute::AdapterRoute(constant::ProxyPtr target, std::vector<constant::ProxyPtr> others) {
  // Relays between two sockets splice, and splice into a socket whose peer has gone raises
  // SIGPIPE; the engine's processes ignore the signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto proxies = BuiltInProxies();
  const std::string name = target->Name();
  proxies[name] = std::move(target);
  for (auto& p : others) proxies[p->Name()] = std::move(p);
  tunnel::UpdateProxies(std::move(proxies), {});
  auto match = rules::ParseRule("MATCH", "", name, {}, nullptr);
  tunnel::UpdateRules({*match}, {}, {});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::OnRunning();
  socks_ = ListenerFront::Socks();
}

AdapterRoute::~AdapterRoute() {
  socks_.reset();
  // The route's connections end with it. A UDP flow is keyed by its client's address alone and
  // outlives an idle client by a minute, so a later route's client that the system happens to
  // give the same port would otherwise be carried by this route's outbound, to a server that
  // has gone (or to whatever holds its port by then).
  const bool ended = WaitUntil(
      [] {
        statistic::DefaultManager().Range([](const statistic::TrackerPtr& tracker) {
          tracker->Close();
          return true;
        });
        return tunnel::FlowTable().Size() == 0;
      },
      std::chrono::seconds(10));  // beyond a flow's dial deadline
  EXPECT_TRUE(ended) << tunnel::FlowTable().Size() << " UDP flows outlived their route";
  tunnel::OnSuspend();
  tunnel::UpdateProxies(BuiltInProxies(), {});
}

Ran AdapterRoute::Curl(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) const {
  auto curl = FindProgram("curl");
  if (!curl) return {};
  std::vector<std::string> argv = {*curl, "-s", "--socks5-hostname",
                                   "127.0.0.1:" + std::to_string(SocksPort())};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunBounded(argv, "", limit);
}

std::unique_ptr<ListenerFront> AdapterRoute::UdpFront(const std::string& host,
                                                      uint16_t port) const {
  return ListenerFront::UdpForward(host, port);
}

constant::ProxyPtr MustParse(const utils::Value& map) {
  auto p = adapter::ParseProxy(map);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

constant::MetadataPtr Destination(std::string host, uint16_t port, constant::NetWork network) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  if (auto ip = net::IpAddr::Parse(host)) {
    m->DstIP = *ip;
  } else {
    m->Host = std::move(host);
  }
  m->DstPort = port;
  return m;
}

std::string DialError(const constant::ProxyPtr& proxy, constant::MetadataPtr m) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  auto executor = Workers::Default().Next();
  auto c = BlockOn(executor, proxy->DialContext(ctx, std::move(m)));
  cancel();
  if (!c) return c.error().Text();
  // Closed on the worker the dial ran on: a connection belongs to its worker.
  auto close = [&c]() -> Task<void> {
    (void)(*c)->Close();
    co_return;
  };
  BlockOn(executor, close());
  return "";
}

std::string ListenError(const constant::ProxyPtr& proxy, constant::MetadataPtr m) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  auto executor = Workers::Default().Next();
  auto pc = BlockOn(executor, proxy->ListenPacketContext(ctx, std::move(m)));
  cancel();
  if (!pc) return pc.error().Text();
  auto close = [&pc]() -> Task<void> {
    (void)(*pc)->Close();
    co_return;
  };
  BlockOn(executor, close());
  return "";
}

}  // namespace tessik::testing
