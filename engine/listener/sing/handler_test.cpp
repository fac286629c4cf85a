// The common handler of the protocol servers: our Shadowsocks client's multiplexed sessions
// (smux, yamux, h2mux, with and without padding) and its UDP over TCP (versions 1 and 2)
// through our Shadowsocks server, and the markers and errors of the handler itself.

#include "listener/sing/handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "adapter/parser.h"
#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "listener/shadowsocks/server.h"
#include "testing/adapter_route.h"
#include "testing/coro_assert.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/raw_client.h"
#include "testing/record_tunnel.h"
#include "testing/shadowsocks_peers.h"
#include "transport/mux/brutal.h"
#include "transport/vmess/packet.h"

namespace tessik::listener::sing {
namespace {

using namespace std::chrono_literals;

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_ = std::make_shared<testing::RecordTunnel>();
    port_ = testing::FreeLoopbackPort();
    config::ShadowsocksServer ss;
    ss.Enable = true;
    ss.Listen = "127.0.0.1:" + std::to_string(port_);
    ss.Cipher = "aes-128-gcm";
    ss.Password = "mux-pass";
    ss.Udp = true;
    auto server = sing_shadowsocks::New(ss, tunnel_, {tessik::inbound::WithInName("ss-in")});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  constant::ProxyPtr Client(nlohmann::json extra) {
    nlohmann::json map = {{"type", "ss"},  {"name", "ss-client"},     {"server", "127.0.0.1"},
                          {"port", port_}, {"cipher", "aes-128-gcm"}, {"password", "mux-pass"},
                          {"udp", true}};
    map.update(extra);
    return testing::MustParse(utils::Value::parse(map.dump()));
  }

  std::shared_ptr<testing::RecordTunnel> tunnel_;
  uint16_t port_ = 0;
  std::unique_ptr<constant::MultiAddrListener> server_;
};

// Fifty streams at once over one multiplexed connection, each echoed whole, and a datagram in
// the same session.
TEST_F(HandlerTest, MultiplexedStreamsAndDatagramsOfEveryProtocol) {
  struct Case {
    const char* protocol;
    bool padding;
  } cases[] = {{"smux", false}, {"smux", true},   {"yamux", false},
               {"yamux", true}, {"h2mux", false}, {"h2mux", true}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + (c.padding ? " padded" : ""));
    auto proxy = Client({{"smux",
                          {{"enabled", true},
                           {"protocol", c.protocol},
                           {"padding", c.padding},
                           {"max-connections", 1}}}});
    ASSERT_NE(proxy, nullptr);
    auto executor = Workers::Default().Next();
    int echoed = 0;
    bool datagram = false;
    BlockOn(executor, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto done = std::make_shared<std::atomic<int>>(0);
      auto ok = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < 50; ++i) {
        Spawn(ex, [proxy, done, ok, i]() -> Task<void> {
          auto conn = co_await proxy->DialContext(context::Background(),
                                                  testing::Destination("192.0.2.9", 1000 + i));
          if (conn) {
            auto data = testing::Pattern(20000, static_cast<uint32_t>(i));
            (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
            auto got = co_await testing::EchoThrough(**conn, data);
            if (got && *got == data) ++*ok;
            (void)(*conn)->Close();
          }
          ++*done;
        });
      }
      auto pc = co_await proxy->ListenPacketContext(
          context::Background(), testing::Destination("192.0.2.53", 53, constant::NetWork::UDP));
      if (pc) {
        auto to = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.53"), 53);
        (void)(*pc)->SetReadDeadline(net::DeadlineAfter(20s));
        if (co_await (*pc)->WriteTo(testing::Pattern(300, 7), to)) {
          auto in = co_await (*pc)->WaitReadFrom();
          datagram = in && std::ranges::equal(in->data.Bytes(), testing::Pattern(300, 7));
        }
        (void)(*pc)->Close();
      }
      for (int waited = 0; done->load() < 50 && waited < 3000; ++waited) {
        (void)co_await SleepFor(10ms);
      }
      echoed = ok->load();
    }());
    EXPECT_EQ(echoed, 50);
    EXPECT_TRUE(datagram);
    auto connections = tunnel_->Connections();
    ASSERT_EQ(connections.size(), seen + 50);
    for (size_t i = seen; i < connections.size(); ++i) {
      EXPECT_EQ(connections[i]->InName, "ss-in");
      EXPECT_EQ(connections[i]->DstIP.String(), "192.0.2.9");
    }
    seen = connections.size();
    EXPECT_TRUE(proxy->Close());
  }
}

