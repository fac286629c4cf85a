// simple-obfs against obfs-server 0.0.5 on loopback, forwarding to an echo server.

#include <gtest/gtest.h>

#include "common/net/io.h"
#include "testing/echo_peers.h"
#include "testing/loopback_dial.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "transport/simple-obfs/obfs.h"

namespace tessik::obfs {
namespace {

TEST(ObfsPeers, HttpAndTlsModesEchoFirstWritesOfEverySize) {
  auto server = testing::FindProgram("obfs-server");
  if (!server) GTEST_SKIP() << "obfs-server missing";
  testing::TempDir dir;
  testing::TcpEcho echo;
  for (std::string mode : {"http", "tls"}) {
    uint16_t port = testing::FreeLoopbackPort();
    auto peer = testing::PeerProcess::Start(
        {*server, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
         "127.0.0.1:" + std::to_string(echo.Port())},
        dir.path() + "/obfs-" + mode + ".log");
    ASSERT_TRUE(peer);
    ASSERT_TRUE((*peer)->WaitAccepting(port)) << (*peer)->Log();
    for (size_t size : {size_t{1}, size_t{16384}, size_t{40000}}) {
      boost::asio::io_context io;
      auto raw = testing::DialLoopback(io, port);
      ASSERT_TRUE(raw);
      auto conn = mode == "http" ? NewHTTPObfs(std::move(raw), "cdn.test", std::to_string(port))
                                 : NewTLSObfs(std::move(raw), "cdn.test");
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + size);
      testing::RunTask(io, [&]() -> Task<void> {
        CO_ASSERT_TRUE(
            co_await conn->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
        std::string back(size, '\0');
        auto st =
            co_await net::ReadFull(*conn, {reinterpret_cast<uint8_t*>(back.data()), back.size()});
        CO_ASSERT_TRUE(st);
        EXPECT_TRUE(back == data) << mode << " " << size;
        // The stream goes on after the first exchange.
        CO_ASSERT_TRUE(co_await conn->Write({reinterpret_cast<const uint8_t*>("more"), 4}));
        std::string more(4, '\0');
        CO_ASSERT_TRUE(co_await net::ReadFull(*conn, {reinterpret_cast<uint8_t*>(more.data()), 4}));
        EXPECT_EQ(more, "more");
        (void)conn->Close();
      }());
    }
  }
}

}  // namespace
}  // namespace tessik::obfs
