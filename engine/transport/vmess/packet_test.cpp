// The UDP encodings over VMess and VLESS streams: XUDP frames and packet-addr datagrams as
// byte tables, hostile XUDP replies, and DNS queries through v2ray 4.34 to dnsmasq over plain
// VMess UDP, VMess XUDP and VLESS XUDP.

#include "transport/vmess/packet.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "testing/coro_assert.h"
#include "testing/dns_peers.h"
#include "testing/fuzz_input.h"
#include "testing/hex.h"
#include "testing/netbuf_test_util.h"
#include "testing/v2ray_peer.h"
#include "testing/v2ray_stack.h"
#include "transport/vless/vless.h"
#include "transport/vmess/vmess.h"

namespace tessik::vmess {
namespace {

namespace asio = boost::asio;

using testing::ToHex;

TEST(Xudp, FrameTable) {
  const std::array<uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    std::string name;
    net::Addr to;
    bool open;
    std::string payload;
    std::string hex;
  };
  const Case cases[] = {
      // meta length 20: session 0, new, data, UDP, port, IPv4, address, global ID.
      {"first packet", net::Addr::Udp(net::IpAddr::V4(8, 8, 4, 4), 53), true, "q",
       "0014"
       "0000"
       "01"
       "01"
       "02"
       "0035"
       "01"
       "08080404"
       "0102030405060708"
       "0001"
       "71"},
      {"later packet", net::Addr::Udp(net::IpAddr::V4(1, 1, 1, 1), 53), false, "ab",
       "000c"
       "0000"
       "02"
       "01"
       "02"
       "0035"
       "01"
       "01010101"
       "0002"
       "6162"},
      {"ipv6", net::Addr::Udp(*net::IpAddr::Parse("2001:db8::1"), 443), false, "",
       "0018"
       "0000"
       "02"
       "01"
       "02"
       "01bb"
       "03"
       "20010db8000000000000000000000001"
       "0000"},
      {"mapped ipv4 unmapped", net::Addr::Udp(*net::IpAddr::Parse("::ffff:9.9.9.9"), 53), false, "",
       "000c"
       "0000"
       "02"
       "01"
       "02"
       "0035"
       "01"
       "09090909"
       "0000"},
      {"domain", net::Addr::Domain("dns.test", 53, "udp"), false, "",
       "0011"
       "0000"
       "02"
       "01"
       "02"
       "0035"
       "02"
       "08" +
           ToHex(testing::Bytes("dns.test")) + "0000"},
  };
  for (const auto& c : cases) {
    auto frame = detail::EncodeXUDPFrame(testing::Bytes(c.payload), c.to, c.open, id);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(ToHex(*frame), c.hex) << c.name;
  }
  std::vector<uint8_t> huge(65536, 0);
  auto refused = detail::EncodeXUDPFrame(huge, cases[0].to, false, id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDatagramTooLarge()));
}

TEST(PacketAddr, DatagramTable) {
  struct Case {
    net::Addr addr;
    std::string hex;
  };
  const Case cases[] = {
      {net::Addr::Udp(net::IpAddr::V4(8, 8, 8, 8), 53),
       "01"
       "08080808"
       "0035"
       "7061796c6f6164"},
      {net::Addr::Udp(*net::IpAddr::Parse("2001:db8::5"), 5353),
       "02"
       "20010db8000000000000000000000005"
       "14e9"
       "7061796c6f6164"},
      {net::Addr::Udp(*net::IpAddr::Parse("::ffff:1.2.3.4"), 1),
       "01"
       "01020304"
       "0001"
       "7061796c6f6164"},
  };
  for (const auto& c : cases) {
    auto datagram = detail::EncodePacketAddr(testing::Bytes("payload"), c.addr);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(ToHex(*datagram), c.hex);
    auto back = detail::DecodePacketAddr(*datagram);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->source, net::Addr::Udp(c.addr.Ip().Unmap(), c.addr.Port()));
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(back->payload.data()), back->payload.size()),
        "payload");
  }
  EXPECT_FALSE(detail::EncodePacketAddr({}, net::Addr::Domain("x.test", 53, "udp")));
  for (std::string bad : {std::string(""), std::string("\x03", 1), std::string("\x01\x01\x02", 3),
                          std::string("\x02"
                                      "0123456789abcdef",
                                      17)}) {
    EXPECT_FALSE(detail::DecodePacketAddr(testing::Bytes(bad))) << ToHex(testing::Bytes(bad));
  }
}