// Brutal through our Shadowsocks server's multiplexing service: each end's log names the rate
// it agreed on (the lower of its own "up" and the other's "down"), the missing kernel module is
// warned about once per node and listener, and the stream is echoed all the same.
TEST_F(HandlerTest, BrutalRatesAreAgreedWithTheServer) {
  testing::LogCapture logs;
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  const uint16_t port = testing::FreeLoopbackPort();
  config::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:" + std::to_string(port);
  ss.Cipher = "aes-128-gcm";
  ss.Password = "mux-pass";
  ss.MuxOption.Brutal = {.Enabled = true, .Up = "40", .Down = "20"};  // 5e6 and 2.5e6 B/s
  auto server = sing_shadowsocks::New(ss, tunnel_, {tessik::inbound::WithInName("ss-brutal")});
  ASSERT_TRUE(server) << server.error().Text();
  nlohmann::json map = {
      {"type", "ss"},
      {"name", "ss-brutal"},
      {"server", "127.0.0.1"},
      {"port", port},
      {"cipher", "aes-128-gcm"},
      {"password", "mux-pass"},
      {"smux",
       {{"enabled", true},
        {"protocol", "smux"},
        {"brutal-opts", {{"enabled", true}, {"up", "30"}, {"down", "16"}}}}}};  // 3.75e6, 2e6
  auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
  ASSERT_NE(proxy, nullptr);
  bool echoed = false;
  BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
    auto conn =
        co_await proxy->DialContext(context::Background(), testing::Destination("192.0.2.9", 1000));
    CO_ASSERT_TRUE(conn);
    (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
    auto data = testing::Pattern(20000, 3);
    auto got = co_await testing::EchoThrough(**conn, data);
    echoed = got && *got == data;
    (void)(*conn)->Close();
    for (int waited = 0; waited < 2000 && (!logs.Contains("brutal at 2500000 bytes/s") ||
                                           !logs.Contains("brutal at 2000000 bytes/s"));
         ++waited) {
      (void)co_await SleepFor(10ms);
    }
  }());
  log::SetLevel(level);
  (void)(*server)->Close();
  EXPECT_TRUE(echoed);
  // The client sends at the server's "down", the server at the client's.
  EXPECT_TRUE(logs.Contains("[ss-brutal] brutal at 2500000 bytes/s")) << logs.Text();
  EXPECT_EQ(logs.Count("brutal at 2000000 bytes/s"), 1) << logs.Text();
  // Set where the kernel has the module; otherwise not, with the reason.
  EXPECT_EQ(logs.Count("bytes/s set"), ::tessik::mux::BrutalAvailable() ? 2 : 0) << logs.Text();
  const int warnings = ::tessik::mux::BrutalAvailable() ? 0 : 1;
  EXPECT_EQ(logs.Count("[ss-brutal] brutal congestion control is not available"), warnings);
  EXPECT_EQ(logs.Count("multiplexing with the socket's own"), 2 * warnings) << logs.Text();
}

// UDP over the Shadowsocks stream, both versions: every packet reaches the tunnel with its own
// destination, and the reply comes back from it.
TEST_F(HandlerTest, UdpOverTcpOfBothVersions) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto proxy = Client({{"udp-over-tcp", true}, {"udp-over-tcp-version", version}});
    ASSERT_NE(proxy, nullptr);
    const size_t before = tunnel_->Packets().size();
    bool answered = false;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      auto pc = co_await proxy->ListenPacketContext(
          context::Background(), testing::Destination("192.0.2.54", 53, constant::NetWork::UDP));
      if (!pc) co_return;
      (void)(*pc)->SetReadDeadline(net::DeadlineAfter(20s));
      auto to = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.54"), 53);
      if (co_await (*pc)->WriteTo(testing::Pattern(100, 3), to)) {
        auto in = co_await (*pc)->WaitReadFrom();
        answered = in && std::ranges::equal(in->data.Bytes(), testing::Pattern(100, 3));
      }
      (void)(*pc)->Close();
    }());
    EXPECT_TRUE(answered);
    ASSERT_TRUE(tunnel_->WaitPackets(before + 1));
    auto packet = tunnel_->Packets().back();
    EXPECT_EQ(packet->DstIP.String(), "192.0.2.54");
    EXPECT_EQ(packet->InName, "ss-in");
  }
}

