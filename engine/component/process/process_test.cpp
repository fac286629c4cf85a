#include "component/process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/runtime.h"

namespace tessik::process {
namespace {

// Rows as the kernel prints them (addresses as little-endian words, ports big-endian hex).
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "111 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "222 1 0000000000000000 20 4 30 10 -1\n";
constexpr std::string_view kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops\n"
    "  10: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
    "333 2 0000000000000000 0\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C42 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 444 1 0000000000000000 20 4 30 10 -1\n";

TEST(ProcessTest, SearchesKernelTables) {
  auto lo = *net::IpAddr::Parse("127.0.0.1");
  // Established row found with its uid and inode.
  auto row = detail::SearchTable(kTcp, true, lo, 0x9C41);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Inode, 222u);
  EXPECT_EQ(row->Uid, 1000u);
  // The listening socket (state 0A) is not a connection.
  EXPECT_FALSE(detail::SearchTable(kTcp, true, lo, 0x1F90));
  // UDP bound to 0.0.0.0 matches by port alone.
  auto udp = detail::SearchTable(kUdp, false, *net::IpAddr::Parse("10.1.2.3"), 53);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->Inode, 333u);
  auto v6 = detail::SearchTable(kTcp6, true, *net::IpAddr::Parse("::1"), 0x9C42);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Uid, 1001u);
}

TEST(ProcessTest, ModesAndErrors) {
  EXPECT_EQ(*ParseFindProcessMode("Always"), FindProcessMode::Always);
  EXPECT_EQ(*ParseFindProcessMode("ALWAYS"), FindProcessMode::Always);
  EXPECT_EQ(ParseFindProcessMode("sometimes").error().Text(), "invalid find process mode");
  EXPECT_EQ(String(FindProcessMode::Off), "off");
  EXPECT_EQ(FindProcessName("all", *net::IpAddr::Parse("127.0.0.1"), 1).error().Text(),
            "invalid network");
}

}  // namespace
}  // namespace tessik::process

namespace tessik::process {
namespace {

TEST(ProcessTest, FindsOwnSocket) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Bound before it connects: a port taken by bind() is held by no other socket on the host
  // (connect() would share an ephemeral port with other programs' connections elsewhere), so the
  // look-up by port can only find ours.
  asio::ip::tcp::socket client(io, {asio::ip::make_address("127.0.0.1"), 0});
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  auto local = client.local_endpoint();
  auto owner = FindProcessName("tcp", *net::IpAddr::Parse("127.0.0.1"), local.port());
  ASSERT_TRUE(owner) << owner.error().Text();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(owner->Path, std::string(self, static_cast<size_t>(n)));
  EXPECT_EQ(owner->Uid, ::getuid());
  // Another program may hold a datagram socket on the same port number.
  auto udp = FindProcessName("udp", *net::IpAddr::Parse("127.0.0.1"), local.port());
  EXPECT_FALSE(udp && udp->Path == owner->Path);
}

// The kernel is asked by local port, so each socket kind and family must come back as the one
// asked for: an IPv4 client of a dual-stack listener shows as a mapped address on the accepted
// side, a listener is no connection, and a datagram socket bound to the unspecified address
// answers for any address.
TEST(ProcessTest, FindsSocketsOfEachFamilyAndKind) {
  asio::io_context io;
  using tcp = asio::ip::tcp;
  tcp::acceptor dual(io, tcp::endpoint(tcp::v6(), 0));  // dual-stack: v4 peers arrive mapped
  // Clients bound before they connect, as in FindsOwnSocket.
  tcp::socket v4client(io, {asio::ip::make_address("127.0.0.1"), 0});
  v4client.connect({asio::ip::make_address("127.0.0.1"), dual.local_endpoint().port()});
  tcp::socket accepted = dual.accept();
  tcp::acceptor six(io, {asio::ip::make_address("::1"), 0});
  tcp::socket v6client(io, {asio::ip::make_address("::1"), 0});
  v6client.connect(six.local_endpoint());
  tcp::socket v6accepted = six.accept();
  tcp::acceptor idle(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket udp(io, {asio::ip::udp::v4(), 0});

  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  const std::string self(exe, static_cast<size_t>(n));
  const auto lo4 = *net::IpAddr::Parse("127.0.0.1");
  const auto lo6 = *net::IpAddr::Parse("::1");
  struct Case {
    const char* name;
    std::string_view network;
    net::IpAddr ip;
    uint16_t port;
    bool found;
  } cases[] = {
      {"v4 client", "tcp", lo4, v4client.local_endpoint().port(), true},
      {"accepted from a v4 client, asked as v4", "tcp", lo4, accepted.local_endpoint().port(),
       true},
      {"v6 client", "tcp", lo6, v6client.local_endpoint().port(), true},
      {"v6 client asked as v4", "tcp", lo4, v6client.local_endpoint().port(), false},
      {"listener", "tcp", lo4, idle.local_endpoint().port(), false},
      {"udp on the unspecified address", "udp", *net::IpAddr::Parse("10.1.2.3"),
       udp.local_endpoint().port(), true},
  };
  for (const auto& c : cases) {
    auto owner = FindProcessName(c.network, c.ip, c.port);
    // Where none of ours matches, another program on the host may still own that address.
    EXPECT_EQ(owner && owner->Path == self, c.found) << c.name;
  }
}

}  // namespace
}  // namespace tessik::process
