// The SOCKS server against raw client bytes (SOCKS4, SOCKS4a, SOCKS5 and its UDP relay), the
// mixed port's choice between SOCKS and HTTP, and what the protocol servers' admission hands
// to a protocol.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "adapter/inbound/listen.h"
#include "component/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/server.h"
#include "listener/stream/server.h"
#include "testing/raw_client.h"
#include "testing/record_tunnel.h"
#include "testing/tcp_segments.h"
#include "testing/wait.h"

namespace tessik::listener::socks {
namespace {

using testing::RawClient;
using testing::RecordTunnel;

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The success reply of a listener on 127.0.0.1:port: its own address.
std::string Bound(uint16_t port) {
  return B({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
}

class SocksServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_ = std::make_shared<RecordTunnel>();
    open_ = Start(auth::NilAuthStore());
    // SOCKS4 sends a user id with an empty password.
    withUsers_ =
        Start(auth::NewAuthStore(tessik::auth::NewAuthenticator({{"u", "p"}, {"id", ""}})));
  }
  void TearDown() override { tessik::inbound::SetHandshakeTimeout(std::chrono::seconds(30)); }

  std::unique_ptr<Listener> Start(auth::AuthStorePtr store) {
    config::AuthServer settings;
    settings.Enable = true;
    settings.Listen = "127.0.0.1:0";
    settings.AuthStore = std::move(store);
    auto l = Listener::NewWithConfig(settings, tunnel_, {tessik::inbound::WithInName("s")});
    EXPECT_TRUE(l) << l.error().Text();
    return std::move(*l);
  }

  std::shared_ptr<RecordTunnel> tunnel_;
  std::unique_ptr<Listener> open_;
  std::unique_ptr<Listener> withUsers_;
};

TEST_F(SocksServerTest, RawExchanges) {
  uint16_t openPort = PortOf(open_->Address());
  uint16_t usersPort = PortOf(withUsers_->Address());
  const std::string connect = B({5, 1, 0, 1, 127, 0, 0, 1, 0, 9});
  struct Case {
    const char* name;
    bool users;
    std::string in;
    std::string out;
    bool closed;       // the server ended the connection
    std::string user;  // the inbound user the tunnel saw, when it saw the connection
    bool reachesTunnel;
  };
  std::vector<Case> cases = {
      {"not SOCKS", false, "GET / HTTP/1.1\r\n\r\n", "", true, "", false},
      {"methods 00 02 without users", false, B({5, 2, 0, 2}) + connect, B({5, 0}) + Bound(openPort),
       false, "", true},
      {"only 02 without users: any pair, no user recorded", false,
       B({5, 1, 2}) + B({1, 1, 'a', 1, 'b'}) + connect, B({5, 2}) + B({1, 0}) + Bound(openPort),
       false, "", true},
      {"users asked although 00 offered", true, B({5, 1, 0}) + B({1, 1, 'u', 1, 'p'}) + connect,
       B({5, 2}) + B({1, 0}) + Bound(usersPort), false, "u", true},
      {"empty password", true, B({5, 1, 2}) + B({1, 1, 'u', 0}), B({5, 2}) + B({1, 1}), true, "",
       false},
      {"wrong password", true, B({5, 1, 2}) + B({1, 1, 'u', 1, 'x'}), B({5, 2}) + B({1, 1}), true,
       "", false},
      {"BIND", false, B({5, 1, 0}) + B({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), B({5, 0}), true, "",
       false},
      {"address type 5", false, B({5, 1, 0}) + B({5, 1, 0, 5, 1, 2, 3}), B({5, 0}), true, "",
       false},
      {"SOCKS4a with a user id, no users", false,
       B({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0}) + "example.com" + B({0}), B({0, 90, 0, 80, 0, 0, 0, 1}),
       false, "", true},
      {"SOCKS4 with users", true, B({4, 1, 0, 80, 10, 0, 0, 1, 'i', 'd', 0}),
       B({0, 90, 0, 80, 10, 0, 0, 1}), false, "id", true},
      {"SOCKS4 refused id", true, B({4, 1, 0, 80, 10, 0, 0, 1, 'x', 0}),
       B({0, 93, 0, 80, 10, 0, 0, 1}), true, "", false},
      {"SOCKS4 BIND", false, B({4, 2, 0, 80, 10, 0, 0, 1, 0}), "", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = tunnel_->Connections().size();
    RawClient client("127.0.0.1", c.users ? usersPort : openPort);
    ASSERT_TRUE(client.Send(c.in));
    std::string got = c.closed ? client.ReadToEnd() : client.Read(c.out.size());
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(client.Closed(), c.closed);
    // Whatever the client sent at once is answered at once: one segment, not one per answer.
    EXPECT_EQ(testing::SegmentsOf(client.fd()).dataIn, c.out.empty() ? 0u : 1u);
    if (!c.reachesTunnel) {
      EXPECT_EQ(tunnel_->Connections().size(), before);
      continue;
    }
    ASSERT_TRUE(tunnel_->WaitConnections(before + 1));
    auto m = tunnel_->Connections().back();
    EXPECT_EQ(m->InUser, c.user);
    EXPECT_EQ(m->InName, "s");
    // The stream is the tunnel's now: it echoes.
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Read(4), "ping");
  }
  auto last4a = tunnel_->Connections();
  bool sawName = false;
  for (const auto& m : last4a) {
    if (m->Type == constant::Type::SOCKS4 && m->Host == "example.com") {
      sawName = m->DstPort == 80;
    }
  }
  EXPECT_TRUE(sawName);
}

// A greeting, a request and the client's first bytes in one segment: each address form reaches
// the tunnel as sent, and the bytes behind the request are the stream's, none lost or doubled.
TEST_F(SocksServerTest, RequestSentWithFirstBytesAtOnce) {
  uint16_t port = PortOf(open_->Address());
  struct Case {
    const char* name;
    std::string address;  // type, address, port
    std::string remote;   // as the tunnel sees it
  };
  std::vector<Case> cases = {
      {"IPv4", B({1, 10, 0, 0, 1, 0, 80}), "10.0.0.1:80"},
      {"name", B({3, 11}) + "example.com" + B({1, 187}), "example.com:443"},
      {"IPv6", B({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),
       "[2001:db8::1]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = tunnel_->Connections().size();
    RawClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send(B({5, 1, 0}) + B({5, 1, 0}) + c.address + "ping"));
    EXPECT_EQ(client.Read(2 + 10), B({5, 0}) + Bound(port));
    EXPECT_EQ(client.Read(4), "ping");
    ASSERT_TRUE(tunnel_->WaitConnections(before + 1));
    EXPECT_EQ(tunnel_->Connections().back()->RemoteAddress(), c.remote);
  }
}

// A client that ends its stream before its first byte is closed at admission, never handed to
// its protocol; one that sends, with or without its end, gets its bytes to the protocol intact.
// A client may end before the server takes the connection or after it started waiting: each
// case runs several times, so both orders come up.
TEST(ServerAdmission, OnlyClientsThatSpeakReachTheProtocol) {
  std::atomic<int> served{0};
  stream::ConnHandler handler = [&served](std::unique_ptr<net::Conn> conn,
                                          auth::AuthStorePtr) -> Task<void> {
    served.fetch_add(1);
    std::array<uint8_t, 64> buf;
    std::string got;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (got.back() == '.') break;
    }
    std::string answer = "got " + got;
    (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    (void)conn->Close();
  };
  config::AuthServer settings;
  settings.Enable = true;
  settings.Listen = "127.0.0.1:0";
  settings.AuthStore = auth::NilAuthStore();
  auto server =
      stream::Server::Start(settings, std::make_shared<testing::RecordTunnel>(), false, handler);
  ASSERT_TRUE(server) << server.error().Text();
  uint16_t port = PortOf((*server)->Address());

  struct Case {
    const char* name;
    std::string sent;
    bool ends;  // the client ends its stream after sending
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{{"silent, then its end", "", true, ""},
                                         {"bytes and the end", "hello.", true, "got hello."},
                                         {"bytes, stays", "hello.", false, "got hello."}}) {
    for (int round = 0; round < 20; ++round) {
      int before = served.load();
      testing::RawClient client("127.0.0.1", port);
      ASSERT_TRUE(client.Ok()) << c.name;
      if (!c.sent.empty()) {
        ASSERT_TRUE(client.Send(c.sent)) << c.name;
      }
      if (c.ends) ::shutdown(client.fd(), SHUT_WR);
      EXPECT_EQ(client.ReadToEnd(std::chrono::seconds(10)), c.answer) << c.name;
      EXPECT_TRUE(client.Closed()) << c.name;
      // The server has closed the connection: whatever served it has run.
      EXPECT_EQ(served.load() - before, c.answer.empty() ? 0 : 1) << c.name;
    }
  }
  EXPECT_TRUE((*server)->Close());
}

TEST_F(SocksServerTest, SilentClientIsClosedByTheDeadline) {
  tessik::inbound::SetHandshakeTimeout(std::chrono::milliseconds(200));
  RawClient silent("127.0.0.1", PortOf(open_->Address()));
  EXPECT_EQ(silent.ReadToEnd(std::chrono::seconds(10)), "");
  EXPECT_TRUE(silent.Closed());
  // Half a handshake does not buy more time.
  RawClient half("127.0.0.1", PortOf(open_->Address()));
  ASSERT_TRUE(half.Send(B({5, 1, 0})));
  EXPECT_EQ(half.ReadToEnd(std::chrono::seconds(10)), B({5, 0}));
  EXPECT_TRUE(half.Closed());
}

// Silent clients keep the deadline they got at accept: one that speaks late has only the rest of
// it, and one admitted after the time was shortened is closed at its own deadline, not held up
// by those ahead of it on its worker with the longer time.
TEST_F(SocksServerTest, SilentClientsKeepTheirDeadlineFromAccept) {
  using namespace std::chrono;
  const uint16_t port = PortOf(open_->Address());
  // Silent clients on every worker, most of them admitted before the time is shortened (an
  // admission is not seen from here, so some may come after and go with the others).
  std::vector<std::unique_ptr<RawClient>> ahead;
  for (size_t i = 0; i < 4 * Workers::Default().Size(); ++i) {
    ahead.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    ASSERT_TRUE(ahead.back()->Ok());
  }
  constexpr auto kTimeout = 2s;
  tessik::inbound::SetHandshakeTimeout(kTimeout);
  struct Case {
    const char* name;
    bool speaksLate;  // half a SOCKS5 greeting, past the middle of its time
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"silent throughout", false, ""},
      {"speaks late", true, B({5, 0})},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  const auto start = steady_clock::now();
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.push_back(std::make_unique<RawClient>("127.0.0.1", port));
  }
  // Nothing comes to a client that has not spoken.
  EXPECT_EQ(clients[0]->Read(1, 1500ms), "");
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].speaksLate) continue;
    ASSERT_FALSE(clients[i]->Closed());
    ASSERT_TRUE(clients[i]->Send(B({5, 1, 0})));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(clients[i]->ReadToEnd(5s), cases[i].answer);
    EXPECT_TRUE(clients[i]->Closed());
    // Closed at the deadline from accept: a deadline from the first byte would be 3.5 s on,
    // and the margin below it is for a loaded machine.
    EXPECT_GE(steady_clock::now() - start, kTimeout);
    EXPECT_LT(steady_clock::now() - start, kTimeout + 1s);
  }
}

