// The HTTP-obfuscation stream as bytes, and the HTTP/2 stream transport against nghttpd -v:
// the drawn hosts, the path and the method as the server saw them.

#include "transport/vmess/h2.h"

#include <gtest/gtest.h>

#include <set>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "testing/coro_assert.h"
#include "testing/netbuf_test_util.h"
#include "testing/nghttpd_peer.h"
#include "testing/wait.h"

namespace tessik::vmess {
namespace {

namespace asio = boost::asio;

// What the server side of a pipe received, read until `n` bytes arrived.
Task<std::string> ReadSome(net::Conn& conn, size_t n) {
  std::string out(n, '\0');
  (void)co_await net::ReadFull(conn, {reinterpret_cast<uint8_t*>(out.data()), n});
  co_return out;
}

TEST(HTTPObfs, FirstWriteIsARequestAndTheRestFlowsRaw) {
  asio::io_context io;
  auto [near, far] = deadline::Pipe();
  HTTPConfig config;
  config.Host = "origin.test";
  auto conn = StreamHTTPConn(std::move(near), config);
  std::string fifty(50, 'f');
  testing::RunTask(io, [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    std::string head = std::string("GET / HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: ") +
                       kHTTPObfsUserAgent + "\r\nContent-Length: 50\r\n\r\n";
    auto write = [&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await conn->Write(testing::Bytes(fifty)));
      CO_ASSERT_TRUE(co_await conn->Write(testing::Bytes("0123456789")));
    };
    std::string got;
    auto read = [&]() -> Task<void> { got = co_await ReadSome(*far, head.size() + 60); };
    co_await (read() && write());
    EXPECT_EQ(got, head + fifty + "0123456789");

    // The answer's header is skipped; the bytes behind it in the same packet are data.
    auto answer = [&]() -> Task<void> {
      (void)co_await far->Write(
          testing::Bytes("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n01234567890123456789"));
    };
    std::string data;
    auto take = [&]() -> Task<void> { data = co_await ReadSome(*conn, 20); };
    co_await (answer() && take());
    EXPECT_EQ(data, "01234567890123456789");
  }());
}

TEST(HTTPObfs, HostAndPathAreDrawnPerConnection) {
  HTTPConfig config;
  config.Host = "fallback.test";
  config.Method = "POST";
  config.Path = {"/a", "/b"};
  config.Headers["Host"] = {"one.test", "two.test"};
  config.Headers["Accept"] = {"text/html"};
  config.Headers["Empty"] = {};
  std::set<std::string> hosts;
  std::set<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    asio::io_context io;
    auto [near, far] = deadline::Pipe();
    auto conn = StreamHTTPConn(std::move(near), config);
    std::string got;
    testing::RunTask(io, [&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto write = [&]() -> Task<void> { (void)co_await conn->Write(testing::Bytes("x")); };
      auto read = [&]() -> Task<void> {
        uint8_t buffer[4096];
        auto n = co_await far->Read(buffer);
        if (n) got.assign(reinterpret_cast<char*>(buffer), *n);
      };
      co_await (read() && write());
    }());
    EXPECT_TRUE(got.starts_with("POST /")) << got;
    EXPECT_NE(got.find("Accept: text/html\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Empty"), std::string::npos) << got;
    EXPECT_EQ(got.find("fallback.test"), std::string::npos) << got;
    hosts.insert(got.substr(got.find("Host: ") + 6, 8));
    paths.insert(got.substr(5, 2));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"one.test", "two.test"}));
  EXPECT_EQ(paths, (std::set<std::string>{"/a", "/b"}));
}

TEST(H2Peers, NghttpdSeesEveryHostThePathAndPut) {
  testing::TempDir dir;
  auto nghttpd = testing::NghttpdPeer::Start(dir, nullptr, {"-v"});
  if (!nghttpd) GTEST_SKIP() << nghttpd.error().Text();
  H2Config config;
  config.Hosts = {"a.test", "b.test", "c.test"};
  config.Path = "/video";
  asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    for (int i = 0; i < 30; ++i) {
      asio::ip::tcp::socket socket(io);
      auto [ec] =
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), (*nghttpd)->port},
                                        asio::as_tuple(asio::use_awaitable));
      CO_ASSERT_TRUE(!ec);
      auto conn =
          co_await StreamH2Conn(context::Background(), net::NewTcpConn(std::move(socket)), config);
      CO_ASSERT_TRUE(conn);
      CO_ASSERT_TRUE(co_await (*conn)->Write(testing::Bytes("hello")));
      (void)(*conn)->Close();
    }
  }());
  // The io context ran until every connection had finished closing.
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::string log = (*nghttpd)->process->Log();
    return log.find(":authority: a.test") != std::string::npos &&
           log.find(":authority: b.test") != std::string::npos &&
           log.find(":authority: c.test") != std::string::npos;
  }));
  std::string log = (*nghttpd)->process->Log();
  for (const char* host : {"a.test", "b.test", "c.test"}) {
    EXPECT_NE(log.find(std::string(":authority: ") + host), std::string::npos) << host << "\n"
                                                                               << log;
  }
  EXPECT_NE(log.find(":path: /video"), std::string::npos) << log;
  EXPECT_NE(log.find(":method: PUT"), std::string::npos) << log;
  EXPECT_NE(log.find("accept-encoding: identity"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessik::vmess
