#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/net/io.h"
#include "component/auth/auth.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::socks5 {
namespace {

using testing::FakeConn;
using Bytes = std::vector<uint8_t>;

Bytes Of(const Addr& a) {
  return {a.Bytes().begin(), a.Bytes().end()};
}
std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(Socks5Addr, ParseAddrForms) {
  struct Case {
    std::string text;
    Bytes want;
  };
  std::string name11 = "example.com";
  Bytes named = {3, 11};
  named.insert(named.end(), name11.begin(), name11.end());
  named.insert(named.end(), {1, 187});
  Bytes v6 = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187};
  const Case cases[] = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}},
      {"[::ffff:1.2.3.4]:80", {1, 1, 2, 3, 4, 0, 80}},
      {"example.com:443", named},
      {"[2001:db8::1]:443", v6},
      {":53", {3, 0, 0, 53}},
      {"[fe80::1%eth0]:1", {}},  // filled below: a zoned literal is a name
      {"1.2.3.4:65536", {}},
      {"1.2.3.4:-1", {}},
      {"1.2.3.4:http", {}},
      {"1.2.3.4", {}},
      {std::string(255, 'a') + ":1", {}},
      {std::string(256, 'a') + ":1", {}},
  };
  for (const auto& c : cases) {
    Addr got = ParseAddr(c.text);
    if (c.text.starts_with("[fe80")) {
      EXPECT_EQ(got.Type(), AtypDomainName);
      EXPECT_EQ(got.String(), "[fe80::1%eth0]:1");
    } else if (c.text.size() == 257) {
      EXPECT_EQ(got.size(), MaxAddrLen) << "255-byte name";
    } else {
      EXPECT_EQ(Of(got), c.want) << c.text;
    }
  }
}

TEST(Socks5Addr, StdAddrPortKeepsSixteenBytesAndStringsRoundTrip) {
  auto mapped = *net::IpAddr::Parse("::ffff:1.2.3.4");
  EXPECT_EQ(AddrFromStdAddrPort(mapped, 80).size(), 19u);
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Tcp(mapped, 80)).size(), 7u);
  EXPECT_EQ(AddrFromStdAddrPort(net::IpAddr(), 1).size(), 19u);
  EXPECT_EQ(AddrFromStdAddrPort(*net::IpAddr::Parse("fe80::1%eth0"), 1).size(), 19u);
  EXPECT_EQ(ParseAddr("[2001:db8::1]:443").String(), "[2001:db8::1]:443");
  EXPECT_EQ(ParseAddr("example.com:443").String(), "example.com:443");
  EXPECT_EQ(Addr(Bytes{9, 1, 2}).String(), ":");
  EXPECT_FALSE(ParseAddr("example.com:443").UDPAddr().IsValid());
  EXPECT_EQ(ParseAddr("1.2.3.4:5").UDPAddr().String(), "1.2.3.4:5");
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr()).size(), 0u);
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Domain("a.test", 9)).String(), "a.test:9");
}

TEST(Socks5Addr, SplitAddrTakesOnlyWholeAddresses) {
  EXPECT_TRUE(SplitAddr(Bytes{}).empty());
  EXPECT_TRUE(SplitAddr(Bytes{3}).empty());
  EXPECT_TRUE(SplitAddr(Bytes{1, 1, 2, 3, 4, 0}).empty());
  EXPECT_TRUE(SplitAddr(Bytes{5, 1, 2, 3, 4, 0, 80}).empty());
  EXPECT_EQ(SplitAddr(Bytes{1, 1, 2, 3, 4, 0, 80, 9, 9}).size(), 7u);
  EXPECT_EQ(SplitAddr(Bytes{3, 1, 'a', 0, 1}).String(), "a:1");
}

