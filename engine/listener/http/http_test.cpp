// The HTTP proxy server against raw client bytes: authentication, CONNECT, forwarding through
// the tunnel (to an origin the test tunnel plays), upgrades, keep-alive and the deadline.

#include <gtest/gtest.h>

#include <mutex>

#include "adapter/inbound/listen.h"
#include "component/auth/auth.h"
#include "listener/http/request.h"
#include "listener/http/server.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/raw_client.h"
#include "testing/record_tunnel.h"
#include "testing/run_task.h"

namespace tessik::listener::http {
namespace {

using testing::RawClient;
using testing::RecordTunnel;

// "u:p" and "v:q" in Basic form.
constexpr const char* kUP = "dTpw";
constexpr const char* kVQ = "djpx";

// An origin played by the tunnel: answers each request with `response` (or, for an upgrade,
// 101 and then an echo), and keeps the request heads it saw.
struct Origin {
  std::mutex mu;
  std::vector<std::string> heads;
  size_t bodyBytes = 0;
  bool closeAfterAnswer = false;  // as a target whose idle connections time out
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

  std::vector<std::string> Heads() {
    std::lock_guard lock(mu);
    return heads;
  }

  static Task<void> Serve(std::shared_ptr<Origin> self, std::unique_ptr<net::Conn> conn) {
    std::string pending;
    uint8_t buffer[4096];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        auto n = co_await conn->Read(buffer);
        if (!n) {
          (void)conn->Close();
          co_return;
        }
        pending.append(reinterpret_cast<char*>(buffer), *n);
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      size_t length = 0;
      if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      while (pending.size() < length) {
        auto n = co_await conn->Read(buffer);
        if (!n) {
          (void)conn->Close();
          co_return;
        }
        pending.append(reinterpret_cast<char*>(buffer), *n);
      }
      pending.erase(0, length);
      std::string response;
      {
        std::lock_guard lock(self->mu);
        self->heads.push_back(head);
        self->bodyBytes += length;
        response = self->response;
      }
      bool upgrade = head.find("Upgrade: websocket") != std::string::npos;
      if (upgrade)
        response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\n\r\n";
      auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(response.data()),
                                            response.size());
      if (!co_await conn->Write(bytes)) co_return;
      bool closeNow;
      {
        std::lock_guard lock(self->mu);
        closeNow = self->closeAfterAnswer;
      }
      if (closeNow && !upgrade) {
        (void)conn->Close();
        co_return;
      }
      if (upgrade) {
        if (!pending.empty()) {
          auto rest = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending.data()),
                                               pending.size());
          (void)co_await conn->Write(rest);
        }
        co_await RecordTunnel::Echo(std::move(conn));
        co_return;
      }
    }
  }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The origin outlives the test: streams the test leaves open end after it. A target on
    // port 443 refuses at once, as a server that speaks no TLS would.
    tunnel_ = std::make_shared<RecordTunnel>(
        [origin = origin_](std::unique_ptr<net::Conn> conn, constant::MetadataPtr m) -> Task<void> {
          if (m->Type == constant::Type::HTTPS) return RecordTunnel::Echo(std::move(conn));
          if (m->DstPort == 443) {
            (void)conn->Close();
            return RecordTunnel::Echo(std::move(conn));
          }
          return Origin::Serve(origin, std::move(conn));
        });
    config::AuthServer settings;
    settings.Enable = true;
    settings.Listen = "127.0.0.1:0";
    settings.AuthStore =
        auth::NewAuthStore(tessik::auth::NewAuthenticator({{"u", "p"}, {"v", "q"}}));
    auto l = Listener::NewWithConfig(settings, tunnel_, {tessik::inbound::WithInName("web")});
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    port_ = static_cast<uint16_t>(std::stoi(listener_->Address().substr(10)));
  }
  void TearDown() override { tessik::inbound::SetHandshakeTimeout(std::chrono::seconds(30)); }

  RawClient Client() { return RawClient("127.0.0.1", port_); }

  std::shared_ptr<Origin> origin_ = std::make_shared<Origin>();
  std::shared_ptr<RecordTunnel> tunnel_;
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