// A UDP socket of the test on a chosen loopback address.
class UdpClient {
 public:
  explicit UdpClient(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpClient() { ::close(fd_); }
  bool Ok() const { return ok_; }
  void SendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, or "" when none comes within `limit`.
  std::string Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buffer[2048];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(SocksServerTest, UdpRelayServesAssociatedClientsOnly) {
  auto relay = UDPListener::NewUDP("127.0.0.1:" + std::to_string(PortOf(open_->Address())), tunnel_,
                                   {tessik::inbound::WithInName("s")});
  ASSERT_TRUE(relay) << relay.error().Text();
  uint16_t port = PortOf((*relay)->Address());
  UdpClient client("127.0.0.1");
  UdpClient stranger("127.0.0.2");
  ASSERT_TRUE(client.Ok());
  // Without an association nothing passes.
  const std::string query = B({0, 0, 0, 1, 8, 8, 8, 8, 0, 53}) + "query";
  client.SendTo(port, query);
  EXPECT_EQ(client.Receive(std::chrono::milliseconds(300)), "");

  RawClient control("127.0.0.1", port);
  ASSERT_TRUE(control.Send(B({5, 1, 0}) + B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(control.Read(12), B({5, 0}) + Bound(port));
  // The association is in place by the time the client reads the reply: a datagram sent at
  // once is served.
  EXPECT_EQ(AssociationCount(*net::IpAddr::Parse("127.0.0.1"), port), 1);
  client.SendTo(port, query);
  EXPECT_EQ(client.Receive(std::chrono::seconds(5)), query);
  auto m = tunnel_->Packets().back();
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  EXPECT_EQ(m->RemoteAddress(), "8.8.8.8:53");
  EXPECT_EQ(m->InName, "s");
  EXPECT_EQ(m->InPort, port);

  // A mapped destination answers from its IPv4 form; a name keeps its form.
  client.SendTo(
      port, B({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 4, 0, 53}) + "x");
  EXPECT_EQ(client.Receive(std::chrono::seconds(5)), B({0, 0, 0, 1, 192, 0, 2, 4, 0, 53}) + "x");
  client.SendTo(port, B({0, 0, 0, 3, 3, 'd', 'n', 's', 0, 53}) + "y");
  EXPECT_EQ(client.Receive(std::chrono::seconds(5)),
            B({0, 0, 0, 3, 3, 'd', 'n', 's', 0, 53}) + "y");

  // Datagrams that do not decode are dropped; so is a client without an association.
  size_t packets = tunnel_->Packets().size();
  for (const auto& bad :
       {B({0, 0, 1, 1, 8, 8, 8, 8, 0, 53}) + "frag", B({0, 1, 0, 1, 8, 8, 8, 8, 0, 53}) + "rsv",
        B({0, 0, 0, 1}), B({0, 0, 0, 1, 1, 2})}) {
    client.SendTo(port, bad);
  }
  if (stranger.Ok()) stranger.SendTo(port, query);
  client.SendTo(port, query);  // a good one after them, to know they were read
  EXPECT_EQ(client.Receive(std::chrono::seconds(5)), query);
  EXPECT_EQ(tunnel_->Packets().size(), packets + 1);
  if (stranger.Ok()) {
    EXPECT_EQ(stranger.Receive(std::chrono::milliseconds(100)), "");
  }

  // The association ends with its control connection.
  ASSERT_TRUE(control.Send("ignored"));
  control.Close();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return AssociationCount(*net::IpAddr::Parse("127.0.0.1"), port) == 0; }));
  client.SendTo(port, query);
  EXPECT_EQ(client.Receive(std::chrono::milliseconds(300)), "");
}

TEST(MixedListener, FirstByteChoosesTheProtocol) {
  auto tunnel = std::make_shared<RecordTunnel>();
  config::AuthServer settings;
  settings.Enable = true;
  settings.Listen = "127.0.0.1:0";
  settings.AuthStore = auth::NilAuthStore();
  auto l = mixed::Listener::NewWithConfig(settings, tunnel, {tessik::inbound::WithInName("m")});
  ASSERT_TRUE(l) << l.error().Text();
  uint16_t port = PortOf((*l)->Address());
  struct Case {
    std::string in;
    std::string out;
    constant::Type type;
  };
  std::vector<Case> cases = {
      {B({5, 1, 0}) + B({5, 1, 0, 1, 127, 0, 0, 1, 0, 9}), B({5, 0}) + Bound(port),
       constant::Type::SOCKS5},
      {B({4, 1, 0, 9, 127, 0, 0, 1, 0}), B({0, 90, 0, 9, 127, 0, 0, 1}), constant::Type::SOCKS4},
      {"CONNECT a.example:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n",
       constant::Type::HTTPS},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    RawClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send(cases[i].in));
    EXPECT_EQ(client.Read(cases[i].out.size()), cases[i].out);
    ASSERT_TRUE(tunnel->WaitConnections(i + 1));
    EXPECT_EQ(tunnel->Connections()[i]->Type, cases[i].type);
    EXPECT_EQ(tunnel->Connections()[i]->InName, "m");
  }
  // A TLS record start on a plain port goes to the HTTP server, which cannot read a request
  // from it and ends the connection at its deadline.
  tessik::inbound::SetHandshakeTimeout(std::chrono::milliseconds(200));
  RawClient tls("127.0.0.1", port);
  ASSERT_TRUE(tls.Send(B({0x16, 3, 1, 0, 5}) + "hello"));
  EXPECT_EQ(tls.ReadToEnd(std::chrono::seconds(10)), "");
  EXPECT_TRUE(tls.Closed());
  EXPECT_EQ(tunnel->Connections().size(), cases.size());
  tessik::inbound::SetHandshakeTimeout(std::chrono::seconds(30));
}

}  // namespace
}  // namespace tessik::listener::socks
