#include "dns/doh.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <set>

#include "common/sync/latch.h"
#include "component/ca/ca.h"
#include "log/log.h"
#include "testing/dns_peers.h"
#include "testing/doh3_peer.h"
#include "testing/doh_peers.h"
#include "testing/log_capture.h"
#include "testing/nghttpd_peer.h"

namespace tessik::dns::doh_test {
namespace {

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

// 28 bytes on the wire: its Base64 form would end in padding.
Msg Query(uint16_t id = 7) {
  Msg m;
  m.SetQuestion("abc.t.test.", dnsmsg::TypeA);
  m.id = id;
  return m;
}

dnsClientPtr Client(const std::string& url, std::map<std::string, std::string> params = {},
                    bool preferH3 = false) {
  return newDoHClient(url, nullptr, preferH3, params, nullptr, "");
}

void ExpectAnswer(const Result<Msg>& reply, uint16_t id) {
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->id, id);
  ASSERT_EQ(reply->answer.size(), 1u);
  EXPECT_EQ(dnsmsg::DecodeAddr(reply->answer[0])->String(), "192.0.2.77");
}

// The request form every DoH GET must have: the query with id 0, unpadded Base64url, and
// no header of the client's own beyond Accept (credentials aside).
void ExpectDohQuery(const std::string& pathAndQuery) {
  const std::string prefix = "/dns-query?dns=";
  ASSERT_EQ(pathAndQuery.rfind(prefix, 0), 0u) << pathAndQuery;
  std::string encoded = pathAndQuery.substr(prefix.size());
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
            std::string::npos)
      << encoded;
  auto wire = Query(0).Pack();
  ASSERT_TRUE(wire);
  ASSERT_NE(wire->size() % 3, 0u);
  EXPECT_EQ(encoded.size(), (wire->size() * 4 + 2) / 3);
}

class DnsOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dnsmasq_ = testing::DnsmasqPeer::Start({"--local-ttl=60", "--address=/t.test/192.0.2.77"}, why);
    if (!dnsmasq_) GTEST_SKIP() << why;
  }
  void TearDown() override { ca::ResetCertificate(); }

  std::unique_ptr<testing::DnsmasqPeer> dnsmasq_;
};

TEST_F(DnsOverHttps, ResolvesOverHttp2ThroughUnboundWithItsCertificateVerified) {
  std::string why;
  auto unbound = testing::UnboundDohPeer::Start(dnsmasq_->port(), why);
  if (!unbound) GTEST_SKIP() << why;
  ASSERT_TRUE(ca::AddCertificate(unbound->Cert().cert));
  auto client = Client(unbound->DohUrl());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Address(), unbound->DohUrl());

  Msg query = Query(7);
  auto reply = Await(client->ExchangeContext(context::Background(), query));
  ExpectAnswer(reply, 7);
  EXPECT_EQ(query.id, 7);
  // The second query rides the same client and connection.
  ExpectAnswer(Await(client->ExchangeContext(context::Background(), Query(9))), 9);
  EXPECT_GE(dnsmasq_->QueryCount("A", "abc.t.test"), 1);

  // The caller's own cancellation ends the query as it is and keeps the client.
  testing::LogCapture logs;
  auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto canceled = Await(client->ExchangeContext(ctx, Query()));
  log::SetLevel(level);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), context::ErrCanceled())) << canceled.error().Text();
  EXPECT_FALSE(logs.Contains("http client")) << logs.Text();
  ExpectAnswer(Await(client->ExchangeContext(context::Background(), Query(3))), 3);

  // Without the test authority the handshake fails, and the error names the URL.
  ca::ResetCertificate();
  auto strict = Client(unbound->DohUrl());
  auto refused = Await(strict->ExchangeContext(context::Background(), Query()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("requesting " + unbound->DohUrl() + ": "),
            std::string::npos)
      << refused.error().Text();
}

