#include "adapter/outbound/wireguard.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "adapter/parser.h"
#include "common/base64/base64.h"
#include "common/net/io.h"
#include "component/resolver/resolver.h"
#include "listener/netstack/netstack.h"
#include "testing/run_task.h"
#include "testing/static_resolver.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/noise.h"

namespace tessik::outbound {
namespace {

// Keys of 32 bytes 0x01.., 0x02.., 0x03.. in Base64 and hexadecimal.
const std::string kPriv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kPub = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kPsk = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
std::string HexOf(char digit) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += std::string("0") + digit;
  return s;
}

WireGuardOption Inline() {
  WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "192.0.2.1";
  o.Peer.Port = 51820;
  o.Peer.PublicKey = kPub;
  o.PrivateKey = kPriv;
  o.Ip = "10.0.0.2";
  return o;
}

std::string Text(const WireGuardOption& o, bool update = false) {
  auto wg = NewWireGuard(o);
  EXPECT_TRUE(wg.has_value()) << wg.error().Text();
  if (!wg) return {};
  auto first = testing::RunTask((*wg)->genIpcConf(context::Background(), false));
  EXPECT_TRUE(first.has_value());
  if (!update) return first ? *first : std::string();
  auto again = testing::RunTask((*wg)->genIpcConf(context::Background(), true));
  return again ? *again : "error";
}

TEST(WireGuardConf, GoldenTexts) {
  const std::string priv = "private_key=" + HexOf('1') + "\n";
  const std::string pub = "public_key=" + HexOf('2') + "\n";
  EXPECT_EQ(Text(Inline()), priv + pub + "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");

  auto both = Inline();
  both.Ipv6 = "fd00::2";
  both.Peer.PreSharedKey = kPsk;
  both.PersistentKeepalive = 25;
  EXPECT_EQ(Text(both), priv + pub + "endpoint=192.0.2.1:51820\npreshared_key=" + HexOf('3') +
                            "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                            "persistent_keepalive_interval=25\n");

  auto one = Inline();
  WireGuardPeerOption p;
  p.Server = "2001:db8::1";
  p.Port = 1000;
  p.PublicKey = kPub;
  p.AllowedIPs = {"10.0.0.0/8", "fd00::/64"};
  one.Peers = {p};
  EXPECT_EQ(Text(one), priv + pub + "endpoint=[2001:db8::1]:1000\nallowed_ip=10.0.0.0/8\n" +
                           "allowed_ip=fd00::/64\n");

  auto two = one;
  two.Peers.push_back(p);
  two.Peers[0].Reserved = {1, 2, 3};
  two.Peers[1].Server = "192.0.2.9";
  two.Peers[1].AllowedIPs = {"192.168.0.0/16"};
  EXPECT_EQ(Text(two), priv + pub + "endpoint=[2001:db8::1]:1000\nallowed_ip=10.0.0.0/8\n" +
                           "allowed_ip=fd00::/64\n" + pub +
                           "endpoint=192.0.2.9:1000\nallowed_ip=192.168.0.0/16\n");

  auto awg = Inline();
  awg.AmneziaWG = AmneziaWGOption{};
  awg.AmneziaWG->JC = 4;
  awg.AmneziaWG->JMax = 50;
  awg.AmneziaWG->S2 = 9;
  awg.AmneziaWG->H1 = "123";
  awg.AmneziaWG->I1 = "<b 0xff>";
  EXPECT_EQ(Text(awg), priv + "jc=4\njmax=50\ns2=9\nh1=123\ni1=<b 0xff>\n" + pub +
                           "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
  // An empty AmneziaWG block writes no line of its own.
  auto empty = Inline();
  empty.AmneziaWG = AmneziaWGOption{};
  EXPECT_EQ(Text(empty), Text(Inline()));

  // Nothing moved: the update is empty.
  EXPECT_EQ(Text(Inline(), true), "");
}

// A peer given by name: the refresh's text holds only what moved, in its update form.
TEST(WireGuardConf, UpdateTextAfterTheNameMoved) {
  auto previous = resolver::ProxyServerResolver();
  auto first =
      std::make_shared<testing::StaticResolver>(resolver::IpList{net::IpAddr::V4(192, 0, 2, 1)});
  resolver::SetProxyServerResolver(first);
  auto o = Inline();
  o.Peer.Server = "peer.wg.test";
  o.RefreshServerIPInterval = 60;
  auto wg = NewWireGuard(o);
  ASSERT_TRUE(wg.has_value());
  auto text = testing::RunTask((*wg)->genIpcConf(context::Background(), false));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("endpoint=192.0.2.1:51820\n"), std::string::npos);
  auto moved =
      std::make_shared<testing::StaticResolver>(resolver::IpList{net::IpAddr::V4(192, 0, 2, 2)});
  resolver::SetProxyServerResolver(moved);
  auto update = testing::RunTask((*wg)->genIpcConf(context::Background(), true));
  resolver::SetProxyServerResolver(previous);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(*update, "public_key=" + HexOf('2') + "\nupdate_only=true\nendpoint=192.0.2.2:51820\n");
}

TEST(WireGuardConf, ConstructionErrors) {
  struct Case {
    std::function<void(WireGuardOption&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.Ip.clear(); }, "missing local address"},
      {[](auto& o) {
         o.Peer.Reserved = {1, 2};
       },
       "invalid reserved value, required 3 bytes, got 2"},
      {[](auto& o) {
         WireGuardPeerOption p;
         p.PublicKey = kPub;
         p.AllowedIPs = {"0.0.0.0/0"};
         o.Peers = {p, p};
         o.Peers[1].Reserved = {1, 2};
       },
       "invalid reserved value for peer 1, required 3 bytes, got 2"},
      {[](auto& o) {
         WireGuardPeerOption p;
         p.PublicKey = kPub;
         o.Peers = {p};
       },
       "missing allowed_ips for peer 0"},
      {[](auto& o) { o.PrivateKey = "not base64!"; }, "decode private key"},
      {[](auto& o) { o.Ip = "10.0.0.300"; }, "ip address parse error"},
      {[](auto& o) {
         o.AmneziaWG = AmneziaWGOption{};
         o.AmneziaWG->J1 = "<r 2>";
       },
       "amnezia-wg-option j1 is not supported"},
  };
  for (const auto& c : cases) {
    auto o = Inline();
    c.change(o);
    auto wg = NewWireGuard(o);
    ASSERT_FALSE(wg.has_value()) << c.error;
    EXPECT_EQ(wg.error().Text().rfind(c.error, 0), 0u) << wg.error().Text();
    // A key never shows in an error.
    EXPECT_EQ(wg.error().Text().find(kPriv), std::string::npos);
  }
  // "ip" without a prefix gets /32, an IPv6 literal there too; "ipv6" gets /128.
  auto o = Inline();
  o.Ip = "fd00::5";
  o.Ipv6 = "fd00::2";
  auto prefixes = o.Prefixes();
  ASSERT_TRUE(prefixes.has_value());
  EXPECT_EQ((*prefixes)[0].Bits(), 32);
  EXPECT_EQ((*prefixes)[1].Bits(), 128);
}

TEST(WireGuardConf, ParsedFromTheProxyMap) {
  auto proxy = adapter::ParseProxy(utils::Value::parse(R"({"type":"wireguard","name":"w",
      "server":"192.0.2.1","port":51820,"ip":"10.0.0.2","private-key":")" +
                                                       kPriv + R"(","public-key":")" + kPub +
                                                       R"(","udp":true})"));
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  EXPECT_TRUE((*proxy)->SupportUDP());
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::WireGuard);
}

}  // namespace
}  // namespace tessik::outbound

