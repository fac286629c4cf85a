#include "transport/wireguard/device.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "listener/netstack/ip.h"
#include "transport/wireguard/noise.h"

namespace tessik::wireguard {
namespace {

using Clock = std::chrono::steady_clock;

// Datagrams held until the test passes them on, so that each side's lock is free.
class QueueBind final : public Bind {
 public:
  void Send(std::vector<uint8_t> datagram, const net::SocksAddress& endpoint) override {
    std::lock_guard lock(mu);
    sent.push_back({std::move(datagram), endpoint});
  }
  void Close() override {}
  std::vector<std::pair<std::vector<uint8_t>, net::SocksAddress>> Take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::vector<uint8_t>, net::SocksAddress>> sent;
};

struct Side {
  std::shared_ptr<QueueBind> bind = std::make_shared<QueueBind>();
  std::shared_ptr<Device> device;
  std::vector<std::vector<uint8_t>> delivered;
  Key priv = GeneratePrivate();
  Key pub = PublicOf(priv);
  net::SocksAddress addr;
};

// A minimal IPv4 packet from `src` to `dst` with `payload` after the header.
std::vector<uint8_t> Ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                          std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

class DeviceTest : public ::testing::Test {
 protected:
  void Make(Side& s, bool amnezia, uint16_t port, int workers = 0) {
    s.addr = net::SocksAddress(net::IpAddr::V4(127, 0, 0, 1), port);
    DeviceOptions o;
    o.bind = s.bind;
    o.Amnezia = amnezia;
    o.Workers = workers;
    o.Deliver = [&s](std::span<const uint8_t> p) { s.delivered.emplace_back(p.begin(), p.end()); };
    o.Now = [this] { return now; };
    s.device = Device::New(std::move(o));
  }

  void Configure(const std::string& extra = {}) {
    ASSERT_TRUE(a.device
                    ->IpcSet("private_key=" + Hex(a.priv) + "\n" + extra + "public_key=" +
                             Hex(b.pub) + "\nendpoint=127.0.0.1:2\n" + "allowed_ip=10.0.0.2/32\n")
                    .has_value());
    ASSERT_TRUE(b.device
                    ->IpcSet("private_key=" + Hex(b.priv) + "\n" + extra +
                             "public_key=" + Hex(a.pub) + "\nallowed_ip=10.0.0.1/32\n")
                    .has_value());
    a.device->Up();
    b.device->Up();
  }

  // Passes datagrams both ways until none is left; returns how many went.
  size_t Pump(const std::function<void(std::vector<uint8_t>&)>& tap = nullptr) {
    size_t n = 0;
    for (int round = 0; round < 20; ++round) {
      auto fromA = a.bind->Take();
      auto fromB = b.bind->Take();
      if (fromA.empty() && fromB.empty()) break;
      for (auto& [d, to] : fromA) {
        if (tap) tap(d);
        b.device->Receive(d, a.addr);
        ++n;
      }
      for (auto& [d, to] : fromB) {
        if (tap) tap(d);
        a.device->Receive(d, b.addr);
        ++n;
      }
    }
    return n;
  }

  Clock::time_point now = Clock::now();
  Side a;
  Side b;
};

TEST_F(DeviceTest, HandshakeCarriesStagedPacketsAndReplies) {
  Make(a, false, 1);
  Make(b, false, 2);
  Configure();
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "hello"));
  Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(std::string(b.delivered[0].begin() + 20, b.delivered[0].end()), "hello");
  // The responder answers on the key the initiator confirmed, to where it came from.
  b.device->Send(Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "back"));
  Pump();
  ASSERT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(std::string(a.delivered[0].begin() + 20, a.delivered[0].end()), "back");
  EXPECT_TRUE(a.device->Stats(Hex(b.pub)).handshakeDone);
  EXPECT_EQ(a.device->Stats(Hex(b.pub)).handshakesSent, 1u);
}