TEST(Xudp, RepliesWithAndWithoutSourceAndHostileFrames) {
  asio::io_context io;
  auto [near, far] = deadline::Pipe();
  auto first = net::Addr::Udp(net::IpAddr::V4(9, 9, 9, 9), 53);
  auto conn = NewXUDPConn(std::move(near), {}, first);
  testing::RunTask(io, [&]() -> Task<void> {
    auto serve = [&]() -> Task<void> {
      std::string frames =
          // keep, data, no address: from the first destination
          std::string("\x00\x04\x00\x00\x02\x01\x00\x02hi", 10) +
          // keep-alive without data, skipped
          std::string("\x00\x04\x00\x00\x04\x00", 6) +
          // keep with a UDP source 1.1.1.1:53
          std::string("\x00\x0c\x00\x00\x02\x01\x02\x00\x35\x01\x01\x01\x01\x01\x00\x01z", 17) +
          // end of the session
          std::string("\x00\x04\x00\x00\x03\x00", 6);
      (void)co_await far->Write(testing::Bytes(frames));
    };
    Spawn(co_await asio::this_coro::executor, serve);
    uint8_t buffer[16];
    auto a = co_await conn->ReadFrom(buffer);
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), a->n), "hi");
    EXPECT_EQ(a->from, first);
    auto b = co_await conn->ReadFrom(buffer);
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), b->n), "z");
    EXPECT_EQ(b->from.String(), "1.1.1.1:53");
    auto end = co_await conn->ReadFrom(buffer);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrEOF()));
  }());

  std::string valid = std::string("\x00\x0c\x00\x00\x02\x01\x02\x00\x35\x01\x01\x01\x01\x01", 14) +
                      std::string("\x00\x05hello", 7) +
                      std::string("\x00\x04\x00\x00\x02\x01\x00\x01x", 9);
  int failures = testing::FuzzDecoder(
      testing::Bytes(valid), 7, 300,
      {"xudp: invalid metadata length", "invalid address type", "short buffer"},
      [](net::Conn& in) -> Task<Status> {
        auto xudp = NewXUDPConn(std::make_unique<testing::BorrowedConn>(in), {},
                                net::Addr::Udp(net::IpAddr::V4(9, 9, 9, 9), 53));
        uint8_t buffer[4096];
        for (;;) {
          auto got = co_await xudp->ReadFrom(buffer);
          if (!got) co_return Fail(got.error());
        }
      });
  EXPECT_GT(failures, 0);
}

// A DNS query for "probe.test", type A.
std::vector<uint8_t> Query(uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            1,
                            0,
                            0,
                            1,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            5,
                            'p',
                            'r',
                            'o',
                            'b',
                            'e',
                            4,
                            't',
                            'e',
                            's',
                            't',
                            0,
                            0,
                            1,
                            0,
                            1};
  return q;
}

constexpr char kUuid[] = "8d4b2e63-0b1a-4a61-9c32-5b8f6f0d3c11";

enum class Mode { kVmessUdp, kVmessXudp, kVlessXudp };

Task<Status> AskDns(uint16_t port, Mode mode, uint16_t dnsPort) {
  auto stack = co_await testing::DialV2rayStack(port, "tcp", "");
  if (!stack) co_return Fail(stack.error());
  net::SocksAddress dns(net::IpAddr::V4Loopback(), dnsPort);
  auto dnsAddr = net::Addr::Udp(net::IpAddr::V4Loopback(), dnsPort);
  std::unique_ptr<net::EnhancePacketConn> packets;
  if (mode == Mode::kVlessXudp) {
    auto client = vless::Client::New(kUuid, std::nullopt);
    auto conn = (*client)->StreamConn(std::move(*stack), vless::DstAddr::From(dns, true, true));
    if (!conn) co_return Fail(conn.error());
    packets = NewXUDPConn(std::move(*conn), {1, 2, 3, 4, 5, 6, 7, 8}, dnsAddr);
  } else {
    auto client = Client::New(kUuid, "aes-128-gcm", 0);
    if (mode == Mode::kVmessUdp) {
      auto conn = co_await (*client)->DialPacketStream(std::move(*stack), dns, true);
      if (!conn) co_return Fail(conn.error());
      packets = NewDatagramPacketConn(std::move(*conn), dnsAddr);
    } else {
      auto conn = co_await (*client)->DialMuxStream(std::move(*stack), true);
      if (!conn) co_return Fail(conn.error());
      packets = NewXUDPConn(std::move(*conn), {8, 7, 6, 5, 4, 3, 2, 1}, dnsAddr);
    }
  }
  (void)packets->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
  for (uint16_t id : {0x1234, 0x4321}) {
    auto written = co_await packets->WriteTo(Query(id), dnsAddr);
    if (!written) co_return Fail(Error::Wrap(written.error(), "write"));
    uint8_t reply[1500];
    auto got = co_await packets->ReadFrom(reply);
    if (!got) co_return Fail(Error::Wrap(got.error(), "read"));
    if (got->n < 12 || reply[0] != (id >> 8) || reply[1] != (id & 0xFF)) {
      co_return Fail("not the answer");
    }
    if (got->from != dnsAddr) co_return Fail("answer from " + got->from.String());
  }
  (void)packets->Close();
  co_return Status{};
}

TEST(PacketPeers, DnsThroughV2rayOverVmessUdpVmessXudpAndVlessXudp) {
  if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray missing";
  std::string why;
  auto dnsmasq = testing::DnsmasqPeer::Start({"--address=/probe.test/10.1.2.3"}, why);
  if (!dnsmasq) GTEST_SKIP() << why;
  testing::TempDir dir;
  uint16_t vmessPort = testing::FreeLoopbackPort();
  uint16_t vlessPort = testing::FreeLoopbackPort();
  nlohmann::json inbounds = {
      {{"port", vmessPort},
       {"protocol", "vmess"},
       {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}},
      {{"port", vlessPort},
       {"protocol", "vless"},
       {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}},
  };
  auto v2ray = testing::V2rayPeer::Start(dir, "udp", inbounds);
  ASSERT_TRUE(v2ray) << v2ray.error().Text();
  const std::pair<Mode, uint16_t> modes[] = {
      {Mode::kVmessUdp, vmessPort}, {Mode::kVmessXudp, vmessPort}, {Mode::kVlessXudp, vlessPort}};
  for (auto [mode, port] : modes) {
    asio::io_context io;
    auto st = testing::RunTask(io, AskDns(port, mode, dnsmasq->port()));
    EXPECT_TRUE(st) << static_cast<int>(mode) << ": " << st.error().Text() << "\n"
                    << (*v2ray)->process->Log();
  }
  EXPECT_GE(dnsmasq->QueryCount("A", "probe.test"), 6) << dnsmasq->Log();
}

}  // namespace
}  // namespace tessik::vmess