TEST_F(DnsOverHttps, ResolvesOverHttp11WithTheExactRequestForm) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "http" : "https");
    std::string why;
    auto peer = testing::PyDohPeer::Start(dnsmasq_->port(), plain, why);
    if (!peer) GTEST_SKIP() << why;
    auto client = Client(peer->Url("/dns-query"), {{"skip-cert-verify", "true"}});
    Msg query = Query(7);
    ExpectAnswer(Await(client->ExchangeContext(context::Background(), query)), 7);
    ExpectAnswer(Await(client->ExchangeContext(context::Background(), query)), 7);

    // Eight at once share at most two HTTP/1.1 connections.
    auto many = [client]() -> Task<void> {
      auto executor = co_await asio::this_coro::executor;
      auto latch = std::make_shared<sync::Latch>(8);
      for (int i = 0; i < 8; ++i) {
        auto one = [client, latch]() -> Task<void> {
          auto reply = co_await client->ExchangeContext(context::Background(), Query(7));
          EXPECT_TRUE(reply) << reply.error().Text();
          latch->CountDown();
        };
        Spawn(executor, std::move(one));
      }
      co_await latch->Wait();
    };
    Await(many());

    auto requests = peer->Requests();
    ASSERT_EQ(requests.size(), 10u);
    std::set<int> connections;
    for (const auto& req : requests) connections.insert(req.clientPort);
    EXPECT_LE(connections.size(), 2u);
    for (const auto& req : requests) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.dnsId, 0);
      ExpectDohQuery(req.path + "?" + req.query);
      EXPECT_EQ(req.Header("accept"), "application/dns-message");
      EXPECT_FALSE(req.HasHeader("user-agent"));
      EXPECT_FALSE(req.HasHeader("accept-encoding"));
      for (const auto& [name, value] : req.headers) {
        EXPECT_TRUE(name == "host" || name == "accept") << name << ": " << value;
      }
    }
  }
}

TEST_F(DnsOverHttps, Http2RequestFormCredentialsAndA404) {
  testing::TempDir dir;
  testing::PemPair cert = testing::DnsServerCert();
  auto nghttpd = testing::NghttpdPeer::Start(dir, &cert, {"-v"});
  if (!nghttpd) GTEST_SKIP() << nghttpd.error().Text();
  const std::string port = std::to_string((*nghttpd)->port);
  const std::string publicUrl = "https://127.0.0.1:" + port + "/dns-query";
  auto client = Client("https://doh-user:s3cr3t-pass@127.0.0.1:" + port + "/dns-query",
                       {{"skip-cert-verify", "true"}});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Address(), publicUrl);

  testing::LogCapture logs;
  auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  auto reply = Await(client->ExchangeContext(context::Background(), Query()));
  log::SetLevel(level);
  ASSERT_FALSE(reply);
  const std::string status = "expected status 200, got 404 from " + publicUrl;
  EXPECT_EQ(reply.error().Text(), status + " (resErr:<nil>)");
  EXPECT_TRUE(logs.Contains("re-creating the http client due to " + status)) << logs.Text();
  EXPECT_EQ(logs.Text().find("s3cr3t"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("doh-user"), std::string::npos) << logs.Text();

  // nghttpd -v prints each header field of a request as it arrives.
  std::map<std::string, std::string> headers;
  std::istringstream lines((*nghttpd)->process->Log());
  for (std::string line; std::getline(lines, line);) {
    // "recv (stream_id=1) name: value", or "(stream_id=1, sensitive)" for credentials.
    size_t at = line.find("recv (stream_id=1");
    if (at == std::string::npos) continue;
    line = line.substr(line.find(") ", at) + 2);
    size_t colon = line.find(": ", 1);
    if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  ASSERT_FALSE(headers.empty()) << (*nghttpd)->process->Log();
  EXPECT_EQ(headers[":method"], "GET");
  ExpectDohQuery(headers[":path"]);
  EXPECT_EQ(headers["accept"], "application/dns-message");
  // "doh-user:s3cr3t-pass"
  EXPECT_EQ(headers["authorization"], "Basic ZG9oLXVzZXI6czNjcjN0LXBhc3M=");
  std::set<std::string> names;
  for (const auto& [name, value] : headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{":authority", ":method", ":path", ":scheme", "accept",
                                          "authorization"}));
}

