// The VLESS client against v2ray 4.34 on loopback (decryption "none"): TCP over every stream
// network, echoing through v2ray's freedom outbound to a local echo server.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/net/io.h"
#include "testing/echo_peers.h"
#include "testing/netbuf_test_util.h"
#include "testing/v2ray_peer.h"
#include "testing/v2ray_stack.h"
#include "transport/vless/vless.h"

namespace tessik::vless {
namespace {

namespace asio = boost::asio;

constexpr char kUuid[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

Task<Status> EchoOnce(uint16_t port, const std::string& network, const std::string& pin,
                      uint16_t echoPort) {
  auto stack = co_await testing::DialV2rayStack(port, network, pin);
  if (!stack) co_return Fail(Error::Wrap(stack.error(), "stack"));
  auto client = Client::New(kUuid, std::nullopt);
  if (!client) co_return Fail(client.error());
  auto conn = (*client)->StreamConn(
      std::move(*stack), DstAddr::From({net::IpAddr::V4Loopback(), echoPort}, false, false));
  if (!conn) co_return Fail(Error::Wrap(conn.error(), "dial"));
  (void)(*conn)->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(20)));
  // A small write carries the header; a large one follows raw.
  for (size_t size : {size_t{7}, size_t{150000}}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + size);
    auto written = co_await (*conn)->Write(testing::Bytes(payload));
    if (!written) co_return Fail(Error::Wrap(written.error(), "write"));
    std::string back(size, '\0');
    auto st = co_await net::ReadFull(**conn, {reinterpret_cast<uint8_t*>(back.data()), size});
    if (!st) co_return Fail(Error::Wrap(st.error(), "read"));
    if (back != payload) co_return Fail("echo differs");
  }
  (void)(*conn)->Close();
  co_return Status{};
}

TEST(VlessPeers, EchoOverEveryNetwork) {
  if (!testing::V2rayPeer::Available()) GTEST_SKIP() << "v2ray missing";
  testing::TempDir dir;
  testing::TcpEcho echo;
  auto tls = testing::MakeV2rayTls(dir, "vless");
  std::map<std::string, uint16_t> ports;
  nlohmann::json inbounds = nlohmann::json::array();
  for (const auto& network : testing::V2rayNetworks()) {
    ports[network] = testing::FreeLoopbackPort();
    inbounds.push_back({{"port", ports[network]},
                        {"protocol", "vless"},
                        {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
                        {"streamSettings", testing::V2rayStreamSettings(network, tls)}});
  }
  auto peer = testing::V2rayPeer::Start(dir, "vless", inbounds);
  ASSERT_TRUE(peer) << peer.error().Text();
  for (const auto& network : testing::V2rayNetworks()) {
    asio::io_context io;
    auto st = testing::RunTask(io, EchoOnce(ports[network], network, tls.pin, echo.Port()));
    EXPECT_TRUE(st) << network << ": " << st.error().Text() << "\n" << (*peer)->process->Log();
  }
}

// v2ray binds its inbounds with SO_REUSEPORT: two inbounds given one port both start, and the
// kernel splits that port's connections between them. An h2+tls connection reaching the
// tcp+tls inbound has its HTTP/2 preface read as a VLESS request ("invalid request version")
// and is dropped ("http2: client connection lost"). So the ports a test picks never repeat,
// however many it picks.
TEST(VlessPeers, PickedPortsNeverRepeat) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 3000; ++i) {
    uint16_t port = testing::FreeLoopbackPort();
    ASSERT_TRUE(seen.insert(port).second) << "port " << port << " again after " << i << " picks";
  }
}

}  // namespace
}  // namespace tessik::vless