TEST_F(DeviceTest, DropsReplaysSpoofedSourcesAndUnknownRoutes) {
  Make(a, false, 1);
  Make(b, false, 2);
  Configure();
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "one"));
  std::vector<std::vector<uint8_t>> seen;
  Pump([&seen](std::vector<uint8_t>& d) { seen.push_back(d); });
  ASSERT_EQ(b.delivered.size(), 1u);
  // The data message again: the replay window refuses it.
  for (const auto& d : seen) b.device->Receive(d, a.addr);
  EXPECT_EQ(b.delivered.size(), 1u);
  // A source outside the peer's allowed IPs is not let in.
  a.device->Send(Ipv4({10, 0, 0, 9}, {10, 0, 0, 2}, "spoof"));
  Pump();
  EXPECT_EQ(b.delivered.size(), 1u);
  // No peer for the destination: nothing is sent.
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 3}, "nowhere"));
  EXPECT_TRUE(a.bind->Take().empty());
}

TEST_F(DeviceTest, RetransmitsInitiationsThenGivesUp) {
  Make(a, false, 1);
  Make(b, false, 2);
  Configure();
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "lost"));
  EXPECT_EQ(a.bind->Take().size(), 1u);
  now += std::chrono::seconds(6);
  a.device->Tick();
  EXPECT_EQ(a.bind->Take().size(), 1u);
  now += std::chrono::seconds(100);
  a.device->Tick();
  a.device->Tick();
  EXPECT_TRUE(a.bind->Take().empty());
  EXPECT_FALSE(a.device->Stats(Hex(b.pub)).handshakeDone);
}

TEST_F(DeviceTest, PersistentKeepaliveAndRekeyAfterTime) {
  Make(a, false, 1);
  Make(b, false, 2);
  Configure();
  ASSERT_TRUE(a.device->IpcSet("public_key=" + Hex(b.pub) + "\npersistent_keepalive_interval=5\n")
                  .has_value());
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "x"));
  Pump();
  now += std::chrono::seconds(6);
  a.device->Tick();
  auto keepalive = a.bind->Take();
  ASSERT_EQ(keepalive.size(), 1u);
  EXPECT_EQ(keepalive[0].first.size(), kTransportHeaderSize + kTagSize);
  // Past the rekey time the next packet starts a new handshake.
  now += std::chrono::seconds(121);
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "y"));
  Pump();
  EXPECT_EQ(a.device->Stats(Hex(b.pub)).handshakesSent, 2u);
  EXPECT_EQ(b.delivered.size(), 2u);
}

TEST_F(DeviceTest, CookieReplyUnderLoadThenMac2Accepted) {
  Make(a, false, 1);
  Make(b, false, 2);
  Configure();
  // Flood the responder with copies of one initiation so it counts itself under load.
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "x"));
  auto init = a.bind->Take();
  ASSERT_EQ(init.size(), 1u);
  for (int i = 0; i < 70; ++i) b.device->Receive(init[0].first, a.addr);
  auto replies = b.bind->Take();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().first.size(), kCookieReplySize);
  EXPECT_EQ(LoadLe32(replies.back().first.data()), kMessageCookieReply);
  a.device->Receive(replies.back().first, b.addr);
  // The retransmission carries a MAC2 from the cookie and is answered.
  now += std::chrono::seconds(6);
  a.device->Tick();
  Pump();
  EXPECT_TRUE(a.device->Stats(Hex(b.pub)).handshakeDone);
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(DeviceTest, AmneziaJunkPaddingAndTypes) {
  Make(a, true, 1);
  Make(b, true, 2);
  Configure(
      "jc=3\njmin=10\njmax=20\ns1=15\ns2=18\ns4=7\nh1=1001\nh2=2002\nh3=3003\n"
      "h4=4004-4010\ni1=<b 0xc0ffee><c><r 4>\n");
  a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "amnezia"));
  auto first = a.bind->Take();
  // The special junk, three junk datagrams, then the padded initiation.
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0].first.size(), 3u + 4 + 4);
  EXPECT_EQ(first[0].first[0], 0xc0);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(first[i].first.size(), 10u);
    EXPECT_LE(first[i].first.size(), 20u);
  }
  EXPECT_EQ(first[4].first.size(), 15u + kInitiationSize);
  EXPECT_EQ(LoadLe32(&first[4].first[15]), 1001u);
  for (auto& [d, to] : first) b.device->Receive(d, a.addr);
  auto response = b.bind->Take();
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].first.size(), 18u + kResponseSize);
  EXPECT_EQ(LoadLe32(&response[0].first[18]), 2002u);
  a.device->Receive(response[0].first, b.addr);
  auto data = a.bind->Take();
  ASSERT_EQ(data.size(), 1u);
  const uint32_t type = LoadLe32(&data[0].first[7]);
  EXPECT_GE(type, 4004u);
  EXPECT_LE(type, 4010u);
  b.device->Receive(data[0].first, a.addr);
  ASSERT_EQ(b.delivered.size(), 1u);
  // Plain framing is not understood by an AmneziaWG device.
  Side plain;
  Make(plain, false, 3);
  EXPECT_FALSE(plain.device->IpcSet("jc=3\n").has_value());
}

