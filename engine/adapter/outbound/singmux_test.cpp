// The multiplexing wrapper: the options a node's "smux" block gives the client, what the
// wrapper answers for the wrapped adapter, and traffic of the tunnel through it to the
// in-process multiplexing server.

#include "adapter/outbound/singmux.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/parser.h"
#include "common/net/deadline/pipe.h"
#include "testing/adapter_route.h"
#include "testing/echo_peers.h"
#include "testing/log_capture.h"
#include "testing/mux_peer.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "tunnel/statistic/statistic.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;

// An adapter whose connections are pipes to the in-process multiplexing server; it carries no
// UDP of its own.
class ServedAdapter final : public Base {
 public:
  explicit ServedAdapter(BaseParams params) : Base(std::move(params)) {}
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            MetadataPtr metadata) override {
    {
      std::lock_guard lock(server->mu);
      dialed.push_back(metadata->RemoteAddress());
    }
    auto [a, b] = deadline::Pipe();
    Spawn(co_await asio::this_coro::executor, testing::ServeMux(server, std::move(b)));
    co_return NewConn(std::move(a), *this);
  }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(context::ContextPtr,
                                                                          MetadataPtr) override {
    co_return Fail("served adapter: no UDP");
  }
  Status Close() override {
    ++closes;
    return {};
  }

  std::shared_ptr<testing::MuxServer> server = std::make_shared<testing::MuxServer>();
  std::vector<std::string> dialed;  // guarded by server->mu
  std::atomic<int> closes{0};
};

std::shared_ptr<ServedAdapter> Served(std::string name = "served") {
  BaseParams params;
  params.Name = std::move(name);
  params.Addr = "127.0.0.1:1";
  params.Type = constant::AdapterType::Socks5;
  params.UDP = false;
  return std::make_shared<ServedAdapter>(params);
}

const SingMux* Muxed(const std::shared_ptr<adapter::Proxy>& proxy) {
  auto wrapper = std::dynamic_pointer_cast<autoCloseProxyAdapter>(proxy->Adapter());
  return dynamic_cast<const SingMux*>(wrapper->Wrapped().get());
}

