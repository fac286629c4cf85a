// The KCP client through 5 % packet loss (nftables, in a namespace of the test) to Debian's
// kcptun-server in front of an echo server: the bytes come back intact, and the server's
// counters show that it rebuilt lost packets from our parity shards.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/net/platform_dialer.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "transport/kcptun/client.h"

namespace tessik::kcptun {
namespace {

using namespace std::chrono_literals;

// The last value of `column` in kcptun's SNMP log (a CSV with a header line), or -1.
long long LastSnmp(const std::string& path, const std::string& column) {
  std::ifstream in(path);
  std::string header, line, last;
  if (!std::getline(in, header)) return -1;
  while (std::getline(in, line)) last = line;
  auto split = [](const std::string& text) {
    std::vector<std::string> cells;
    std::stringstream ss(text);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    return cells;
  };
  const auto names = split(header), values = split(last);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == column) return std::stoll(values[i]);
  }
  return -1;
}

TEST(KcptunLossTest, ParityRebuildsLostPacketsAtTheServer) {
  for (const char* p : {"kcptun-server", "socat", "nft"}) {
    if (!testing::HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  std::string why;
  auto ns = testing::NetNs::Create("kcp", why);
  if (!ns) GTEST_SKIP() << why;
  testing::TempDir dir;
  const uint16_t kcpPort = 24100, echoPort = 24101;  // the namespace is the test's own
  // 5 % of the datagrams each way are dropped on arrival (a drop on the way out would fail the
  // sender's sendto instead of losing the packet).
  ASSERT_EQ(ns->Exec({"nft", "add table inet loss"}), 0);
  ASSERT_EQ(ns->Exec({"nft", "add chain inet loss in { type filter hook input priority 0 ; }"}), 0);
  ASSERT_EQ(ns->Exec({"nft", "add rule inet loss in udp sport " + std::to_string(kcpPort) +
                                 " numgen random mod 100 < 5 drop"}),
            0);
  ASSERT_EQ(ns->Exec({"nft", "add rule inet loss in udp dport " + std::to_string(kcpPort) +
                                 " numgen random mod 100 < 5 drop"}),
            0);
  const std::string ip = *testing::FindProgram("ip");
  testing::SimpleProcess echo(
      {ip, "netns", "exec", ns->Name(), *testing::FindProgram("socat"),
       "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork,reuseaddr", "EXEC:cat"});
  const std::string snmp = dir.path() + "/snmp.log";
  testing::SimpleProcess server(
      {ip, "netns", "exec", ns->Name(), *testing::FindProgram("kcptun-server"), "-l",
       "127.0.0.1:" + std::to_string(kcpPort), "-t", "127.0.0.1:" + std::to_string(echoPort),
       "--key", "loss key", "--snmplog", snmp, "--snmpperiod", "1", "--quiet"});
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::string out;
    ns->Exec({"ss", "-ltn", "sport = :" + std::to_string(echoPort)}, &out);
    return out.find(std::to_string(echoPort)) != std::string::npos;
  }));

  auto client = Client::New(Config{.Key = "loss key"});
  DialFunc dial = [kcpPort](context::ContextPtr ctx) -> Task<Result<DialResult>> {
    net::ListenConfig lc;
    auto pc = co_await lc.ListenPacket(ctx, "udp4", "127.0.0.1:0");
    if (!pc) co_return Fail(pc.error());
    co_return DialResult{std::move(*pc), net::Addr::Udp(net::IpAddr::V4Loopback(), kcpPort)};
  };
  std::vector<uint8_t> data(256 << 10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
  auto run = [&]() -> Task<Result<std::vector<uint8_t>>> {
    auto stream = co_await client->OpenStream(context::Background(), dial);
    if (!stream) co_return Fail(stream.error());
    auto conn = std::shared_ptr<net::Conn>(std::move(*stream));
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [conn, &data]() -> Task<void> { (void)co_await conn->Write(data); });
    std::vector<uint8_t> back;
    std::vector<uint8_t> buf(65536);
    while (back.size() < data.size()) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return Fail(n.error());
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    (void)conn->Close();
    co_return back;
  };
  auto back = BlockOn(ns->Executor(), run());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data);
  // The server writes its counters every second.
  EXPECT_TRUE(testing::WaitUntil([&] { return LastSnmp(snmp, "FECRecovered") > 0; }, 5s))
      << "FECRecovered " << LastSnmp(snmp, "FECRecovered") << ", FECErrs "
      << LastSnmp(snmp, "FECErrs");
  EXPECT_EQ(LastSnmp(snmp, "FECErrs"), 0);
  client->Close();
}

}  // namespace
}  // namespace tessik::kcptun