// Sealing workers take packets in parallel; the peer still gets every packet in the order
// they were sent, and nothing is sealed twice or lost.
TEST_F(DeviceTest, WorkersKeepEachPeersOrder) {
  Make(a, false, 1, 3);
  Make(b, false, 2);
  Configure();
  (void)a.device->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "hello"));
  for (int i = 0; i < 200 && b.delivered.empty(); ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(b.delivered.size(), 1u);
  constexpr int kPackets = 3000;
  for (int i = 0; i < kPackets; ++i) {
    a.device->Send(
        Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, std::string(100 + i % 1000, 'x') + std::to_string(i)));
  }
  for (int i = 0; i < 1000 && b.delivered.size() < kPackets + 1; ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(b.delivered.size(), size_t{kPackets + 1});
  for (int i = 0; i < kPackets; ++i) {
    const auto& p = b.delivered[static_cast<size_t>(i) + 1];
    const std::string tail(p.end() - static_cast<ptrdiff_t>(std::to_string(i).size()), p.end());
    ASSERT_EQ(tail, std::to_string(i)) << i;
  }
}

// A TCP segment of the IP family of `src` with `payload`, its checksum field holding the
// pseudo-header's sum only, as a stack leaves it for the link to cut.
std::vector<uint8_t> LargeTcp(const net::IpAddr& src, const net::IpAddr& dst, uint32_t seq,
                              uint8_t flags, const std::vector<uint8_t>& payload) {
  namespace ip = listener::netstack::ip;
  std::vector<uint8_t> p(src.Is4() ? 20 : 40);
  const size_t tcpLen = 20 + payload.size();
  const size_t hdr = ip::WriteHeader(p.data(), src, dst, ip::kTCP, tcpLen);
  p.resize(hdr + 20);
  uint8_t* t = p.data() + hdr;
  ip::Store16(t, 40000);
  ip::Store16(t + 2, 5201);
  ip::Store32(t + 4, seq);
  ip::Store32(t + 8, 77);
  t[12] = 5 << 4;
  t[13] = flags;
  ip::Store16(t + 14, 512);
  p.insert(p.end(), payload.begin(), payload.end());
  ip::Parsed pp;
  EXPECT_TRUE(ip::Parse(p, pp));
  ip::Store16(p.data() + hdr + 16, ip::Fold(ip::PseudoSum(pp, tcpLen)));
  return p;
}