// The markers by name: their case matters, and the errors of the special destinations.
TEST(HandlerMarkers, CaseErrorsAndConversion) {
  EXPECT_TRUE(IsSpecialFqdn("sp.mux.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("v1.mux.cool"));
  EXPECT_TRUE(IsSpecialFqdn("sp.udp-over-tcp.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("sp.v2.udp-over-tcp.arpa"));
  EXPECT_FALSE(IsSpecialFqdn("SP.MUX.ARPA"));
  EXPECT_FALSE(IsSpecialFqdn("sp.packet-addr.v2fly.arpa"));

  constant::Metadata empty;
  empty.Type = constant::Type::TROJAN;
  auto converted = ConvertMetadata(empty);
  EXPECT_EQ(converted.destination.Fqdn(), "<nil>");
  EXPECT_EQ(converted.protocol, "Trojan");

  auto tunnel = std::make_shared<testing::RecordTunnel>();
  auto handler = ListenerHandler::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::SHADOWSOCKS, .Additions = {}, .MuxOption = {}});
  ASSERT_TRUE(handler);
  auto run = [&](std::string host, std::string clientBytes) {
    auto executor = Workers::Default().Next();
    return BlockOn(executor, [&]() -> Task<Status> {
      auto [near, far] = deadline::Pipe();
      // The pipe hands bytes over as they are read: the client writes in a task of its own.
      std::shared_ptr<net::Conn> client = std::move(far);
      auto bytes = std::make_shared<const std::string>(clientBytes);
      auto write = [client, bytes]() -> Task<void> {
        if (!bytes->empty()) {
          (void)co_await client->Write(
              std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
        }
        (void)client->Close();
      };
      Spawn(co_await asio::this_coro::executor, std::move(write));
      ConnContext ctx;
      ctx.user = "u1";
      Metadata m{.protocol = "test",
                 .source = net::SocksAddress(net::IpAddr::V4Loopback(), 5000),
                 .destination = net::SocksAddress(host, 443)};
      co_return co_await (*handler)->ParseSpecialFqdn(std::move(ctx), std::move(near),
                                                      std::move(m));
    }());
  };
  auto notSpecial = run("example.test", "");
  ASSERT_FALSE(notSpecial);
  EXPECT_EQ(notSpecial.error().Text(), "not special fqdn");
  auto truncated = run("sp.v2.udp-over-tcp.arpa", std::string("\x00\x01\x7f", 3));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Text().rfind("read UoT request: ", 0), 0u)
      << truncated.error().Text();

  // A name that differs from a marker in case is an ordinary destination, with the user.
  auto executor = Workers::Default().Next();
  BlockOn(executor, [&]() -> Task<void> {
    auto [near, far] = deadline::Pipe();
    (void)far->Close();
    ConnContext ctx;
    ctx.user = "u2";
    Metadata m{.protocol = "test",
               .source = net::SocksAddress(net::IpAddr::V4Loopback(), 5001),
               .destination = net::SocksAddress(std::string("SP.MUX.ARPA"), 444)};
    (void)co_await (*handler)->NewConnection(std::move(ctx), std::move(near), std::move(m));
  }());
  ASSERT_TRUE(tunnel->WaitConnections(1));
  EXPECT_EQ(tunnel->Connections()[0]->Host, "SP.MUX.ARPA");
  EXPECT_EQ(tunnel->Connections()[0]->InUser, "u2");
}

}  // namespace
}  // namespace tessik::listener::sing

namespace tessik::listener::sing {
namespace {

std::string Marker(std::string_view host, uint16_t port) {
  std::string out = {'\x03', static_cast<char>(host.size())};
  out += host;
  out += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return out;
}

// Malformed requests behind the markers, over a Shadowsocks server without encryption so that
// the bytes reach the handler as they are: each connection is closed, none crashes or hangs.
TEST(HandlerMarkers, MalformedMarkerStreamsAreClosed) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  uint16_t port = testing::FreeLoopbackPort();
  config::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:" + std::to_string(port);
  ss.Cipher = "dummy";
  auto server = sing_shadowsocks::New(ss, tunnel, {});
  ASSERT_TRUE(server) << server.error().Text();
  const std::string muxCool = Marker("v1.mux.cool", 0);
  const std::string uot2 = Marker("sp.v2.udp-over-tcp.arpa", 0);
  const std::string uot1 = Marker("sp.udp-over-tcp.arpa", 0);
  const std::string mux = Marker("sp.mux.arpa", 444);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mux.Cool metadata beyond 512 bytes", muxCool + std::string("\x04\x00", 2)},
      {"Mux.Cool metadata under 4 bytes", muxCool + std::string("\x00\x02\x00\x01", 4)},
      {"Mux.Cool new frame with a bad address type",
       muxCool + std::string("\x00\x0c\x00\x01\x01\x00\x01\x00\x50\x07\x01\x02\x03\x04", 14)},
      {"Mux.Cool new frame cut inside its address",
       muxCool + std::string("\x00\x08\x00\x01\x01\x00\x01\x00\x50\x02", 10)},
      {"Mux.Cool unknown status", muxCool + std::string("\x00\x04\x00\x01\x09\x00", 6)},
      {"UoT v2 bad address type", uot2 + std::string("\x00\x09\x01\x02", 4)},
      {"UoT v2 truncated request", uot2 + std::string("\x01\x01\x7f", 3)},
      {"UoT v1 packet with a bad family", uot1 + std::string("\x07\x00\x00\x00\x00", 5)},
      {"UoT v1 length beyond the buffer",
       uot1 + std::string("\x00\x7f\x00\x00\x01\x00\x35\xff\xff", 9) + std::string(64, 'x')},
      {"mux session of an unknown protocol", mux + std::string("\x00\x09", 2)},
      {"mux session of a later version", mux + std::string("\x05\x00", 2)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    testing::RawClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(bytes));
    ::shutdown(client.fd(), SHUT_WR);
    client.ReadToEnd(10s);
    EXPECT_TRUE(client.Closed());
  }
  EXPECT_TRUE(tunnel->Connections().empty());
}

}  // namespace
}  // namespace tessik::listener::sing