namespace tessik::outbound {
namespace {

// Our own device as the responder on a UDP socket of 127.0.0.1, with a stack of its own that
// echoes every TCP connection; every datagram it receives is kept, as a capture would show it.
class EchoResponder {
 public:
  explicit EchoResponder(const std::string& amnezia)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    socket_.non_blocking(true);
    priv_ = wireguard::GeneratePrivate();
    listener::netstack::Options so;
    so.MTU = 1420;
    so.Executor = Workers::Default().Next();
    so.Output = [this](std::span<const uint8_t> p, uint32_t, uint32_t) {
      if (auto d = device_) d->Send(p);
    };
    stack_ = listener::netstack::Netstack::New(std::move(so));
    stack_->SetTcpHandler([](std::unique_ptr<net::Conn> c, listener::netstack::Endpoint,
                             listener::netstack::Endpoint) {
      Spawn(Workers::Default().Next(),
            [c = std::shared_ptr<net::Conn>(std::move(c))]() -> Task<void> {
              std::vector<uint8_t> buf(4096);
              for (;;) {
                auto n = co_await c->Read(buf);
                if (!n || *n == 0) break;
                if (!co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
              }
              (void)c->Close();
            });
    });
    wireguard::DeviceOptions o;
    o.bind = std::make_shared<SocketBind>(socket_);
    o.Amnezia = !amnezia.empty();
    o.Deliver = [this](std::span<const uint8_t> p) { stack_->Input(p); };
    o.DeliverDone = [this] { stack_->Flush(); };
    device_ = wireguard::Device::New(std::move(o));
    peerPriv_ = wireguard::GeneratePrivate();
    EXPECT_TRUE(device_
                    ->IpcSet("private_key=" + wireguard::Hex(priv_) + "\n" + amnezia +
                             "public_key=" + wireguard::Hex(wireguard::PublicOf(peerPriv_)) +
                             "\nallowed_ip=10.0.0.2/32\n")
                    .has_value());
    device_->Up();
    reader_ = std::thread([this] { Read(); });
  }
  ~EchoResponder() {
    stop_ = true;
    reader_.join();
    device_->Close();
    stack_->Close();
  }