// Reads until `terminator` arrived (bounded).
std::string ReadUntil(RawClient& client, const std::string& terminator) {
  std::string got;
  while (got.find(terminator) == std::string::npos && !client.Closed()) {
    std::string more = client.Read(1);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

std::string Get(const std::string& url, const std::string& extra = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: a.example\r\n" + extra + "\r\n";
}
std::string Auth(const char* basic) {
  return std::string("Proxy-Authorization: Basic ") + basic + "\r\n";
}
const std::string kKeepAlive = "Proxy-Connection: keep-alive\r\n";

// One request on a fresh connection: exactly these bytes come back, then the server closes or
// keeps the connection.
TEST_F(HttpServerTest, RawExchanges) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    bool closed;
  };
  std::vector<Case> cases = {
      {"no credentials", Get("http://a.example/"),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"no credentials, keep-alive", Get("http://a.example/", kKeepAlive),
       "HTTP/1.1 407 Proxy Authentication Required\r\nConnection: keep-alive\r\n"
       "Keep-Alive: timeout=4\r\nProxy-Authenticate: Basic\r\nProxy-Connection: keep-alive\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"wrong password", Get("http://a.example/", "Proxy-Authorization: Basic dTp4\r\n"),
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"no colon", Get("http://a.example/", "Proxy-Authorization: Basic dXA=\r\n"),
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"empty password", Get("http://a.example/", "Proxy-Authorization: Basic dTo=\r\n"),
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"other scheme", Get("http://a.example/", "Proxy-Authorization: Digest dTpw\r\n"),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"origin form", Get("/", Auth(kUP)),
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"CONNECT 1.0, lower-case scheme",
       "CONNECT a.example:443 HTTP/1.0\r\nProxy-Authorization: basic dTpw\r\n\r\n",
       "HTTP/1.0 200 Connection established\r\n\r\n", false},
      {"forwarded", Get("http://a.example/", Auth(kUP)),
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true},
      {"malformed request", "GARBAGE\r\n\r\n", "", true},
      {"scheme and an empty query alone", Get("http:?", Auth(kUP)),
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true},
      {"scheme and an empty fragment alone", Get("http:#", Auth(kUP)),
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(c.in));
    std::string got = c.closed ? client.ReadToEnd() : client.Read(c.out.size());
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(client.Closed(), c.closed);
  }
}

TEST_F(HttpServerTest, ConnectCarriesBufferedBytesAndMetadata) {
  auto client = Client();
  ASSERT_TRUE(client.Send("CONNECT a.example:443 HTTP/1.1\r\n" + Auth(kUP) + "\r\nearly"));
  EXPECT_EQ(client.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(client.Read(5), "early");
  ASSERT_TRUE(client.Send("later"));
  EXPECT_EQ(client.Read(5), "later");
  auto m = tunnel_->Connections().at(0);
  EXPECT_EQ(m->Type, constant::Type::HTTPS);
  EXPECT_EQ(m->RemoteAddress(), "a.example:443");
  EXPECT_EQ(m->InName, "web");
  EXPECT_EQ(m->InUser, "u");
  EXPECT_EQ(m->SourceAddress().substr(0, 10), "127.0.0.1:");
  EXPECT_EQ(m->InPort, port_);
}

// A connection that proved a user goes on as that user without credentials, as another user
// with that user's credentials, and gets 403 for failing credentials.
TEST_F(HttpServerTest, UsersOnOneConnection) {
  auto client = Client();
  const std::string ok =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
      "Proxy-Connection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_TRUE(client.Send(Get("http://a.example/", kKeepAlive)));
  EXPECT_NE(ReadUntil(client, "\r\n\r\n").find("407"), std::string::npos);
  ASSERT_TRUE(client.Send(Get("http://a.example/1", kKeepAlive + Auth(kUP))));
  EXPECT_EQ(client.Read(ok.size()), ok);
  ASSERT_TRUE(client.Send(Get("http://a.example/2", kKeepAlive)));
  EXPECT_EQ(client.Read(ok.size()), ok);
  ASSERT_TRUE(client.Send(Get("http://a.example/3", kKeepAlive + Auth(kVQ))));
  EXPECT_EQ(client.Read(ok.size()), ok);
  ASSERT_TRUE(
      client.Send(Get("http://a.example/4", kKeepAlive + "Proxy-Authorization: Basic dTp4\r\n")));
  EXPECT_EQ(ReadUntil(client, "\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
            "Proxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  // Every tunnel connection carries the user of its request: never an empty one.
  auto conns = tunnel_->Connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_EQ(conns.front()->InUser, "u");
  EXPECT_EQ(conns.back()->InUser, "v");
  for (const auto& m : conns) EXPECT_FALSE(m->InUser.empty());
  auto heads = origin_->Heads();
  ASSERT_EQ(heads.size(), 3u);
  for (const auto& head : heads) {
    EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
  }
}

// Requests of one user to one place share one stream through the tunnel; a kept stream that the
// target closed meanwhile is replaced without the client seeing it.
TEST_F(HttpServerTest, KeptStreams) {
  const std::string ok =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
      "Proxy-Connection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
  auto client = Client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(Get("http://a.example/" + std::to_string(i), kKeepAlive + Auth(kUP))));
    EXPECT_EQ(client.Read(ok.size()), ok);
  }
  EXPECT_EQ(tunnel_->Connections().size(), 1u);
  {
    std::lock_guard lock(origin_->mu);
    origin_->closeAfterAnswer = true;
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(Get("http://a.example/x" + std::to_string(i), kKeepAlive + Auth(kUP))));
    EXPECT_EQ(client.Read(ok.size()), ok);
  }
  EXPECT_EQ(origin_->Heads().size(), 6u);
  // An https URL gets TLS towards the target: one that does not speak it is a bad gateway.
  ASSERT_TRUE(client.Send(Get("https://a.example/", kKeepAlive + Auth(kUP))));
  EXPECT_NE(ReadUntil(client, "\r\n\r\n").find("502 Bad Gateway"), std::string::npos);
}

