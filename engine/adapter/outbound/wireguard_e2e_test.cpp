// The "wireguard" adapter against wireguard-go (set up with wg) on a TUN in a namespace the test
// creates, with an HTTP server and dnsmasq on its tunnel addresses; the adapter runs in the same
// namespace and reaches wireguard-go on 127.0.0.1. Root only.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "adapter/outbound/wireguard.h"
#include "adapter/parser.h"
#include "common/base64/base64.h"
#include "common/net/io.h"
#include "testing/http10_fetch.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/wait.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/noise.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;

std::string B64(const wireguard::Key& k) {
  return base64::Encode(std::span<const uint8_t>(k.data(), k.size()));
}

// Reads an HTTP/1.0 response to its end and returns its body.
Task<Result<std::string>> FetchAt(WireGuard& wg, constant::MetadataPtr m, std::string path) {
  co_return co_await testing::FetchHttp10Body(wg, std::move(m), std::move(path));
}

Task<Result<std::string>> Fetch(WireGuard& wg, net::IpAddr ip, uint16_t port, std::string path) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = ip;
  m->DstPort = port;
  co_return co_await FetchAt(wg, std::move(m), std::move(path));
}

// One A question for `name` through the tunnel; returns the answer's last four bytes.
Task<Result<std::vector<uint8_t>>> QueryA(WireGuard& wg, net::IpAddr server, std::string name) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = server;
  m->DstPort = 53;
  auto pc = co_await wg.ListenPacketContext(context::Background(), m);
  if (!pc) co_return Fail(pc.error());
  std::vector<uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  name += ".";
  for (size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(start),
             name.begin() + static_cast<ptrdiff_t>(dot));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  std::vector<uint8_t> buf(2048);
  // The first datagram may wait for the handshake; a lost one is asked again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto w = co_await (*pc)->WriteTo(q, net::Addr::Udp(server, 53));
    if (!w) co_return Fail(w.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r && r->n >= 16 && buf[0] == 0x12 && buf[1] == 0x34) {
      (void)(*pc)->Close();
      co_return std::vector<uint8_t>(buf.begin() + static_cast<ptrdiff_t>(r->n) - 4,
                                     buf.begin() + static_cast<ptrdiff_t>(r->n));
    }
  }
  (void)(*pc)->Close();
  co_return Fail("no answer");
}

// Writes `data` through the adapter to a sink that answers with the SHA-256 (hex) of what it
// read; returns the answer.
Task<Result<std::string>> Upload(WireGuard& wg, net::IpAddr ip, uint16_t port,
                                 const std::string& data) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = ip;
  m->DstPort = port;
  auto conn = co_await wg.DialContext(context::Background(), m);
  if (!conn) co_return Fail(conn.error());
  auto w = co_await (*conn)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!w) co_return Fail(w.error());
  std::string back(64, '\0');
  auto r = co_await net::ReadFull(
      **conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size()));
  if (!r) co_return Fail(r.error());
  co_return back;
}

std::string Sha256Hex(const std::string& data) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return wireguard::Hex(digest);
}

// Reads `want` bytes from each connection and answers with their SHA-256 in hex.
constexpr const char* kSink = R"(import hashlib, socket, sys
addr, port, want = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
s.listen(4)
while True:
    c, _ = s.accept()
    h, n = hashlib.sha256(), 0
    while n < want:
        b = c.recv(1 << 20)
        if not b:
            break
        h.update(b)
        n += len(b)
    c.sendall(h.hexdigest().encode())
    c.close()
)";

class WireGuardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"wireguard-go", "wg", "python3", "dnsmasq"}) {
      if (!testing::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    std::string why;
    ns_ = testing::NetNs::Create("wg", why);
    if (!ns_) GTEST_SKIP() << why;
    dir_ = std::filesystem::temp_directory_path() / ("tessik-wg-" + ns_->Name());
    std::filesystem::create_directories(dir_);
    // Ten MiB that no compression or pattern makes easy.
    std::mt19937 rng(7);
    blob_.resize(10u << 20);
    for (auto& c : blob_) c = static_cast<char>(rng());
    std::ofstream(dir_ / "blob", std::ios::binary) << blob_;

    serverPriv_ = wireguard::GeneratePrivate();
    clientPriv_ = wireguard::GeneratePrivate();
    std::ofstream(dir_ / "key") << B64(serverPriv_) << "\n";
    port_ = testing::FreeLoopbackPort();
    // The control socket's path is not per namespace: the name is this test's own.
    static int serial = 0;
    dev_ = "wgt" + std::to_string(::getpid() % 100000) + "_" + std::to_string(serial++);

    wgGo_ = std::make_unique<testing::SimpleProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_->Name(), "env",
                                 "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", dev_});
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return ns_->Exec({"ip", "link", "show", dev_}) == 0;
        },
        10s));
    const std::string clientPub = B64(wireguard::PublicOf(clientPriv_));
    ASSERT_EQ(ns_->Exec({"wg", "set", dev_, "private-key", (dir_ / "key").string(), "listen-port",
                         std::to_string(port_), "peer", clientPub, "allowed-ips",
                         "10.0.0.2/32,fd00::2/128"}),
              0);
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "10.0.0.1/24", "dev", dev_}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "-6", "addr", "add", "fd00::1/64", "dev", dev_, "nodad"}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", dev_, "mtu", "1420", "up"}), 0);
    http4_ = std::make_unique<testing::SimpleProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_->Name(), "python3", "-m", "http.server",
                                 "8080", "--bind", "10.0.0.1", "--directory", dir_.string()});
    http6_ = std::make_unique<testing::SimpleProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_->Name(), "python3", "-m", "http.server",
                                 "8080", "--bind", "fd00::1", "--directory", dir_.string()});
    dns_ = std::make_unique<testing::SimpleProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns_->Name(), "dnsmasq", "-k", "--no-resolv", "--no-hosts",
        "--bind-interfaces", "--listen-address=10.0.0.1", "--port=53", "--user=root",
        "--pid-file=", "--address=/only.wg.test/192.0.2.77", "--address=/web.wg.test/10.0.0.1"});
    ASSERT_TRUE(ListeningOnBoth(8080));
  }

  // Waits until TCP `port` listens on both tunnel addresses.
  bool ListeningOnBoth(uint16_t port) {
    const std::string v4 = "10.0.0.1:" + std::to_string(port);
    const std::string v6 = "[fd00::1]:" + std::to_string(port);
    return testing::WaitUntil(
        [&] {
          std::string out;
          ns_->Exec({"ss", "-Hltn"}, &out);
          return out.find(v4) != std::string::npos && out.find(v6) != std::string::npos;
        },
        10s);
  }

  void TearDown() override {
    dns_.reset();
    http6_.reset();
    http4_.reset();
    wgGo_.reset();
    ns_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  WireGuardOption Option() {
    WireGuardOption o;
    o.Name = "wg";
    o.Peer.Server = "127.0.0.1";
    o.Peer.Port = port_;
    o.Peer.PublicKey = B64(wireguard::PublicOf(serverPriv_));
    o.PrivateKey = B64(clientPriv_);
    o.Ip = "10.0.0.2";
    o.Ipv6 = "fd00::2";
    o.UDP = true;
    return o;
  }

  std::unique_ptr<testing::NetNs> ns_;
  std::filesystem::path dir_;
  std::string blob_;
  wireguard::Key serverPriv_{};
  wireguard::Key clientPriv_{};
  uint16_t port_ = 0;
  std::string dev_;
  std::unique_ptr<testing::SimpleProcess> wgGo_, http4_, http6_, dns_;
};