  uint16_t Port() const { return socket_.local_endpoint().port(); }
  std::string PublicKey() const { return B64(wireguard::PublicOf(priv_)); }
  std::string PeerPrivateKey() const { return B64(peerPriv_); }
  std::vector<std::vector<uint8_t>> Captured() {
    std::lock_guard lock(mu_);
    return captured_;
  }

 private:
  static std::string B64(const wireguard::Key& k) {
    return base64::Encode(std::span<const uint8_t>(k.data(), k.size()));
  }
  class SocketBind final : public wireguard::Bind {
   public:
    explicit SocketBind(asio::ip::udp::socket& s) : socket_(s) {}
    void Send(std::vector<uint8_t> d, const net::SocksAddress& to) override {
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(d),
                      asio::ip::udp::endpoint(asio::ip::make_address(to.Ip().String()), to.Port()),
                      0, ec);
    }
    void Close() override {}

   private:
    asio::ip::udp::socket& socket_;
  };

  void Read() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) {
        // Nothing there: wait for a datagram, giving up now and then to see the stop.
        pollfd pfd{socket_.native_handle(), POLLIN, 0};
        (void)::poll(&pfd, 1, 50);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        captured_.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      }
      device_->Receive(
          {buf.data(), n},
          net::SocksAddress(*net::IpAddr::Parse(from.address().to_string()), from.port()));
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  wireguard::Key priv_{};
  wireguard::Key peerPriv_{};
  std::shared_ptr<listener::netstack::Netstack> stack_;
  std::shared_ptr<wireguard::Device> device_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> captured_;
};

Task<Result<std::string>> Echo(WireGuard& wg, std::string text) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = net::IpAddr::V4(10, 0, 0, 1);
  m->DstPort = 7;
  auto conn = co_await wg.DialContext(context::Background(), m);
  if (!conn) co_return Fail(conn.error());
  auto w = co_await (*conn)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!w) co_return Fail(w.error());
  std::string back(text.size(), '\0');
  auto r = co_await net::ReadFull(
      **conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size()));
  if (!r) co_return Fail(r.error());
  co_return back;
}

TEST(WireGuardAmnezia, OurDeviceAsResponderSeesJunkPaddingAndTypes) {
  EchoResponder responder("jc=2\njmin=30\njmax=40\ns1=12\ns2=20\nh1=77\nh2=88\nh3=99\nh4=100\n");
  WireGuardOption o = Inline();
  o.Peer.Server = "127.0.0.1";
  o.Peer.Port = responder.Port();
  o.Peer.PublicKey = responder.PublicKey();
  o.PrivateKey = responder.PeerPrivateKey();
  o.AmneziaWG = AmneziaWGOption{};
  o.AmneziaWG->JC = 2;
  o.AmneziaWG->JMin = 30;
  o.AmneziaWG->JMax = 40;
  o.AmneziaWG->S1 = 12;
  o.AmneziaWG->S2 = 20;
  o.AmneziaWG->H1 = "77";
  o.AmneziaWG->H2 = "88";
  o.AmneziaWG->H3 = "99";
  o.AmneziaWG->H4 = "100";
  auto wg = NewWireGuard(o);
  ASSERT_TRUE(wg.has_value()) << wg.error().Text();
  auto back = BlockOn(Workers::Default().Next(), Echo(**wg, "through amnezia"));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, "through amnezia");
  const auto seen = responder.Captured();
  ASSERT_GE(seen.size(), 4u);
  // Two junk datagrams, then the initiation behind its padding with its own type value.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(seen[i].size(), 30u);
    EXPECT_LE(seen[i].size(), 40u);
  }
  EXPECT_EQ(seen[2].size(), 12u + wireguard::kInitiationSize);
  EXPECT_EQ(wireguard::LoadLe32(&seen[2][12]), 77u);
  // Data carries type 100; reserved-byte rewriting is off for AmneziaWG.
  EXPECT_EQ(wireguard::LoadLe32(seen[3].data()), 100u);
  (void)(*wg)->Close();
}

}  // namespace
}  // namespace tessik::outbound