TEST_F(HttpServerTest, ForwardedRequestHeaders) {
  struct Case {
    std::string in;
    std::string firstLine;
    std::string host;
    std::string dst;
  };
  std::vector<Case> cases = {
      {"GET http://h.example:80/p?q HTTP/1.1\r\nHost: \r\n" + Auth(kUP) + "\r\n",
       "GET /p?q HTTP/1.1", "Host: h.example\r\n", "h.example:80"},
      {"GET http://[::1]:80/ HTTP/1.1\r\n" + Auth(kUP) + "\r\n", "GET / HTTP/1.1",
       "Host: [::1]\r\n", "[::1]:80"},
      {"GET http://h.example:8080/ HTTP/1.1\r\n" + Auth(kUP) + "\r\n", "GET / HTTP/1.1",
       "Host: h.example:8080\r\n", "h.example:8080"},
      {"GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n" + Auth(kUP) +
           "Connection: close, X-Hop\r\nX-Hop: 1\r\nX-Keep: 2\r\nTE: trailers\r\n\r\n",
       "GET / HTTP/1.1", "Host: b.example\r\n", "b.example:80"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.in);
    auto client = Client();
    ASSERT_TRUE(client.Send(c.in));
    EXPECT_NE(client.ReadToEnd().find("200 OK"), std::string::npos);
    ASSERT_TRUE(tunnel_->WaitConnections(i + 1));
    auto head = origin_->Heads().at(i);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.firstLine);
    EXPECT_NE(head.find(c.host), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Hop"), std::string::npos) << head;
    EXPECT_EQ(head.find("Te:"), std::string::npos) << head;
    if (i == 3) {
      EXPECT_NE(head.find("X-Keep: 2"), std::string::npos) << head;
    }
    auto m = tunnel_->Connections().at(i);
    EXPECT_EQ(m->Type, constant::Type::HTTP);
    EXPECT_EQ(m->RemoteAddress(), c.dst);
  }
}