TEST_F(WireGuardGo, DownloadsOverBothFamiliesAndAnswersDns) {
  auto built = NewWireGuard(Option());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto wg = *built;
  auto body4 = BlockOn(ns_->Executor(), Fetch(*wg, *net::IpAddr::Parse("10.0.0.1"), 8080, "/blob"));
  ASSERT_TRUE(body4.has_value()) << body4.error().Text();
  EXPECT_TRUE(*body4 == blob_) << "IPv4 body of " << body4->size() << " bytes differs";
  auto body6 = BlockOn(ns_->Executor(), Fetch(*wg, *net::IpAddr::Parse("fd00::1"), 8080, "/blob"));
  ASSERT_TRUE(body6.has_value()) << body6.error().Text();
  EXPECT_TRUE(*body6 == blob_) << "IPv6 body of " << body6->size() << " bytes differs";
  auto answer =
      BlockOn(ns_->Executor(), QueryA(*wg, *net::IpAddr::Parse("10.0.0.1"), "only.wg.test"));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(*answer, (std::vector<uint8_t>{192, 0, 2, 77}));
  (void)wg->Close();
}

// Bulk data from the adapter leaves in large segments that the device cuts into packets:
// wireguard-go's kernel checks every header and checksum, and the sink sees every byte in order.
TEST_F(WireGuardGo, UploadsOverBothFamiliesByteExact) {
  std::vector<std::unique_ptr<testing::SimpleProcess>> sinks;
  for (const char* addr : {"10.0.0.1", "fd00::1"}) {
    sinks.push_back(std::make_unique<testing::SimpleProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_->Name(), "python3", "-c", kSink, addr,
                                 "9000", std::to_string(blob_.size())}));
  }
  ASSERT_TRUE(ListeningOnBoth(9000));
  auto built = NewWireGuard(Option());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  const std::string want = Sha256Hex(blob_);
  for (const char* addr : {"10.0.0.1", "fd00::1"}) {
    auto got = BlockOn(ns_->Executor(), Upload(**built, *net::IpAddr::Parse(addr), 9000, blob_));
    ASSERT_TRUE(got.has_value()) << addr << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << addr;
  }
  (void)(*built)->Close();
}

// Also with sealing workers: what the adapter sends leaves through them, in order.
TEST_F(WireGuardGo, OnePeerListForm) {
  WireGuardOption o = Option();
  o.Workers = 2;
  WireGuardPeerOption peer = o.Peer;
  peer.AllowedIPs = {"10.0.0.0/24"};
  o.Peer = {};
  o.Peers = {peer};
  auto built = NewWireGuard(o);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto body =
      BlockOn(ns_->Executor(), Fetch(**built, *net::IpAddr::Parse("10.0.0.1"), 8080, "/blob"));
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_TRUE(*body == blob_);
  (void)(*built)->Close();
}

// Names that only the tunnel's dnsmasq knows resolve through the adapter's own nameserver,
// for streams and for UDP flows; without "remote-dns-resolve" the same "dns" is not used.
TEST_F(WireGuardGo, RemoteDnsResolveAsksThroughTheTunnel) {
  WireGuardOption o = Option();
  o.Dns = {"10.0.0.1"};
  o.RemoteDnsResolve = true;
  auto built = NewWireGuard(o);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "web.wg.test";
  m->DstPort = 8080;
  auto body = BlockOn(ns_->Executor(), FetchAt(**built, m, "/blob"));
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_TRUE(*body == blob_);
  auto udp = std::make_shared<constant::Metadata>();
  udp->NetWork = constant::NetWork::UDP;
  udp->Host = "only.wg.test";
  udp->DstPort = 9;
  auto st = BlockOn(ns_->Executor(), (*built)->ResolveUDP(context::Background(), udp));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(udp->DstIP.String(), "192.0.2.77");
  (void)(*built)->Close();

  o.RemoteDnsResolve = false;
  auto plain = NewWireGuard(o);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  auto unresolved = std::make_shared<constant::Metadata>();
  unresolved->NetWork = constant::NetWork::UDP;
  unresolved->Host = "only.wg.test";
  unresolved->DstPort = 9;
  auto refused = BlockOn(ns_->Executor(), (*plain)->ResolveUDP(context::Background(), unresolved));
  EXPECT_FALSE(refused);
  (void)(*plain)->Close();

  o.RemoteDnsResolve = true;
  o.Dns = {"ftp://10.0.0.1"};
  auto broken = NewWireGuard(o);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "DNS NameServer[0] unsupport scheme: ftp");
}

}  // namespace
}  // namespace tessik::outbound
