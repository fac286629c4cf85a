// The version 1 client against the test server on loopback, without the engine's tunnel: TCP
// and UDP (a payload fragmented over several datagrams) under each carrier, the refusals, fast
// open, a mute server and the carrier errors.

#include "transport/hysteria/core/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "testing/echo_peers.h"
#include "testing/hysteria_server.h"
#include "testing/netns.h"
#include "testing/quic_pair.h"

namespace tessik::transport::hysteria::core {
namespace {

using namespace std::chrono_literals;

// A loopback UDP socket of `executor`, made inside `ns` when one is given (the socket keeps the
// namespace it was made in).
std::unique_ptr<net::PacketConn> ClientUdp(asio::any_io_executor executor,
                                           const testing::NetNs* ns = nullptr) {
  std::unique_ptr<net::PacketConn> made;
  auto make = [&] {
    boost::asio::ip::udp::socket socket(executor);
    socket.open(boost::asio::ip::udp::v4());
    socket.bind({boost::asio::ip::address_v4::loopback(), 0});
    made = net::NewUdpConn(std::move(socket));
  };
  if (ns == nullptr) {
    make();
  } else {
    std::thread inside([&] {
      if (ns->EnterOnThisThread()) make();
    });
    inside.join();
  }
  return made;
}

ClientOptions Options(asio::any_io_executor executor, uint16_t port,
                      const testing::NetNs* ns = nullptr) {
  ClientOptions o;
  o.home = executor;
  o.serverAddress = "127.0.0.1:" + std::to_string(port);
  o.auth = "secret";
  o.sendBps = o.recvBps = 100 * 125000;
  std::shared_ptr<const tls::TlsSettings> tls = testing::QuicClientTls({"hysteria"}, "quic.test");
  o.dial = [executor, tls, ns](context::ContextPtr, std::string address,
                               quic::Config config) -> Task<Result<ConnPtr>> {
    auto to = net::SocksAddress::Parse(address);
    co_return co_await quic::Dial(ClientUdp(executor, ns), to->ToUdpAddr(), tls, config);
  };
  return o;
}

std::unique_ptr<testing::HysteriaServer> Serve(asio::any_io_executor executor,
                                               testing::HysteriaServerOptions options) {
  auto server = testing::HysteriaServer::Start(executor, std::move(options));
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

std::shared_ptr<Client> NewClient(const ClientOptions& options) {
  auto client = Client::New(options);
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

struct Carrier {
  const char* protocol;
  const char* key;
};

class HysteriaClientCarrierTest : public ::testing::TestWithParam<Carrier> {};

TEST_P(HysteriaClientCarrierTest, RelaysTcpAndFragmentedUdp) {
  auto executor = Workers::Default().Next();
  testing::TcpEcho tcpEcho;
  testing::UdpEcho udpEcho;
  auto server = Serve(
      executor, {.auth = "secret", .protocol = GetParam().protocol, .obfsKey = GetParam().key});
  ASSERT_TRUE(server);
  auto options = Options(executor, server->Port());
  options.protocol = GetParam().protocol;
  if (*GetParam().key) options.obfuscator = std::make_shared<obfs::XPlusObfuscator>(GetParam().key);
  auto client = NewClient(options);

  auto conn =
      BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1", tcpEcho.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::vector<uint8_t> out(256 * 1024);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(BlockOn(executor, (*conn)->Write(out)));
  std::vector<uint8_t> back(out.size());
  (void)(*conn)->SetReadDeadline(net::DeadlineAfter(10s));
  ASSERT_TRUE(BlockOn(executor, net::ReadFull(**conn, back)));
  EXPECT_EQ(back, out);
  (void)(*conn)->Close();

  auto pc = BlockOn(executor, client->DialUDP(context::Background()));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  const net::Addr to = net::Addr::Udp(*net::IpAddr::Parse("127.0.0.1"), udpEcho.Port());
  std::vector<uint8_t> got(65535);
  Result<net::ReadFromResult> read = Fail("nothing");
  (void)(*pc)->SetReadDeadline(net::DeadlineAfter(10s));
  // Datagrams may be lost; a few tries are enough on loopback.
  for (int attempt = 0; attempt < 5 && !read; ++attempt) {
    ASSERT_TRUE(BlockOn(executor, (*pc)->WriteTo(payload, to)));
    (void)(*pc)->SetReadDeadline(net::DeadlineAfter(2s));
    read = BlockOn(executor, (*pc)->ReadFrom(got));
  }
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + read->n), payload);
  EXPECT_EQ(read->from.String(), to.String());
  (void)(*pc)->Close();
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(server->Streams(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Carriers, HysteriaClientCarrierTest,
                         ::testing::Values(Carrier{"udp", ""}, Carrier{"udp", "xplus key"},
                                           Carrier{"wechat-video", ""},
                                           Carrier{"wechat-video", "xplus key"}));

TEST(HysteriaClientTest, ARefusedHelloIsAnAuthErrorClosedWithCode2) {
  auto executor = Workers::Default().Next();
  auto server = Serve(executor, {.auth = "other", .refusal = "who are you"});
  ASSERT_TRUE(server);
  auto client = NewClient(Options(executor, server->Port()));
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1", 9));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "auth error: who are you");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->CloseCodes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server->CloseCodes(), std::multiset<uint64_t>{CloseAuthError});
  (void)client->Close();
}

TEST(HysteriaClientTest, ARefusedStreamFailsTheDialOrWithFastOpenTheFirstRead) {
  auto executor = Workers::Default().Next();
  auto server = Serve(executor, {.auth = "secret"});
  ASSERT_TRUE(server);
  auto options = Options(executor, server->Port());
  auto client = NewClient(options);
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "no.such.host", 80));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "connection rejected: cannot resolve no.such.host");