namespace tessik::listener::sing {
namespace {

// A client's packet connection in memory: it yields the queued datagrams, then waits (bounded)
// until as many replies were written before it ends as a closed connection.
class QueuedPacketConn final : public net::PacketConn {
 public:
  explicit QueuedPacketConn(std::vector<std::vector<uint8_t>> datagrams)
      : datagrams_(std::move(datagrams)) {}
  std::shared_ptr<std::vector<std::pair<std::vector<uint8_t>, net::Addr>>> written =
      std::make_shared<std::vector<std::pair<std::vector<uint8_t>, net::Addr>>>();

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    if (next_ < datagrams_.size()) {
      const auto& d = datagrams_[next_++];
      std::copy(d.begin(), d.end(), buffer.begin());
      co_return net::ReadFromResult{d.size(), net::Addr::Domain("client.test", 1, "udp")};
    }
    for (int i = 0; i < 1000 && written->size() < datagrams_.size(); ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    co_return Fail(ErrNetClosing());
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    written->emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), to);
    co_return bytes.size();
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(net::IpAddr::V4Loopback(), 7000); }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::vector<std::vector<uint8_t>> datagrams_;
  size_t next_ = 0;
};

ListenerHandlerPtr RecordingHandler(std::shared_ptr<testing::RecordTunnel> tunnel) {
  auto handler = ListenerHandler::NewListenerHandler({.Tunnel = std::move(tunnel),
                                                      .Type = constant::Type::VMESS,
                                                      .Additions = {},
                                                      .MuxOption = {}});
  EXPECT_TRUE(handler);
  return *handler;
}

// A packet connection to the packet-addr marker: each datagram names its own destination, the
// tunnel sees that destination, and each reply goes back with the address it came from in
// front of its payload.
TEST(HandlerPackets, PacketAddrDatagramsCarryTheirOwnAddress) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  auto handler = RecordingHandler(tunnel);
  const auto one = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.7"), 53);
  const auto two = net::Addr::Udp(*net::IpAddr::Parse("2001:db8::9"), 5353);
  auto conn = std::make_unique<QueuedPacketConn>(std::vector<std::vector<uint8_t>>{
      *vmess::detail::EncodePacketAddr(testing::Pattern(40, 1), one),
      *vmess::detail::EncodePacketAddr(testing::Pattern(60, 2), two)});
  auto written = conn->written;
  Status ended = BlockOn(Workers::Default().Next(), [&]() -> Task<Status> {
    Metadata m{.protocol = "vmess",
               .source = net::SocksAddress(net::IpAddr::V4Loopback(), 5002),
               .destination = net::SocksAddress(std::string(kPacketAddrMarker), 443)};
    // Named: GCC 12 destroys a temporary argument of a co_await twice.
    ConnContext ctx;
    co_return co_await handler->NewPacketConnection(std::move(ctx), std::move(conn), std::move(m));
  }());
  EXPECT_TRUE(ended) << ended.error().Text();
  ASSERT_EQ(tunnel->Packets().size(), 2u);
  EXPECT_EQ(tunnel->Packets()[0]->DstIP.String(), "192.0.2.7");
  EXPECT_EQ(tunnel->Packets()[1]->DstIP.String(), "2001:db8::9");
  EXPECT_EQ(tunnel->Packets()[1]->DstPort, 5353);
  ASSERT_EQ(written->size(), 2u);
  for (const auto& [bytes, to] : *written) {
    auto reply = vmess::detail::DecodePacketAddr(bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(to.String(), "sp.packet-addr.v2fly.arpa:443");
    const bool first = reply->source.String() == one.String();
    EXPECT_TRUE(first || reply->source.String() == two.String()) << reply->source.String();
    EXPECT_TRUE(
        std::ranges::equal(reply->payload, testing::Pattern(first ? 40 : 60, first ? 1 : 2)));
  }
}

