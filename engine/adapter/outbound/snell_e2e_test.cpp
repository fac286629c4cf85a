// The Snell adapter against a stand-in server written from the protocol description
// (transport/snell/testdata): curl through the engine for versions 1 to 3, behind obfs-server
// in its HTTP and TLS modes, UDP over a version 3 stream, and the server's error reply.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/snell.h"
#include "adapter/parser.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/dns_peers.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::outbound::snell_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

class SnellE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    origin_ = std::move(*origin);
    origin_->Write("big.bin", testing::TenMiBBody());
  }

  // The stand-in for `version`; its port in `port`.
  std::unique_ptr<testing::PeerProcess> StartServer(int version, uint16_t& port) {
    // Debian's Python: the stand-in needs its argon2 and cryptography packages.
    const std::string python = "/usr/bin/python3";
    if (std::system((python + " -c 'import argon2, cryptography' 2>/dev/null").c_str()) != 0) {
      return nullptr;
    }
    auto process = testing::PeerProcess::Start(
        {python, TESSIK_ENGINE_DIR "/transport/snell/testdata/snell_server.py", "snell key",
         std::to_string(version)},
        dir_.path() + "/snell-" + std::to_string(version) + ".log");
    if (!process) return nullptr;
    auto p = (*process)->WaitForPortLine("PORT ");
    if (!p) return nullptr;
    port = *p;
    return std::move(*process);
  }

  nlohmann::json Node(uint16_t port, int version) const {
    return {{"type", "snell"},    {"name", "snell-node"}, {"server", "127.0.0.1"}, {"port", port},
            {"psk", "snell key"}, {"version", version},   {"udp", version == 3}};
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  testing::TempDir dir_;
};

TEST_F(SnellE2ETest, CurlTenMiBForEveryVersionAndBehindObfs) {
  struct Case {
    int version;
    std::string obfs;
  };
  const std::vector<Case> cases = {{1, ""}, {2, ""}, {3, ""}, {3, "http"}, {2, "tls"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.obfs);
    uint16_t port = 0;
    auto server = StartServer(c.version, port);
    if (!server) GTEST_SKIP() << "python3 with argon2 and cryptography missing";
    nlohmann::json node = Node(port, c.version);
    std::unique_ptr<testing::PeerProcess> obfs;
    if (!c.obfs.empty()) {
      auto obfsServer = testing::FindProgram("obfs-server");
      if (!obfsServer) GTEST_SKIP() << "obfs-server missing";
      uint16_t front = testing::FreeLoopbackPort();
      auto started =
          testing::PeerProcess::Start({*obfsServer, "-s", "127.0.0.1", "-p", std::to_string(front),
                                       "--obfs", c.obfs, "-r", "127.0.0.1:" + std::to_string(port)},
                                      dir_.path() + "/obfs-" + c.obfs + ".log");
      ASSERT_TRUE(started) << started.error().Text();
      ASSERT_TRUE((*started)->WaitAccepting(front));
      obfs = std::move(*started);
      node["port"] = front;
      node["obfs-opts"] = {{"mode", c.obfs}, {"host", "obfs.test"}};
    }
    auto proxy = testing::MustParse(utils::Value::parse(node.dump()));
    ASSERT_TRUE(proxy);
    testing::AdapterRoute route(proxy);
    auto ran = route.Curl({origin_->Url("/big.bin")}, 60s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << server->Log();
    EXPECT_TRUE(ran.out == testing::TenMiBBody());
    const std::string command = c.version == 2 ? "REQUEST 5 " : "REQUEST 1 ";
    EXPECT_NE(server->Log().find(command + "127.0.0.1 " + std::to_string(origin_->port)),
              std::string::npos)
        << server->Log();
  }
}

TEST_F(SnellE2ETest, DigOverVersionThreeAndTheErrorReply) {
  uint16_t port = 0;
  auto server = StartServer(3, port);
  if (!server) GTEST_SKIP() << "python3 with argon2 and cryptography missing";
  auto proxy = testing::MustParse(utils::Value::parse(Node(port, 3).dump()));
  ASSERT_TRUE(proxy);

  auto executor = Workers::Default().Next();
  auto refused = [&proxy]() -> Task<std::string> {
    auto conn =
        co_await proxy->DialContext(context::Background(), testing::Destination("error.test", 80));
    if (!conn) co_return conn.error().Text();
    (void)co_await (*conn)->Write(std::span<const uint8_t>());
    uint8_t buf[16];
    auto n = co_await (*conn)->Read(buf);
    (void)(*conn)->Close();
    co_return n ? std::string("read data") : n.error().Text();
  };
  EXPECT_EQ(BlockOn(executor, refused()), "server reported code: 7, message: bad");

  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/snell.test/192.0.2.120"}, why);
  auto dig = testing::FindProgram("dig");
  if (!dns || !dig) GTEST_SKIP() << "dig or dnsmasq missing: " << why;
  testing::AdapterRoute route(proxy);
  auto front = route.UdpFront("127.0.0.1", dns->port());
  auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                     "+short", "+tries=3", "+time=2", "snell.test"},
                                    "", 30s);
  EXPECT_EQ(answer.out, "192.0.2.120\n") << server->Log();
}