  options.fastOpen = true;
  auto fast = NewClient(options);
  auto early = BlockOn(executor, fast->DialTCP(context::Background(), "no.such.host", 80));
  ASSERT_TRUE(early) << early.error().Text();
  std::vector<uint8_t> buffer(16);
  auto read = BlockOn(executor, (*early)->Read(buffer));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "connection rejected: cannot resolve no.such.host");
  (void)client->Close();
  (void)fast->Close();
}

TEST(HysteriaClientTest, AMuteServerFailsTheConnectAfterTheHelloDeadline) {
  auto executor = Workers::Default().Next();
  auto server = Serve(executor, {.auth = "secret", .mute = true});
  ASSERT_TRUE(server);
  auto client = NewClient(Options(executor, server->Port()));
  const auto start = std::chrono::steady_clock::now();
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1", 9));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_GE(took, HelloTimeout - 1s);
  EXPECT_LT(took, HelloTimeout + 5s);
  // The lock is free again: Close does not hang.
  EXPECT_TRUE(client->Close());
}

TEST(HysteriaClientTest, AZeroGrantedRateFailsTheConnect) {
  auto executor = Workers::Default().Next();
  auto server = Serve(executor, {.auth = "secret"});
  ASSERT_TRUE(server);
  auto options = Options(executor, server->Port());
  options.sendBps = 0;  // the test server grants what the client asks for
  auto client = NewClient(options);
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1", 9));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "hysteria: the server grants a send rate of 0");
  (void)client->Close();
}

TEST(HysteriaClientTest, CarrierErrorsAndUseAfterClose) {
  auto executor = Workers::Default().Next();
  struct Case {
    const char* protocol;
    const char* want;
  } cases[] = {{"faketcp", "faketcp is not supported on this platform"},
               {"tcp", "unsupported protocol: tcp"}};
  for (const auto& c : cases) {
    auto options = Options(executor, 1);
    options.protocol = c.protocol;
    auto client = NewClient(options);
    auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1", 9));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.want);
  }
  auto client = NewClient(Options(executor, 1));
  EXPECT_TRUE(client->Close());
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1", 9));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "closed");

  auto negative = Options(executor, 1);
  negative.hopInterval = -1s;
  EXPECT_FALSE(Client::New(negative));
}

// nftables redirects the ports 20000-20004 to the server; hopping every 2 s, the transfer
// stays intact and the rule's counters show the ports the client used.
TEST(HysteriaClientTest, HopsThroughAnNftablesRedirectOfAPortRange) {
  std::string why;
  auto ns = testing::NetNs::Create("hy1hop", why);
  if (!ns) GTEST_SKIP() << why;
  if (!testing::HaveProgram("nft")) GTEST_SKIP() << "nft missing";
  auto executor = Workers::Default().Next();
  testing::TcpEcho echo;
  auto server =
      testing::HysteriaServer::Start(executor, {.auth = "secret"}, ClientUdp(executor, ns.get()));
  ASSERT_TRUE(server) << server.error().Text();
  auto nft = [&](const std::string& rule) { return ns->Exec({"nft", rule}); };
  ASSERT_EQ(nft("add table ip hop"), 0);
  ASSERT_EQ(nft("add chain ip hop out { type nat hook output priority -100; }"), 0);
  std::vector<uint16_t> ports;
  for (uint16_t port = 20000; port <= 20004; ++port) {
    ports.push_back(port);
    ASSERT_EQ(nft("add rule ip hop out udp dport " + std::to_string(port) +
                  " counter redirect to :" + std::to_string((*server)->Port())),
              0);
  }
  auto used = [&] {
    std::string listing;
    (void)ns->Exec({"nft", "list chain ip hop out"}, &listing);
    size_t count = 0;
    for (size_t at = listing.find("counter packets "); at != std::string::npos;
         at = listing.find("counter packets ", at + 1)) {
      if (listing.compare(at + 16, 2, "0 ") != 0) ++count;
    }
    return count;
  };
  auto options = Options(executor, 0, ns.get());
  options.serverPorts = ports;
  options.hopInterval = 2s;
  auto client = NewClient(options);
  // The echo listens in the process's own namespace, where the server's TCP sockets are made.
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1", echo.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::vector<uint8_t> out(4096);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> back(out.size());
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (used() < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(BlockOn(executor, (*conn)->Write(out)));
    (void)(*conn)->SetReadDeadline(net::DeadlineAfter(10s));
    ASSERT_TRUE(BlockOn(executor, net::ReadFull(**conn, back)));
    ASSERT_EQ(back, out);
  }
  EXPECT_GE(used(), 3u);
  (void)(*conn)->Close();
  (void)client->Close();
}

}  // namespace
}  // namespace tessik::transport::hysteria::core