TEST(Socks5Udp, DatagramsEncodeAndDecode) {
  EXPECT_EQ(EncodeUDPPacket(Addr(), Bytes{1}).error().Text(), "address is invalid");
  auto encoded = EncodeUDPPacket(ParseAddr("1.2.3.4:53"), Bytes{'x', 'y'});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, (Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'x', 'y'}));
  auto decoded = DecodeUDPPacket(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->addr.String(), "1.2.3.4:53");
  EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), (Bytes{'x', 'y'}));

  const std::pair<Bytes, std::string> bad[] = {
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1}, "discarding fragmented payload"},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 1}, "reserved fields should be zero"},
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 0, 0, 1, 1, 2}, "failed to read UDP header"},
  };
  for (const auto& [datagram, text] : bad) {
    auto r = DecodeUDPPacket(datagram);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), text);
  }
}

// Runs the server handshake on a scripted connection fed `in`; gives the result and what the
// server wrote.
std::pair<ServerHandshakeResult, std::string> Serve(const Bytes& in,
                                                    const auth::Authenticator* authenticator) {
  boost::asio::io_context io;
  FakeConn conn;
  conn.Push(Str(in));
  conn.Push(ErrEOF());
  auto result = testing::RunTask(io, ServerHandshake(conn, authenticator));
  return {std::move(result), conn.written};
}

TEST(Socks5Server, Replies) {
  auto users = auth::NewAuthenticator({{"user", "pass"}});
  const Bytes connect = {5, 1, 0, 1, 1, 2, 3, 4, 0, 80};
  const std::string okReply = std::string("\x05\x00\x00\x01\x0a\x00\x00\x01\x03\xe8", 10);
  struct Case {
    std::string name;
    Bytes in;
    bool withAuth;
    std::string written;
    std::string error;  // empty: success
  };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"no auth", join({5, 1, 0}, connect), false, std::string("\x05\x00", 2) + okReply, ""},
      {"only method 2 without authenticator passes any pair",
       join({5, 1, 2, 1, 1, 'x', 1, 'y'}, connect), false,
       std::string("\x05\x02\x01\x00", 4) + okReply, ""},
      {"authenticator asks even when 0 is offered", join({5, 1, 0, 1, 4}, {}), true,
       std::string("\x05\x02", 2), "EOF"},
      {"right password", join({5, 1, 2, 1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'}, connect),
       true, std::string("\x05\x02\x01\x00", 4) + okReply, ""},
      {"wrong password",
       {5, 1, 2, 1, 4, 'u', 's', 'e', 'r', 1, 'x'},
       true,
       std::string("\x05\x02\x01\x01", 4),
       "auth failed"},
      {"empty user", {5, 1, 2, 1, 0}, true, std::string("\x05\x02\x01\x01", 4), "auth failed"},
      {"empty password",
       {5, 1, 2, 1, 1, 'u', 0},
       true,
       std::string("\x05\x02\x01\x01", 4),
       "auth failed"},
      {"bind gets no reply",
       {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80},
       false,
       std::string("\x05\x00", 2),
       "SOCKS error: 7"},
      {"address type 5 gets no reply",
       {5, 1, 0, 5, 1, 0, 5, 1, 2, 3, 4, 0, 80},
       false,
       std::string("\x05\x00", 2),
       "SOCKS error: 8"},
  };
  for (const auto& c : cases) {
    auto [result, written] = Serve(c.in, c.withAuth ? users.get() : nullptr);
    EXPECT_EQ(written, c.written) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result.status) << c.name << ": " << result.status.error().Text();
      EXPECT_EQ(result.target.String(), "1.2.3.4:80") << c.name;
      EXPECT_EQ(result.command, CmdConnect);
    } else {
      ASSERT_FALSE(result.status) << c.name;
      EXPECT_EQ(result.status.error().Text(), c.error) << c.name;
    }
  }
  auto [wrong, _] = Serve({5, 1, 2, 1, 4, 'u', 's', 'e', 'r', 1, 'x'}, users.get());
  EXPECT_TRUE(Is(wrong.status.error(), ErrAuth()));
  EXPECT_EQ(wrong.user, "user");
  auto [bind, __] = Serve({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, nullptr);
  EXPECT_EQ(bind.command, CmdBind);
  EXPECT_EQ(bind.target.String(), "1.2.3.4:80");
  EXPECT_EQ(SocksErrorCode(bind.status.error()), ErrCommandNotSupported);
}

