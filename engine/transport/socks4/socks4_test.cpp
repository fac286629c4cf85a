#include "transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "component/auth/auth.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::socks4 {
namespace {

using Bytes = std::vector<uint8_t>;

std::pair<ServerHandshakeResult, std::string> Serve(const Bytes& in,
                                                    const auth::Authenticator* authenticator) {
  boost::asio::io_context io;
  testing::FakeConn conn;
  conn.Push(std::string(in.begin(), in.end()));
  conn.Push(ErrEOF());
  auto result = testing::RunTask(io, ServerHandshake(conn, authenticator));
  return {std::move(result), conn.written};
}

Bytes Request(uint8_t command, std::array<uint8_t, 4> ip, std::string user, std::string host,
              bool withHost) {
  Bytes b = {4, command, 0x1f, 0x90, ip[0], ip[1], ip[2], ip[3]};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(0);
  if (withHost) {
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(0);
  }
  return b;
}

TEST(Socks4Server, Requests) {
  auto users = auth::NewAuthenticator({{"alice", ""}});
  struct Case {
    std::string name;
    Bytes in;
    bool withAuth;
    std::string addr;
    std::string reply;  // empty: none written
    std::string error;
  };
  auto reply = [](uint8_t code, std::array<uint8_t, 4> ip) {
    return std::string({0, static_cast<char>(code), 0x1f, static_cast<char>(0x90),
                        static_cast<char>(ip[0]), static_cast<char>(ip[1]),
                        static_cast<char>(ip[2]), static_cast<char>(ip[3])});
  };
  const Case cases[] = {
      {"plain", Request(1, {1, 2, 3, 4}, "", "", false), false, "1.2.3.4:8080",
       reply(90, {1, 2, 3, 4}), ""},
      {"0.0.0.0 is plain", Request(1, {0, 0, 0, 0}, "u", "", false), false, "0.0.0.0:8080",
       reply(90, {0, 0, 0, 0}), ""},
      {"socks4a", Request(1, {0, 0, 0, 1}, "u", "a.test", true), false, "a.test:8080",
       reply(90, {0, 0, 0, 1}), ""},
      {"socks4a 255", Request(1, {0, 0, 0, 255}, "", "::1", true), false, "[::1]:8080",
       reply(90, {0, 0, 0, 255}), ""},
      {"socks4a empty host", Request(1, {0, 0, 0, 7}, "", "", true), false, "0.0.0.7:8080",
       reply(90, {0, 0, 0, 7}), ""},
      {"0.0.1.0 is plain", Request(1, {0, 0, 1, 0}, "", "", false), false, "0.0.1.0:8080",
       reply(90, {0, 0, 1, 0}), ""},
      {"known user", Request(1, {1, 2, 3, 4}, "alice", "", false), true, "1.2.3.4:8080",
       reply(90, {1, 2, 3, 4}), ""},
      {"unknown user", Request(1, {1, 2, 3, 4}, "bob", "", false), true, "1.2.3.4:8080",
       reply(93, {1, 2, 3, 4}),
       "request rejected because the client program and identd report different user-ids"},
      {"empty user", Request(1, {1, 2, 3, 4}, "", "", false), true, "1.2.3.4:8080",
       reply(93, {1, 2, 3, 4}),
       "request rejected because the client program and identd report different user-ids"},
      {"bind", Request(2, {1, 2, 3, 4}, "", "", false), false, "", "", "command not supported"},
      {"version", {5, 1, 0, 80, 1, 2, 3, 4, 0}, false, "", "", "version code mismatched"},
      {"long user", Request(1, {1, 2, 3, 4}, std::string(256, 'u'), "", false), false, "", "",
       "user id too long"},
      {"long host", Request(1, {0, 0, 0, 1}, "", std::string(256, 'h'), true), false, "", "",
       "host name too long"},
      {"user of 255", Request(1, {1, 2, 3, 4}, std::string(255, 'u'), "", false), false,
       "1.2.3.4:8080", reply(90, {1, 2, 3, 4}), ""},
      {"cut short", {4, 1, 0}, false, "", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto [result, written] = Serve(c.in, c.withAuth ? users.get() : nullptr);
    EXPECT_EQ(written, c.reply) << c.name;
    EXPECT_EQ(result.addr, c.addr) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result.status) << c.name;
      EXPECT_EQ(result.command, CmdConnect) << c.name;
    } else {
      ASSERT_FALSE(result.status) << c.name;
      EXPECT_EQ(result.status.error().Text(), c.error) << c.name;
    }
  }
}

TEST(Socks4Fuzz, RequestsEndCleanly) {
  auto users = auth::NewAuthenticator({{"alice", ""}});
  const std::set<std::string> texts = {
      "version code mismatched", "command not supported", "user id too long", "host name too long",
      "request rejected because the client program and identd report different user-ids"};
  int failed = testing::FuzzDecoder(Request(1, {0, 0, 0, 1}, "alice", "a.test", true), 21, 400,
                                    texts, [&](net::Conn& c) -> Task<Status> {
                                      auto r = co_await ServerHandshake(c, users.get());
                                      co_return r.status;
                                    });
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace tessik::socks4