// What a node's block gives the client; the wrapped node's name and type stay in its JSON.
TEST(SingMuxTest, OptionsReachTheClient) {
  struct Case {
    nlohmann::ordered_json smux;
    std::string error;  // empty: builds
    mux::Protocol protocol = mux::Protocol::H2Mux;
    int64_t minStreams = 0, maxStreams = 0, maxConnections = 0;
    bool padding = false;
  } cases[] = {
      {{{"enabled", true}}, "", mux::Protocol::H2Mux, 8},
      {{{"enabled", true}, {"min-streams", 2}}, "", mux::Protocol::H2Mux, 8},
      {{{"enabled", true}, {"protocol", "yamux"}, {"max-streams", 4}, {"padding", true}},
       "",
       mux::Protocol::Yamux,
       0,
       4,
       0,
       true},
      {{{"enabled", true}, {"protocol", "smux"}, {"max-connections", 2}, {"min-streams", 3}},
       "",
       mux::Protocol::Smux,
       3,
       0,
       2},
      {{{"enabled", true}, {"protocol", "nothing"}}, "unknown protocol: nothing"},
      {{{"enabled", true},
        {"protocol", "smux"},
        {"brutal-opts", {{"enabled", true}, {"up", "100"}}}},
       "",
       mux::Protocol::Smux,
       8},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json map = {{"type", "socks5"},
                                  {"name", "s5"},
                                  {"server", "127.0.0.1"},
                                  {"port", 1080},
                                  {"smux", c.smux}};
    auto proxy = adapter::ParseProxy(map);
    if (!c.error.empty()) {
      ASSERT_FALSE(proxy) << c.smux.dump();
      EXPECT_EQ(proxy.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(proxy) << c.smux.dump() << ": " << proxy.error().Text();
    const SingMux* muxed = Muxed(*proxy);
    ASSERT_NE(muxed, nullptr) << c.smux.dump();
    const auto& o = muxed->Client().Options();
    EXPECT_EQ(o.protocol, c.protocol) << c.smux.dump();
    EXPECT_EQ(o.minStreams, c.minStreams) << c.smux.dump();
    EXPECT_EQ(o.maxStreams, c.maxStreams) << c.smux.dump();
    EXPECT_EQ(o.maxConnections, c.maxConnections) << c.smux.dump();
    EXPECT_EQ(o.padding, c.padding) << c.smux.dump();

    auto json = (*proxy)->MarshalJSON();
    ASSERT_TRUE(json);
    auto parsed = nlohmann::json::parse(*json);
    EXPECT_EQ(parsed["smux"], true);
    EXPECT_EQ(parsed["name"], "s5");
    EXPECT_EQ(parsed["type"], "Socks5");
  }
  // Brutal's rates in bytes per second; without the kernel module, one warning for the node.
  testing::LogCapture logs;
  nlohmann::ordered_json map = {
      {"type", "socks5"},
      {"name", "s5-brutal"},
      {"server", "127.0.0.1"},
      {"port", 1080},
      {"smux",
       {{"enabled", true}, {"brutal-opts", {{"enabled", true}, {"up", "100"}, {"down", "8"}}}}}};
  auto proxy = adapter::ParseProxy(map);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const auto& brutal = Muxed(*proxy)->Client().Options().brutal;
  EXPECT_TRUE(brutal.enabled);
  EXPECT_EQ(brutal.send, 12'500'000u);
  EXPECT_EQ(brutal.receive, 1'000'000u);
  EXPECT_EQ(logs.Count("[s5-brutal] brutal congestion control is not available"),
            mux::BrutalAvailable() ? 0 : 1)
      << logs.Text();
}

// With "only-tcp" UDP is the wrapped adapter's business, refusals included; without it the
// wrapper carries UDP itself.
TEST(SingMuxTest, OnlyTcpLeavesUdpToTheAdapter) {
  testing::UdpEcho echo;
  for (bool onlyTcp : {true, false}) {
    SCOPED_TRACE(onlyTcp ? "only-tcp" : "all");
    auto inner = Served();
    auto muxed = NewSingMux({.Enabled = true, .Protocol = "smux", .OnlyTcp = onlyTcp}, inner);
    ASSERT_TRUE(muxed);
    EXPECT_EQ((*muxed)->SupportUDP(), !onlyTcp);
    EXPECT_TRUE((*muxed)->ProxyInfo().SMUX);
    auto pc = BlockOn(Workers::Default().Next(),
                      (*muxed)->ListenPacketContext(
                          context::Background(),
                          testing::Destination("127.0.0.1", echo.Port(), constant::NetWork::UDP)));
    if (onlyTcp) {
      ASSERT_FALSE(pc);
      EXPECT_EQ(pc.error().Text(), "served adapter: no UDP");
    } else {
      ASSERT_TRUE(pc) << pc.error().Text();
      EXPECT_EQ((*pc)->Chains(), (constant::Chain{"served"}));
      auto close = [&pc]() -> Task<void> {
        (void)(*pc)->Close();
        co_return;
      };
      BlockOn(Workers::Default().Next(), close());
    }
    EXPECT_TRUE((*muxed)->Close());
    EXPECT_EQ(inner->closes.load(), 1);
  }
}

// The tunnel's connections ride underlying connections of the wrapped adapter (one per worker
// at most, here), dialed to the marker destination; the downloads arrive whole.
TEST(SingMuxE2E, DownloadsShareOneConnection) {
  auto origin = testing::NginxOrigin::Start();
  if (!origin) GTEST_SKIP() << origin.error().Text();
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  std::string body(2 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 29 + (i >> 10));
  (*origin)->Write("big.bin", body);
  (*origin)->Write("small.txt", "small\n");

  // "statistic" lists the underlying connections among the engine's own; without it they are
  // not listed. No protocol is h2mux.
  struct Case {
    const char* protocol;
    bool padding;
    bool counted;
  } cases[] = {{"smux", true, true}, {"yamux", true, false}, {"", false, true}};
  for (const auto& [protocol, padding, counted] : cases) {
    SCOPED_TRACE(protocol);
    auto inner = Served("muxed");
    auto muxed = NewSingMux(
        {.Enabled = true, .Protocol = protocol, .Padding = padding, .Statistic = counted}, inner);
    ASSERT_TRUE(muxed);
    {
      testing::AdapterRoute route(adapter::NewProxy(NewAutoCloseProxyAdapter(std::move(*muxed))));
      auto big = route.Curl({(*origin)->Url("/big.bin")}, 60s);
      ASSERT_TRUE(testing::ExitedWith(big, 0));
      EXPECT_TRUE(big.out == body);
      auto small = route.Curl({(*origin)->Url("/small.txt")}, 30s);
      ASSERT_TRUE(testing::ExitedWith(small, 0));
      EXPECT_EQ(small.out, "small\n");
      int listed = 0;
      for (const auto& c : statistic::DefaultManager().GetSnapshot().Connections) {
        if (c->Metadata->Host == mux::MarkerHost) {
          ++listed;
          EXPECT_EQ(c->Metadata->Type, constant::Type::INNER);
          EXPECT_EQ(c->Chain, (constant::Chain{"muxed"}));
        }
      }
      EXPECT_EQ(listed > 0, counted);
    }
    std::lock_guard lock(inner->server->mu);
    ASSERT_FALSE(inner->dialed.empty());
    EXPECT_LE(inner->dialed.size(), 2u);
    for (const auto& d : inner->dialed) {
      EXPECT_EQ(d, std::string(mux::MarkerHost) + ":" + std::to_string(mux::MarkerPort));
    }
    EXPECT_EQ(inner->server->streams.load(), 2);
  }
}

}  // namespace
}  // namespace tessik::outbound