// A large segment is cut into whole packets of the segment size: each with its own lengths,
// sequence number and checksums, FIN and PSH on the last one only, the payload unchanged in
// order; before the handshake the pieces wait for it like any packet. Both families.
TEST_F(DeviceTest, LargeSegmentsCutIntoCheckedPackets) {
  namespace ip = listener::netstack::ip;
  Make(a, false, 1);
  Make(b, false, 2);
  Configure();
  ASSERT_TRUE(
      a.device->IpcSet("public_key=" + Hex(b.pub) + "\nallowed_ip=fd00::2/128\n").has_value());
  ASSERT_TRUE(
      b.device->IpcSet("public_key=" + Hex(a.pub) + "\nallowed_ip=fd00::1/128\n").has_value());
  struct Case {
    net::IpAddr src, dst;
    size_t length;
  };
  const Case cases[] = {
      {net::IpAddr::V4(10, 0, 0, 1), net::IpAddr::V4(10, 0, 0, 2), 5000},
      {*net::IpAddr::Parse("fd00::1"), *net::IpAddr::Parse("fd00::2"), 2501},
      {net::IpAddr::V4(10, 0, 0, 1), net::IpAddr::V4(10, 0, 0, 2), 999},
  };
  constexpr uint32_t kSegment = 1000;
  constexpr uint8_t kAckPshFin = 0x10 | 0x08 | 0x01;
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    b.delivered.clear();
    a.device->SendSegmented(LargeTcp(c.src, c.dst, 0xfffffc00, kAckPshFin, payload), kSegment);
    Pump();
    ASSERT_EQ(b.delivered.size(), (c.length + kSegment - 1) / kSegment) << c.src.String();
    std::vector<uint8_t> joined;
    for (size_t k = 0; k < b.delivered.size(); ++k) {
      auto& pkt = b.delivered[k];
      ip::Parsed pp;
      ASSERT_TRUE(ip::Parse(pkt, pp));
      ASSERT_EQ(pp.length, pkt.size());
      const size_t n = std::min<size_t>(kSegment, c.length - k * kSegment);
      ASSERT_EQ(pkt.size(), pp.l4 + 20 + n);
      if (!pp.v6) {
        EXPECT_EQ(ip::Fold(ip::SumWords({pkt.data(), pp.l4})), 0xffff);
      }
      const std::span<const uint8_t> tcp(pkt.data() + pp.l4, pkt.size() - pp.l4);
      EXPECT_EQ(ip::Fold(ip::SumWords(tcp, ip::PseudoSum(pp, tcp.size()))), 0xffff) << k;
      EXPECT_EQ(ip::Load32(&tcp[4]), static_cast<uint32_t>(0xfffffc00 + k * kSegment));  // wraps
      const bool last = k + 1 == b.delivered.size();
      EXPECT_EQ(tcp[13], last ? kAckPshFin : 0x10) << k;
      joined.insert(joined.end(), tcp.begin() + 20, tcp.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(DeviceIpcSet, ErrorsNameTheKeyNeverTheValue) {
  auto dev = Device::New({});
  const std::string secret = std::string(63, 'a') + "z";
  auto st = dev->IpcSet("private_key=" + secret + "\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("private_key"), std::string::npos);
  EXPECT_EQ(st.error().Text().find(secret), std::string::npos);
  const std::string pub = Hex(PublicOf(GeneratePrivate()));
  st = dev->IpcSet("public_key=" + pub + "\npreshared_key=" + secret + "\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("preshared_key"), std::string::npos);
  EXPECT_EQ(st.error().Text().find(secret), std::string::npos);
  EXPECT_FALSE(dev->IpcSet("bogus=1\n").has_value());
  EXPECT_FALSE(dev->IpcSet("public_key=" + pub + "\nallowed_ip=10.0.0.0/33\n").has_value());
  // An update of a peer that does not exist creates nothing.
  const std::string other = Hex(PublicOf(GeneratePrivate()));
  ASSERT_TRUE(
      dev->IpcSet("public_key=" + other + "\nupdate_only=true\nendpoint=1.2.3.4:5\n").has_value());
  EXPECT_EQ(dev->Stats(other).handshakesSent, 0u);
}

TEST(Noise, ReplayWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3));
  EXPECT_FALSE(w.Accept(3));
  EXPECT_TRUE(w.Accept(5000));
  EXPECT_FALSE(w.Accept(5));  // too far behind
  EXPECT_TRUE(w.Accept(4999));
  EXPECT_TRUE(w.Accept(100000));
  EXPECT_FALSE(w.Accept(5000));
}

}  // namespace
}  // namespace tessik::wireguard