// Runs the client handshake against scripted server bytes; gives the result and what the
// client wrote.
std::pair<Result<Addr>, std::string> Client(const Bytes& server, const User* user) {
  boost::asio::io_context io;
  FakeConn conn;
  conn.Push(Str(server));
  conn.Push(ErrEOF());
  auto result =
      testing::RunTask(io, ClientHandshake(conn, ParseAddr("a.test:80"), CmdConnect, user));
  return {std::move(result), conn.written};
}

TEST(Socks5Client, HandshakeOutcomes) {
  const User user{"u", "pw"};
  const Bytes bound = {1, 127, 0, 0, 1, 0x1f, 0x90};
  auto reply = [&](uint8_t rep) {
    Bytes r = {5, rep, 0};
    r.insert(r.end(), bound.begin(), bound.end());
    return r;
  };
  Bytes plain = {5, 0};
  Bytes ok = reply(0);
  plain.insert(plain.end(), ok.begin(), ok.end());
  auto [good, written] = Client(plain, nullptr);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->String(), "127.0.0.1:8080");
  EXPECT_EQ(written, std::string("\x05\x01\x00\x05\x01\x00\x03\x06"
                                 "a.test\x00\x50",
                                 16));

  Bytes authed = {5, 2, 1, 0};
  authed.insert(authed.end(), ok.begin(), ok.end());
  auto [viaAuth, authWritten] = Client(authed, &user);
  ASSERT_TRUE(viaAuth);
  EXPECT_EQ(authWritten.substr(0, 9), std::string("\x05\x01\x02\x01\x01u\x02pw", 9));

  Bytes refused = {5, 0};
  Bytes five = reply(5);
  refused.insert(refused.end(), five.begin(), five.end());
  const std::pair<std::pair<Bytes, const User*>, std::string> failures[] = {
      {{refused, nullptr}, "SOCKS error: 5"},
      {{{4, 0}, nullptr}, "SOCKS version error"},
      {{{5, 2}, nullptr}, "auth failed"},
      {{{5, 2, 1, 1}, &user}, "rejected username/password"},
      {{{5, 0xff}, nullptr}, "SOCKS need auth"},
      {{{5, 0, 5, 0, 0, 9}, nullptr}, "SOCKS error: 8"},
  };
  for (const auto& [in, text] : failures) {
    auto [r, _] = Client(in.first, in.second);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), text);
  }
}