TEST_F(DnsOverHttps, RefusesABodyLongerThanADnsMessage) {
  std::string why;
  auto peer = testing::PyDohPeer::Start(dnsmasq_->port(), false, why);
  if (!peer) GTEST_SKIP() << why;
  for (const char* path : {"/big", "/bigchunked"}) {
    SCOPED_TRACE(path);
    auto client = Client(peer->Url(path), {{"skip-cert-verify", "true"}});
    auto reply = Await(client->ExchangeContext(context::Background(), Query()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text().rfind("reading " + peer->Url(path) + ": ", 0), 0u)
        << reply.error().Text();
    EXPECT_TRUE(Is(reply.error(), httpclient::ErrBodyTooLarge())) << reply.error().Text();
  }
}

TEST(DnsOverHttpsSetup, VersionsFollowPreferH3AndTheH3Parameter) {
  struct Case {
    bool preferH3;
    std::map<std::string, std::string> params;
    std::vector<std::string> versions;
  };
  const std::vector<Case> cases = {
      {false, {}, {"http/1.1", "h2"}},
      {true, {}, {"http/1.1", "h2", "h3"}},
      {false, {{"h3", "true"}}, {"h3"}},
      {true, {{"h3", "TRUE"}}, {"http/1.1", "h2", "h3"}},
  };
  for (const auto& c : cases) {
    auto client = std::dynamic_pointer_cast<dnsOverHTTPS>(
        Client("https://127.0.0.1:1/dns-query", c.params, c.preferH3));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->HttpVersions(), c.versions);
  }
}

// HTTP/3 over our QUIC: "h3" alone dials QUIC at once; prefer-h3 races QUIC and TLS.
class DnsOverHttp3 : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing::DnsServerCert();
    peer_ = testing::Doh3Peer::Start(cert_);
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(ca::AddCertificate(cert_.cert));
    level_ = log::Level();
    log::SetLevel(log::LogLevel::DEBUG);
  }
  void TearDown() override {
    log::SetLevel(level_);
    ca::ResetCertificate();
  }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(peer_->port()) + "/dns-query";
  }

  testing::PemPair cert_;
  std::unique_ptr<testing::Doh3Peer> peer_;
  log::LogLevel level_{};
};

TEST_F(DnsOverHttp3, TheH3ParameterResolvesOverOneQuicConnection) {
  testing::LogCapture logs;
  auto client = Client(Url(), {{"h3", "true"}});
  ASSERT_TRUE(client);
  Msg query = Query(7);
  ExpectAnswer(Await(client->ExchangeContext(context::Background(), query)), 7);
  EXPECT_EQ(query.id, 7);
  ExpectAnswer(Await(client->ExchangeContext(context::Background(), Query(9))), 9);
  EXPECT_EQ(peer_->Connections(), 1);
  EXPECT_TRUE(logs.Contains("[" + Url() + "] using HTTP/3 for this upstream: QUIC was faster"))
      << logs.Text();
  EXPECT_FALSE(logs.Contains("probing")) << logs.Text();
  auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.dnsId, 0);
    ExpectDohQuery(r.path);
    EXPECT_FALSE(r.Has("user-agent"));
    EXPECT_FALSE(r.Has("accept-encoding"));
    EXPECT_TRUE(r.Has("accept"));
  }
}