TEST_F(HttpServerTest, AnswersPassThrough) {
  struct Case {
    std::string response;
    bool keepAlive;
    std::string expect;  // a part of the answer
    bool closed;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       true},
      // A body of known length keeps a keep-alive client open, whatever the target said.
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", true,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"
       "Proxy-Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
       false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       "Transfer-Encoding: chunked\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    {
      std::lock_guard lock(origin_->mu);
      origin_->response = c.response;
    }
    auto client = Client();
    ASSERT_TRUE(client.Send(Get("http://a.example/", Auth(kUP) + (c.keepAlive ? kKeepAlive : ""))));
    std::string got = c.closed ? client.ReadToEnd() : ReadUntil(client, "\r\n\r\n");
    if (!c.closed && got.find("chunked") != std::string::npos)
      got += ReadUntil(client, "0\r\n\r\n");
    if (!c.closed && got.find("Content-Length: 3") != std::string::npos) got += client.Read(3);
    EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    if (c.closed) {
      EXPECT_TRUE(client.Closed());
    }
  }
}

TEST_F(HttpServerTest, UpgradeIsRelayedRaw) {
  auto client = Client();
  ASSERT_TRUE(client.Send("GET http://ws.example/chat HTTP/1.1\r\nHost: ws.example\r\n" +
                          Auth(kUP) +
                          "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  std::string expect =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\n\r\n";
  EXPECT_EQ(client.Read(expect.size()), expect);
  ASSERT_TRUE(client.Send("\x81\x05hello"));
  EXPECT_EQ(client.Read(7), "\x81\x05hello");
  auto head = origin_->Heads().at(0);
  EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos);
  EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(tunnel_->Connections().at(0)->RemoteAddress(), "ws.example:80");
}

TEST_F(HttpServerTest, RequestBodiesReachTheOrigin) {
  std::string body(100000, 'b');
  {
    std::lock_guard lock(origin_->mu);
    origin_->response = "HTTP/1.1 204 No Content\r\n\r\n";
  }
  auto client = Client();
  ASSERT_TRUE(client.Send("POST http://a.example/up HTTP/1.1\r\n" + Auth(kUP) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_NE(client.ReadToEnd().find("204 No Content"), std::string::npos);
  std::lock_guard lock(origin_->mu);
  EXPECT_EQ(origin_->bodyBytes, body.size());
}

TEST_F(HttpServerTest, SilentClientIsClosedByTheDeadline) {
  tessik::inbound::SetHandshakeTimeout(std::chrono::milliseconds(200));
  auto silent = Client();
  EXPECT_EQ(silent.ReadToEnd(std::chrono::seconds(10)), "");
  EXPECT_TRUE(silent.Closed());
  // So is a keep-alive client that never sends its next request.
  auto idle = Client();
  ASSERT_TRUE(idle.Send(Get("http://a.example/", kKeepAlive + Auth(kUP))));
  EXPECT_NE(idle.ReadToEnd(std::chrono::seconds(10)).find("200 OK"), std::string::npos);
  EXPECT_TRUE(idle.Closed());
}

// A client whose body arrives a byte at a time gets it decoded whole: the end of a chunked body
// (the last chunk, trailers, the blank line) comes in pieces as well.
TEST(RequestBody, ChunkedBodyArrivingByteByByte) {
  struct Case {
    const char* name;
    std::string body;  // as sent
    std::string decoded;
  };
  std::vector<Case> cases = {
      {"empty", "0\r\n\r\n", ""},
      {"empty with a trailer", "0\r\nX-T: 1\r\n\r\n", ""},
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_unique<testing::FakeConn>();
    std::string sent =
        "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
    for (char ch : sent) fake->Push(std::string(1, ch));
    std::shared_ptr<net::Conn> conn = net::BufferedConn::New(std::move(fake));
    auto* buffered = static_cast<net::BufferedConn*>(conn.get());
    auto decoded = testing::RunTask([&]() -> Task<Result<std::string>> {
      auto req = co_await ReadRequest(*buffered, conn);
      if (!req) co_return Fail(req.error());
      auto body = BodyReader(*req, nullptr);
      std::string out;
      uint8_t piece[64];
      for (;;) {
        auto n = co_await body->Read(piece);
        if (!n) {
          if (Is(n.error(), ErrEOF())) co_return out;
          co_return Fail(n.error());
        }
        out.append(reinterpret_cast<const char*>(piece), *n);
      }
    }());
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.decoded);
  }
}

}  // namespace
}  // namespace tessik::listener::http