// Over a TCP socket the client takes its answers in whatever pieces they arrive, never a byte
// beyond the reply (the stream's first bytes stay for the caller), and reports a cut reply and
// a closed connection as it does over any stream.
TEST(Socks5Client, OverASocketTakesTheRepliesInAnyPieces) {
  using std::chrono::milliseconds;
  const User user{"u", "pw"};
  const std::string request = std::string("\x05\x01\x00\x03\x06" "a.test\x00\x50", 13);
  struct Case {
    const User* user;
    std::vector<std::string> pieces;  // the server's answer, written apart after the request
    std::string bound;                // or the error text
    std::string after;                // what the caller reads next
  };
  const Case cases[] = {
      {nullptr, {std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90" "hello", 15)},
       "127.0.0.1:8080", "hello"},
      {&user,
       {std::string("\x05\x00\x00\x01", 4), std::string("\x7f\x00\x00\x01\x1f\x90", 6), "hi"},
       "127.0.0.1:8080", "hi"},
      {nullptr, {std::string("\x05\x00\x00\x03\x04" "ab", 7), std::string("cd\x00\x50!", 5)},
       "abcd:80", "!"},
      {nullptr, {std::string("\x05\x00\x00\x01\x7f\x00", 6)}, "unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    auto [client, server] = testing::TcpConnPair(io);
    std::string serverGot;
    boost::asio::co_spawn(
        io,
        [&, srv = server.get()]() -> net::Awaitable<void> {
          // The method choice, then (with a user) the sub-negotiation's answer.
          auto take = [&](size_t n) -> net::Awaitable<bool> {
            std::vector<uint8_t> in(n);
            if (!co_await net::ReadFull(*srv, in)) co_return false;
            serverGot.append(in.begin(), in.end());
            co_return true;
          };
          if (!co_await take(3)) co_return;
          const uint8_t method[2] = {5, static_cast<uint8_t>(c.user ? 2 : 0)};
          (void)co_await srv->Write(method);
          if (c.user) {
            if (!co_await take(6)) co_return;
            const uint8_t ok[2] = {1, 0};
            (void)co_await srv->Write(ok);
          }
          if (!co_await take(request.size())) co_return;
          for (const std::string& piece : c.pieces) {
            (void)co_await srv->Write(testing::Bytes(piece));
            co_await testing::Sleep(milliseconds(5));
          }
          (void)srv->Close();
        },
        boost::asio::detached);
    testing::RunTask(io, [&, cli = client.get()]() -> net::Awaitable<void> {
      auto r = co_await ClientHandshake(*cli, ParseAddr("a.test:80"), CmdConnect, c.user);
      EXPECT_EQ(r ? r->String() : r.error().Text(), c.bound);
      if (!r) co_return;
      std::string after;
      uint8_t buf[16];
      for (auto n = co_await cli->Read(buf); n; n = co_await cli->Read(buf)) {
        after += testing::Text({buf, *n});
      }
      EXPECT_EQ(after, c.after);
    }());
    const std::string greeting = c.user ? std::string("\x05\x01\x02\x01\x01u\x02pw", 9)
                                        : std::string("\x05\x01\x00", 3);
    EXPECT_EQ(serverGot, greeting + request);
  }

  boost::asio::io_context io;
  auto [client, server] = testing::TcpConnPair(io);
  (void)client->Close();
  auto closed = testing::RunTask(io, ClientHandshake(*client, ParseAddr("a.test:80"), CmdConnect,
                                                     nullptr));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrNetClosing()));
}

TEST(Socks5Fuzz, HandshakesAndAddressesEndCleanly) {
  std::set<std::string> texts = {"auth failed", "SOCKS version error", "SOCKS need auth",
                                 "rejected username/password"};
  for (int code = 0; code < 256; ++code) texts.insert("SOCKS error: " + std::to_string(code));
  auto users = auth::NewAuthenticator({{"user", "pass"}});
  const Bytes serverIn = {5,   2, 0, 2, 1, 4, 'u', 's', 'e', 'r', 4,   'p', 'a', 's',
                          's', 5, 1, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 0,   80};
  int failed = testing::FuzzDecoder(serverIn, 11, 200, texts, [&](net::Conn& c) -> Task<Status> {
    auto r = co_await ServerHandshake(c, users.get());
    co_return r.status;
  });
  EXPECT_GT(failed, 0);
  const Bytes clientIn = {5, 2, 1, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  const User user{"u", "p"};
  testing::FuzzDecoder(clientIn, 12, 200, texts, [&](net::Conn& c) -> Task<Status> {
    auto r = co_await ClientHandshake(c, ParseAddr("1.2.3.4:5"), CmdConnect, &user);
    if (!r) co_return Fail(r.error());
    co_return Status{};
  });

  const Bytes datagram = {0, 0, 0, 3, 4, 'a', '.', 'b', 'c', 0, 53, 1, 2, 3};
  const std::set<std::string> udpTexts = {
      "insufficient length of packet", "reserved fields should be zero",
      "discarding fragmented payload", "failed to read UDP header"};
  for (const auto& m : testing::Mutations(datagram, 13, 400)) {
    auto r = DecodeUDPPacket(m);
    if (!r) {
      EXPECT_TRUE(udpTexts.contains(r.error().Text())) << r.error().Text();
      continue;
    }
    EXPECT_LE(r->addr.size() + 3 + r->payload.size(), m.size());
  }
}

}  // namespace
}  // namespace tessik::socks5