// A new connection to the same server resumes with the ticket of an earlier one and its query
// goes as 0-RTT, which the server takes. The ticket may follow the first answer, so a few
// rounds are allowed for it to arrive.
TEST_F(DnsOverHttp3, AReconnectionSendsItsQueryAsZeroRtt) {
  auto client = Client(Url(), {{"h3", "true"}});
  ASSERT_TRUE(client);
  for (int round = 0; round < 5 && peer_->ZeroRttConnections() == 0; ++round) {
    ExpectAnswer(Await(client->ExchangeContext(context::Background(), Query(11))), 11);
    client->ResetConnection();
  }
  EXPECT_GE(peer_->Connections(), 2);
  EXPECT_EQ(peer_->ZeroRttConnections(), 1);
  for (const auto& r : peer_->Requests()) EXPECT_EQ(r.method, "GET");
}

// The TLS probe is refused at once (nothing listens on TCP), so HTTP/3 wins before QUIC is done.
TEST_F(DnsOverHttp3, PreferH3TakesHttp3WhenTlsFailsFirst) {
  testing::LogCapture logs;
  auto client = Client(Url(), {}, true);
  ExpectAnswer(Await(client->ExchangeContext(context::Background(), Query(5))), 5);
  EXPECT_TRUE(logs.Contains("probing TLS: opening TLS connection: ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("using HTTP/3 for this upstream: QUIC was faster")) << logs.Text();
  EXPECT_EQ(peer_->Requests().size(), 1u);
}

// "h3" alone has no fallback: with no QUIC server, the query ends at its deadline and not a
// single TCP connection is tried.
TEST(DnsOverHttp3Setup, TheH3ParameterNeverFallsBackToTcp) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // A silent QUIC server on the same port: without it the kernel's port-unreachable answer
  // could end the dial early, and whether it did raced the deadline.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(udp, 0);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(udp);
    ::close(fd);
    GTEST_SKIP() << "the UDP port of the TCP listener is taken";
  }
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dns-query";
  auto client = Client(url, {{"h3", "true"}});
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto reply = Await(client->ExchangeContext(ctx, Query()));
  cancel();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), context::ErrDeadlineExceeded())) << reply.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(udp);
  ::close(fd);
}

// A server that accepts and never speaks TLS: the caller's deadline ends the query, and the
// dial's connection is closed soon after instead of waiting in its handshake for ever.
TEST(DnsOverHttpsSilent, TheCallersDeadlineClosesTheStuckHandshake) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto client =
      Client("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dns-query");
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
  auto reply = Await(client->ExchangeContext(ctx, Query()));
  cancel();
  ASSERT_FALSE(reply);
  // Every connection the client made is closed within a bound far below any of its own
  // time-outs: the close is what ends the handshake's read.
  pollfd waitAccept{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waitAccept, 1, 10'000), 1);
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  bool closed = false;
  char sink[4096];
  pollfd waitClose{peer, POLLIN, 0};
  while (::poll(&waitClose, 1, 5'000) == 1) {
    if (::read(peer, sink, sizeof sink) <= 0) {
      closed = true;
      break;
    }
  }
  ::close(peer);
  ::close(listener);
  EXPECT_TRUE(closed);
}

// unbound serves DoH over TLS only: the QUIC probe gets no answer, TLS wins the race and the
// client stays on HTTP/2.
TEST_F(DnsOverHttps, PreferH3AgainstATlsOnlyServerStaysOnHttp2) {
  std::string why;
  auto unbound = testing::UnboundDohPeer::Start(dnsmasq_->port(), why);
  if (!unbound) GTEST_SKIP() << why;
  ASSERT_TRUE(ca::AddCertificate(unbound->Cert().cert));
  testing::LogCapture logs;
  auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  auto client = Client(unbound->DohUrl(), {}, true);
  auto reply = Await(client->ExchangeContext(context::Background(), Query(4)));
  log::SetLevel(level);
  ExpectAnswer(reply, 4);
  EXPECT_TRUE(logs.Contains("using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it"))
      << logs.Text();
}

}  // namespace
}  // namespace tessik::dns::doh_test