// One HTTP/1.0 exchange to the origin through `proxy`: the response's size, headers included
// (the origin closes after it, so the server's zero chunk ends it), or the error text.
Task<std::string> FetchOnce(outbound::Snell& proxy, uint16_t originPort, bool readAll = true) {
  auto conn = co_await proxy.DialContext(context::Background(),
                                         testing::Destination("127.0.0.1", originPort));
  if (!conn) co_return conn.error().Text();
  std::string request = "GET /big.bin HTTP/1.0\r\nHost: origin\r\n\r\n";
  auto w = co_await (*conn)->Write(
      std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (!w) co_return w.error().Text();
  std::vector<uint8_t> buffer(65536);
  size_t total = 0;
  for (;;) {
    auto n = co_await (*conn)->Read(buffer);
    if (!n) break;
    total += *n;
    if (!readAll && total > 0) break;
  }
  (void)(*conn)->Close();
  co_return std::to_string(total);
}

size_t Count(const std::string& log, const std::string& line) {
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

TEST_F(SnellE2ETest, VersionTwoReusesAConnectionWhoseResponseEnded) {
  uint16_t port = 0;
  auto server = StartServer(2, port);
  if (!server) GTEST_SKIP() << "python3 with argon2 and cryptography missing";
  SnellOption option;
  option.Name = "snell-node";
  option.Server = "127.0.0.1";
  option.Port = port;
  option.Psk = "snell key";
  option.Version = 2;
  auto made = NewSnell(option);
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<outbound::Snell> snell = *made;
  ASSERT_TRUE(snell->ConnPool());
  auto executor = Workers::Default().Next();
  // The body and nginx's headers.
  auto whole = [](const std::string& got) {
    return !got.empty() && std::isdigit(static_cast<unsigned char>(got[0])) &&
           std::stoull(got) > testing::TenMiBBody().size();
  };
  for (int i = 0; i < 3; ++i) {
    auto got = BlockOn(executor, FetchOnce(*snell, origin_->port));
    EXPECT_TRUE(whole(got)) << i << ": " << got << "\n" << server->Log();
    // The connection goes back once its zero chunk is written.
    ASSERT_TRUE(testing::WaitUntil([&] { return snell->ConnPool()->IdleCount() == 1; }, 10s));
  }
  EXPECT_EQ(Count(server->Log(), "CONN\n"), 1u) << server->Log();
  EXPECT_EQ(Count(server->Log(), "REQUEST 5 "), 3u) << server->Log();

  // A response the caller left half-read is not the next request's: that one dials anew.
  auto cut = BlockOn(executor, FetchOnce(*snell, origin_->port, false));
  ASSERT_TRUE(!cut.empty() && std::isdigit(static_cast<unsigned char>(cut[0]))) << cut;
  EXPECT_EQ(snell->ConnPool()->IdleCount(), 0u);
  auto again = BlockOn(executor, FetchOnce(*snell, origin_->port));
  EXPECT_TRUE(whole(again)) << again;
  EXPECT_TRUE(testing::WaitUntil([&] { return Count(server->Log(), "CONN\n") == 2; }, 10s))
      << server->Log();
}

TEST(SnellAdapter, ConstructionErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("version":0)", ""},
      {R"("version":2,"udp":true)", "snell version 2 not support UDP"},
      {R"("version":1,"udp":true)", "snell version 1 not support UDP"},
      {R"("version":3,"udp":true)", ""},
      {R"("version":4)", "snell version error: 4"},
      {R"("obfs-opts":{"mode":"websocket"})", "snell s:1 obfs mode error: websocket"},
  };
  for (const auto& [extra, error] : cases) {
    auto proxy = adapter::ParseProxy(utils::Value::parse(
        R"({"type":"snell","name":"n","server":"s","port":1,"psk":"k",)" + extra + "}"));
    if (error.empty()) {
      ASSERT_TRUE(proxy) << extra << ": " << proxy.error().Text();
    } else {
      ASSERT_FALSE(proxy) << extra;
      EXPECT_EQ(proxy.error().Text(), error);
    }
  }
}

}  // namespace
}  // namespace tessik::outbound::snell_e2e_test