// A connection's packets to one destination after another, and back: each reaches the tunnel
// with its own destination (the handler builds a destination's metadata once and keeps it
// only while the packets go there).
TEST(HandlerPackets, EachPacketReachesTheTunnelWithItsDestinationAsTheyAlternate) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  auto handler = RecordingHandler(tunnel);
  const auto one = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.7"), 53);
  const auto two = net::Addr::Udp(*net::IpAddr::Parse("192.0.2.9"), 54);
  const std::vector<net::Addr> order{one, one, two, two, one};
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < order.size(); ++i) {
    datagrams.push_back(
        *vmess::detail::EncodePacketAddr(testing::Pattern(10, static_cast<uint32_t>(i)), order[i]));
  }
  auto conn = std::make_unique<QueuedPacketConn>(std::move(datagrams));
  Status ended = BlockOn(Workers::Default().Next(), [&]() -> Task<Status> {
    Metadata m{.protocol = "vmess",
               .source = net::SocksAddress(net::IpAddr::V4Loopback(), 5003),
               .destination = net::SocksAddress(std::string(kPacketAddrMarker), 443)};
    ConnContext ctx;
    co_return co_await handler->NewPacketConnection(std::move(ctx), std::move(conn), std::move(m));
  }());
  EXPECT_TRUE(ended) << ended.error().Text();
  const auto packets = tunnel->Packets();
  ASSERT_EQ(packets.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(net::Addr::Udp(packets[i]->DstIP, packets[i]->DstPort), order[i]) << i;
    EXPECT_EQ(packets[i]->SrcPort, 5003) << i;
  }
}

// Single packets of a stack's flow: the reply writer the factory gives answers them, with the
// writer's local address as the inbound address; the context's user is the inbound user.
TEST(HandlerPackets, SinglePacketsAnswerThroughTheFlowsWriter) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  auto handler = RecordingHandler(tunnel);
  auto writer = std::make_shared<QueuedPacketConn>(std::vector<std::vector<uint8_t>>{});
  int made = 0;
  auto factory = [&]() -> std::shared_ptr<net::PacketConn> {
    ++made;
    return writer;
  };
  buf::IOBuffer buffer = buf::IOBuffer::New(16384);
  const auto payload = testing::Pattern(33, 4);
  std::copy(payload.begin(), payload.end(), buffer.FreeBytes().begin());
  buffer.Extend(payload.size());
  ConnContext ctx;
  ctx.user = "tun-user";
  handler->NewPacket(std::move(ctx), std::move(buffer), factory,
                     {.protocol = "tun",
                      .source = net::SocksAddress(*net::IpAddr::Parse("198.51.100.2"), 40000),
                      .destination = net::SocksAddress(*net::IpAddr::Parse("192.0.2.8"), 123)});
  ASSERT_TRUE(tunnel->WaitPackets(1));
  const auto m = tunnel->Packets()[0];
  EXPECT_EQ(made, 1);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->SrcIP.String(), "198.51.100.2");
  EXPECT_EQ(m->DstIP.String(), "192.0.2.8");
  EXPECT_EQ(m->InPort, 7000);
  EXPECT_EQ(m->InUser, "tun-user");
  for (int i = 0; i < 1000 && writer->written->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(writer->written->size(), 1u);
  EXPECT_TRUE(std::ranges::equal((*writer->written)[0].first, payload));
  EXPECT_EQ((*writer->written)[0].second.String(), "192.0.2.8:123");
}

TEST(HandlerDialer, OnlyTcpThroughTheTunnel) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  Dialer dialer(tunnel, "");
  auto tcp = dialer.DialContext("tcp4", "192.0.2.1:80");
  ASSERT_TRUE(tcp) << tcp.error().Text();
  ASSERT_TRUE(tunnel->WaitConnections(1));
  EXPECT_EQ(tunnel->Connections()[0]->DstIP.String(), "192.0.2.1");
  (void)(*tcp)->Close();
  auto udp = dialer.DialContext("udp", "192.0.2.1:53");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "unsupported network udp");
  auto packets = dialer.ListenPacket("192.0.2.1:53");
  ASSERT_FALSE(packets);
  EXPECT_EQ(packets.error().Text(), "unsupported ListenPacket");
}

}  // namespace
}  // namespace tessik::listener::sing
