// Our Shadowsocks client over our plug-in clients, against ss-server behind the plug-ins'
// servers on loopback: v2ray-plugin (with its multiplexing) to ss-v2ray-plugin over ws and
// ws+tls, and simple-obfs http and tls to obfs-server. Each carries the encrypted stream to an
// echo server.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "component/ca/ca.h"
#include "context/context.h"
#include "testing/echo_peers.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"
#include "transport/shadowsocks/client/method.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

namespace tessik::shadowsocks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const char kPassword[] = "plug-in secret";
// Two AEAD methods and a stream method, whose salt or IV leaves in a write of its own: the
// plug-ins must carry a first write that small.
const char* const kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"};

// How a connection to the plug-in's server is wrapped: one of the two plug-in clients.
struct Plugin {
  std::string name;
  uint16_t port = 0;
  const v2rayplugin::V2rayObfs* v2ray = nullptr;
  std::string obfsMode;  // "http" or "tls" when `v2ray` is null
};

Task<Result<std::unique_ptr<net::Conn>>> DialPlugin(const Plugin& plugin) {
  auto raw = co_await testing::DialTcp(plugin.port);
  if (!raw) co_return raw;
  if (plugin.v2ray) {
    co_return co_await plugin.v2ray->NewV2rayObfs(context::Background(), std::move(*raw));
  }
  if (plugin.obfsMode == "http") {
    co_return obfs::NewHTTPObfs(std::move(*raw), "cdn.test", std::to_string(plugin.port));
  }
  co_return obfs::NewTLSObfs(std::move(*raw), "cdn.test");
}

// Streams of `method` over the plug-in to the echo server, the header sent at once and early:
// a single byte, and a megabyte that crosses chunk, record and frame limits in both directions.
void ExpectEchoes(const Method& method, const Plugin& plugin, const socks5::Addr& echo) {
  asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    for (bool early : {false, true}) {
      for (size_t size : {size_t{1}, size_t{1} << 20}) {
        SCOPED_TRACE(plugin.name + " " + std::to_string(size) + (early ? " early" : " at once"));
        auto carrier = co_await DialPlugin(plugin);
        if (!carrier) {
          ADD_FAILURE() << carrier.error().Text();
          co_return;
        }
        std::unique_ptr<net::Conn> conn;
        if (early) {
          conn = method.DialEarlyConn(std::move(*carrier), echo);
        } else {
          auto dialed = co_await method.DialConn(std::move(*carrier), echo);
          if (!dialed) {
            ADD_FAILURE() << dialed.error().Text();
            co_return;
          }
          conn = std::move(*dialed);
        }
        (void)conn->SetDeadline(net::DeadlineAfter(20s));
        auto data = testing::Pattern(size, static_cast<uint32_t>(size) + early);
        auto got = co_await testing::EchoThrough(*conn, data);
        if (!got) {
          ADD_FAILURE() << got.error().Text();
          co_return;
        }
        EXPECT_TRUE(*got == data);
        (void)conn->Close();
      }
    }
  }());
}

class ShadowsocksPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FindProgram("ss-server")) GTEST_SKIP() << "ss-server missing";
  }

  // ss-server of `method` on a free port.
  testing::LibevPeer StartServer(const std::string& method) {
    auto server = testing::StartLibev(
        "ss-server", {"-s", "127.0.0.1", "-p", "PORT", "-k", kPassword, "-m", method}, dir_,
        "ss-server-" + method);
    EXPECT_TRUE(server) << server.error().Text();
    return server ? std::move(*server) : testing::LibevPeer{};
  }

  testing::TempDir dir_;
  testing::TcpEcho echo_;
};

TEST_F(ShadowsocksPluginTest, OverV2rayPluginWithMux) {
  auto program = testing::FindProgram("ss-v2ray-plugin");
  if (!program) GTEST_SKIP() << "ss-v2ray-plugin missing";
  testing::CertSpec spec;
  spec.commonName = "plugin.test";
  spec.dnsNames = {"plugin.test"};
  auto pair = testing::MakeCert(spec);
  const std::string cert = dir_.Write("plugin.crt", pair.cert);
  const std::string key = dir_.Write("plugin.key", pair.key);
  const auto echo = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo_.Port()));
  for (const char* name : kMethods) {
    SCOPED_TRACE(name);
    auto server = StartServer(name);
    ASSERT_TRUE(server.process);
    auto method = Method::New(name, kPassword);
    ASSERT_TRUE(method) << method.error().Text();
    for (bool tls : {false, true}) {
      const uint16_t port = testing::FreeLoopbackPort();
      std::vector<std::string> argv = {*program,      "-server",
                                       "-host",       "plugin.test",
                                       "-path",       "/ss",
                                       "-localAddr",  "127.0.0.1",
                                       "-localPort",  std::to_string(port),
                                       "-remoteAddr", "127.0.0.1",
                                       "-remotePort", std::to_string(server.port)};
      if (tls) argv.insert(argv.end(), {"-tls", "-cert", cert, "-key", key});
      const std::string label = std::string(tls ? "ws+tls-" : "ws-") + name;
      auto peer = testing::PeerProcess::Start(argv, dir_.path() + "/" + label + ".log");
      ASSERT_TRUE(peer);
      ASSERT_TRUE((*peer)->WaitAccepting(port)) << (*peer)->Log();

      v2rayplugin::Option option;
      option.Host = "plugin.test";
      option.Port = std::to_string(port);
      option.Path = "/ss";
      option.Mux = true;
      option.TLS = tls;
      option.Fingerprint = ca::CalculateFingerprint(testing::CertDer(pair.cert));
      v2rayplugin::V2rayObfs v2ray(option);
      ExpectEchoes(**method, Plugin{label, port, &v2ray, {}}, echo);
    }
  }
}

TEST_F(ShadowsocksPluginTest, OverSimpleObfsHttpAndTls) {
  auto program = testing::FindProgram("obfs-server");
  if (!program) GTEST_SKIP() << "obfs-server missing";
  const auto echo = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo_.Port()));
  for (const char* name : kMethods) {
    SCOPED_TRACE(name);
    auto server = StartServer(name);
    ASSERT_TRUE(server.process);
    auto method = Method::New(name, kPassword);
    ASSERT_TRUE(method) << method.error().Text();
    for (std::string mode : {"http", "tls"}) {
      const uint16_t port = testing::FreeLoopbackPort();
      const std::string label = "obfs-" + mode + "-" + name;
      auto peer = testing::PeerProcess::Start(
          {*program, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
           "127.0.0.1:" + std::to_string(server.port)},
          dir_.path() + "/" + label + ".log");
      ASSERT_TRUE(peer);
      ASSERT_TRUE((*peer)->WaitAccepting(port)) << (*peer)->Log();
      ExpectEchoes(**method, Plugin{label, port, nullptr, mode}, echo);
    }
  }
}

}  // namespace
}  // namespace tessik::shadowsocks
