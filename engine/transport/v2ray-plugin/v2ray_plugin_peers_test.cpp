// The v2ray-plugin client (with its multiplexing) against ss-v2ray-plugin 1.3.1 in server mode,
// over ws and ws+tls, forwarding to an echo server in place of a Shadowsocks server.

#include <gtest/gtest.h>

#include "common/net/io.h"
#include "component/ca/ca.h"
#include "testing/echo_peers.h"
#include "testing/loopback_dial.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

namespace tessik::v2rayplugin {
namespace {

TEST(V2rayPluginPeers, MuxOverWebsocketAndTls) {
  auto plugin = testing::FindProgram("ss-v2ray-plugin");
  if (!plugin) GTEST_SKIP() << "ss-v2ray-plugin missing";
  testing::TempDir dir;
  testing::TcpEcho echo;
  testing::CertSpec spec;
  spec.commonName = "plugin.test";
  spec.dnsNames = {"plugin.test"};
  auto pair = testing::MakeCert(spec);
  std::string cert = dir.Write("plugin.crt", pair.cert);
  std::string key = dir.Write("plugin.key", pair.key);
  for (bool tls : {false, true}) {
    uint16_t port = testing::FreeLoopbackPort();
    std::vector<std::string> argv = {*plugin,       "-server",
                                     "-host",       "plugin.test",
                                     "-path",       "/v2",
                                     "-localAddr",  "127.0.0.1",
                                     "-localPort",  std::to_string(port),
                                     "-remoteAddr", "127.0.0.1",
                                     "-remotePort", std::to_string(echo.Port())};
    if (tls) argv.insert(argv.end(), {"-tls", "-cert", cert, "-key", key});
    auto peer = testing::PeerProcess::Start(argv, dir.path() + (tls ? "/tls.log" : "/ws.log"));
    ASSERT_TRUE(peer);
    ASSERT_TRUE((*peer)->WaitAccepting(port)) << (*peer)->Log();

    Option option;
    option.Host = "plugin.test";
    option.Port = std::to_string(port);
    option.Path = "/v2";
    option.Mux = true;
    option.TLS = tls;
    option.Fingerprint = ca::CalculateFingerprint(testing::CertDer(pair.cert));
    V2rayObfs obfs(option);
    // Two connections share the adapter's settings.
    for (int round = 0; round < 2; ++round) {
      boost::asio::io_context io;
      auto raw = testing::DialLoopback(io, port);
      ASSERT_TRUE(raw);
      std::string data(100000, 'v');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 3 + round);
      testing::RunTask(io, [&]() -> Task<void> {
        auto conn = co_await obfs.NewV2rayObfs(context::Background(), std::move(raw));
        CO_ASSERT_TRUE(conn);
        CO_ASSERT_TRUE(
            co_await (*conn)->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
        std::string back(data.size(), '\0');
        auto st =
            co_await net::ReadFull(**conn, {reinterpret_cast<uint8_t*>(back.data()), back.size()});
        CO_ASSERT_TRUE(st);
        EXPECT_TRUE(back == data) << (tls ? "tls" : "ws");
        (void)(*conn)->Close();
      }());
    }
  }
}

}  // namespace
}  // namespace tessik::v2rayplugin
