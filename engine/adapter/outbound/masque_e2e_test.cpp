// The "masque" adapter against our CONNECT-IP test server, whose tunnels end in a TUN device in a
// namespace the test creates, with nginx-light behind it on the device's address: pages over
// HTTP/3 and HTTP/2, an ICMP echo the kernel answers, the server's key pinned or not checked,
// a server without datagrams, a 202 answer, and the client certificate as the server saw it.
// The adapter and the server run in the namespace and meet on its loopback. Root only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "adapter/outbound/masque.h"
#include "adapter/parser.h"
#include "common/base64/base64.h"
#include "common/httpclient/http2.h"
#include "common/net/socket_conn.h"
#include "component/quic/quic.h"
#include "component/tls/tls_conn.h"
#include "testing/http10_fetch.h"
#include "testing/adapter_route.h"
#include "testing/masque_server.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/wait.h"
#include "transport/masque/masque.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerAddr = "10.77.0.1";
constexpr const char* kClientAddr = "10.77.0.2";

Task<Result<std::string>> Fetch(Masque& m, std::string path) {
  auto meta = std::make_shared<constant::Metadata>();
  meta->DstIP = *net::IpAddr::Parse(kServerAddr);
  meta->DstPort = 80;
  co_return co_await testing::FetchHttp10Body(m, std::move(meta), std::move(path));
}

// An ICMP echo request from the tunnel's address to the device's.
std::vector<uint8_t> EchoRequest() {
  std::vector<uint8_t> p(28 + 8, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  const uint8_t src[] = {10, 77, 0, 2}, dst[] = {10, 77, 0, 1};
  std::copy_n(src, 4, p.begin() + 12);
  std::copy_n(dst, 4, p.begin() + 16);
  auto sum = [](std::span<const uint8_t> b) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t{b[i]} << 8 | b[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
  };
  const uint16_t ip = sum(std::span<const uint8_t>(p).first(20));
  p[10] = static_cast<uint8_t>(ip >> 8);
  p[11] = static_cast<uint8_t>(ip);
  p[20] = 8;  // echo request
  p[24] = 0x12;
  p[25] = 0x34;  // identifier
  p[27] = 1;     // sequence
  std::fill(p.begin() + 28, p.end(), 0x5a);
  const uint16_t icmp = sum(std::span<const uint8_t>(p).subspan(20));
  p[22] = static_cast<uint8_t>(icmp >> 8);
  p[23] = static_cast<uint8_t>(icmp);
  return p;
}

bool ChecksumOk(std::span<const uint8_t> b) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2) s += uint32_t{b.back()} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

class MasqueE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed (nginx-light)";
    std::string why;
    ns_ = testing::NetNs::Create("masque", why);
    if (!ns_) GTEST_SKIP() << why;
    // The device is made by a thread inside the namespace, so it belongs there.
    std::promise<int> made;
    std::thread([this, &made] {
      int fd = -1;
      if (ns_->EnterOnThisThread()) {
        fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "mq0");
        if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
          ::close(fd);
          fd = -1;
        }
      }
      made.set_value(fd);
    }).join();
    tunFd_ = made.get_future().get();
    ASSERT_GE(tunFd_, 0) << "cannot make a TUN device in the namespace";
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", std::string(kServerAddr) + "/24", "dev", "mq0"}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", "mq0", "mtu", "1280", "up"}), 0);

    dir_ = std::filesystem::temp_directory_path() / ("tessik-masque-" + ns_->Name());
    std::filesystem::create_directories(dir_ / "htdocs");
    std::mt19937 rng(11);
    page_.resize(300000);
    for (auto& c : page_) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(dir_ / "htdocs" / "page.html") << page_;
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid")
        << ";\nerror_log " << (dir_ / "error.log")
        << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << ";\n  proxy_temp_path " << dir_
        << ";\n  fastcgi_temp_path " << dir_ << ";\n  uwsgi_temp_path " << dir_
        << ";\n  scgi_temp_path " << dir_ << ";\n  server {\n    listen " << kServerAddr
        << ":80;\n    root " << (dir_ / "htdocs") << ";\n  }\n}\n";
    nginx_ = std::make_unique<testing::SimpleProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns_->Name(), "nginx", "-p", dir_.string(), "-c",
        (dir_ / "nginx.conf").string(), "-e", (dir_ / "error.log").string()});
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          std::string out;
          ns_->Exec({"ss", "-Hltn"}, &out);
          return out.find(std::string(kServerAddr) + ":80") != std::string::npos;
        },
        10s));
    keys_ = testing::NewMasqueClientKeys();
  }

  void TearDown() override {
    server_.reset();
    nginx_.reset();
    if (tunFd_ >= 0) ::close(tunFd_);
    ns_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void StartServer(testing::MasqueServerOptions options = {}) {
    options.tunFd = tunFd_;
    // The server and the adapters meet on the machine's loopback (where the engine's own
    // listeners and curl are); only the device and nginx are in the namespace.
    auto executor = worker_;
    auto s = BlockOn(executor,
                     [executor, options]() -> Task<Result<std::unique_ptr<testing::MasqueServer>>> {
                       co_return testing::MasqueServer::Start(executor, options);
                     }());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  MasqueOption Option(std::string network) {
    MasqueOption o;
    o.Name = "mq";
    o.Server = "127.0.0.1";
    o.Port = network == "h2" ? server_->TcpPort() : server_->QuicPort();
    o.PrivateKey = keys_.privateKey;
    o.PublicKey = server_->PublicKey();
    o.Ip = kClientAddr;
    o.URI = "https://masque.test/";
    o.SNI = "masque.test";
    o.Network = std::move(network);
    o.UDP = true;
    return o;
  }

  // The error of a fetch through a new node over `network`, which must fail; the node is left
  // in `node` for further looks.
  std::string FailedFetch(const std::string& network, std::shared_ptr<Masque>* node = nullptr) {
    auto built = NewMasque(Option(network));
    EXPECT_TRUE(built) << built.error().Text();
    if (!built) return {};
    if (node != nullptr) *node = *built;
    auto r = BlockOn(worker_, Fetch(**built, "/page.html"));
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().Text();
  }

  std::unique_ptr<testing::NetNs> ns_;
  asio::any_io_executor worker_ = Workers::Default().Next();
  int tunFd_ = -1;
  std::filesystem::path dir_;
  std::string page_;
  std::unique_ptr<testing::SimpleProcess> nginx_;
  std::unique_ptr<testing::MasqueServer> server_;
  testing::MasqueKeys keys_;
};

TEST_F(MasqueE2E, FetchesThePageOverBothCarriers) {
  StartServer();
  for (std::string network : {"", "h2"}) {
    SCOPED_TRACE("network " + network);
    auto built = NewMasque(Option(network));
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    auto body = BlockOn(worker_, Fetch(**built, "/page.html"));
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_TRUE(*body == page_) << "body of " << body->size() << " bytes differs";
    EXPECT_TRUE((*built)->Running());
    (void)(*built)->Close();
    EXPECT_FALSE((*built)->Running());
    auto after = BlockOn(worker_, Fetch(**built, "/page.html"));
    ASSERT_FALSE(after);
    EXPECT_TRUE(Is(after.error(), context::ErrCanceled())) << after.error().Text();
  }
  EXPECT_EQ(server_->Protocols(), (std::vector<std::string>{"cf-connect-ip", "cf-connect-ip"}));
  // HTTP/3 advertises both whole ranges.
  ASSERT_FALSE(server_->Routes().empty());
  EXPECT_EQ(server_->Routes().front(), masque::AllRoutesAdvertisement());
}

// A profile's node through the engine: curl to its SOCKS listener, MATCH to the node.
TEST_F(MasqueE2E, CurlThroughTheEngineOverBothCarriers) {
  if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
  StartServer();
  for (std::string network : {"", "h2"}) {
    SCOPED_TRACE("network " + network);
    nlohmann::ordered_json node = {
        {"type", "masque"},
        {"name", "mq"},
        {"server", "127.0.0.1"},
        {"port", network == "h2" ? server_->TcpPort() : server_->QuicPort()},
        {"private-key", keys_.privateKey},
        {"public-key", server_->PublicKey()},
        {"ip", kClientAddr},
        {"uri", "https://masque.test/"},
        {"sni", "masque.test"},
        {"network", network}};
    auto proxy = adapter::ParseProxy(node);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    testing::AdapterRoute route(*proxy);
    auto ran = route.Curl({std::string("http://") + kServerAddr + "/page.html"}, 20s);
    ASSERT_TRUE(testing::ExitedWith(ran, 0)) << ran.out;
    EXPECT_TRUE(ran.out == page_) << "curl got " << ran.out.size() << " bytes";
  }
}

// The parse entry builds the same adapter from a profile's map.
TEST_F(MasqueE2E, AProfileNodeCarriesTraffic) {
  StartServer();
  auto map = utils::Value::parse(fmt::format(
      R"({{"type":"masque","name":"mq","server":"127.0.0.1","port":{},"private-key":"{}",)"
      R"("public-key":"{}","ip":"{}","uri":"https://masque.test/","sni":"masque.test"}})",
      server_->QuicPort(), keys_.privateKey, server_->PublicKey(), kClientAddr));
  auto proxy = adapter::ParseProxy(map);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::Masque);
  auto meta = std::make_shared<constant::Metadata>();
  meta->DstIP = *net::IpAddr::Parse(kServerAddr);
  meta->DstPort = 80;
  auto conn = BlockOn(worker_, (*proxy)->DialContext(context::Background(), meta));
  ASSERT_TRUE(conn) << conn.error().Text();
}

// An echo written into the tunnel reaches the kernel behind the device, whose answer comes
// back whole: type, identifier, valid checksums, the kernel's own TTL.
TEST_F(MasqueE2E, AnIcmpEchoIsAnsweredByTheKernel) {
  StartServer();
  MasqueOption o = Option("h2");
  auto body = BlockOn(worker_, [&]() -> Task<Result<std::vector<uint8_t>>> {
    auto built = NewMasque(o);
    if (!built) co_return Fail(built.error());
    auto settings = std::make_shared<tls::TlsSettings>((*built)->TlsConfig());
    settings->NextProtos = {"h2"};
    auto context = tls::TlsContext::NewClient(settings);
    if (!context) co_return Fail(context.error());
    const uint16_t port = server_->TcpPort();
    httpclient::DialFunc dial = [context = *context, port](
                                    context::ContextPtr, std::string,
                                    std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), port}, ec);
      if (ec) co_return Fail(Error::FromCode(ec));
      auto conn = tls::TlsConn::Client(net::NewTcpConn(std::move(s)), context);
      if (!conn) co_return Fail(conn.error());
      if (auto hs = co_await (*conn)->Handshake(); !hs) co_return Fail(hs.error());
      co_return std::unique_ptr<net::Conn>(std::move(*conn));
    };
    auto t = co_await masque::ConnectTunnelH2(context::Background(), dial, o.URI);
    if (!t) co_return Fail(t.error());
    auto sent = co_await t->conn->WritePacket(EchoRequest());
    if (!sent) co_return Fail(sent.error());
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 20; ++i) {
      auto n = co_await t->conn->ReadPacket(buf);
      if (!n) co_return Fail(n.error());
      buf.resize(*n);
      if (buf.size() >= 28 && buf[9] == 1 && buf[20] == 0) break;
      buf.resize(2048);
    }
    (void)t->conn->Close();
    t->client->Close(ErrNetClosing());
    co_return buf;
  }());
  ASSERT_TRUE(body) << body.error().Text();
  const auto& reply = *body;
  ASSERT_GE(reply.size(), 36u);
  EXPECT_EQ(reply[20], 0) << "not an echo reply";
  EXPECT_EQ(reply[24], 0x12);
  EXPECT_EQ(reply[25], 0x34);
  EXPECT_EQ(reply[8], 64) << "the kernel's TTL";
  EXPECT_TRUE(ChecksumOk(std::span<const uint8_t>(reply).first(20)));
  EXPECT_TRUE(ChecksumOk(std::span<const uint8_t>(reply).subspan(20)));
}

TEST_F(MasqueE2E, TheServersKeyIsPinnedUnlessSkipped) {
  StartServer();
  const auto other = testing::NewMasqueClientKeys();
  for (std::string network : {"", "h2"}) {
    SCOPED_TRACE("network " + network);
    MasqueOption o = Option(network);
    o.PublicKey = other.publicKey;
    auto pinned = NewMasque(o);
    ASSERT_TRUE(pinned) << pinned.error().Text();
    auto refused = BlockOn(worker_, Fetch(**pinned, "/page.html"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find(
                  "remote endpoint has a different public key than what we trust"),
              std::string::npos)
        << refused.error().Text();
    o.SkipCertVerify = true;
    auto skipped = NewMasque(o);
    ASSERT_TRUE(skipped) << skipped.error().Text();
    auto body = BlockOn(worker_, Fetch(**skipped, "/page.html"));
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_TRUE(*body == page_);
  }
}

TEST_F(MasqueE2E, AServerWithoutDatagramsIsRefused) {
  StartServer({.datagrams = false});
  auto built = NewMasque(Option(""));
  ASSERT_TRUE(built) << built.error().Text();
  auto r = BlockOn(worker_, Fetch(**built, "/page.html"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to dial connect-ip: connect-ip: server didn't enable datagrams");
}

// A service that refuses the client's key answers its certificate with access_denied: the
// adapter shows the login text over both carriers, not the TLS library's.
TEST_F(MasqueE2E, ARefusedKeyShowsTheLoginText) {
  StartServer({.refuseClientCertificates = true});
  for (std::string network : {"", "h2"}) {
    SCOPED_TRACE("network " + network);
    const std::string err = FailedFetch(network);
    EXPECT_NE(err.find(masque::ErrLoginFailed().Text()), std::string::npos) << err;
    EXPECT_EQ(err.find("access denied"), std::string::npos) << err;
  }
}

// A 202 passes the request step but not the tunnel; over HTTP/3 the routes went out first.
TEST_F(MasqueE2E, A202AnswerFailsAfterTheRoutes) {
  StartServer({.status = 202});
  for (std::string network : {"", "h2"}) {
    SCOPED_TRACE("network " + network);
    std::shared_ptr<Masque> node;
    EXPECT_EQ(FailedFetch(network, &node), "failed to dial connect-ip: 202 Accepted");
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->Running());
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return !server_->Routes().empty(); }, 10s));
  EXPECT_EQ(server_->Routes().front(), masque::AllRoutesAdvertisement());
}

// The certificate the client presents, as `openssl x509` reads it.
TEST_F(MasqueE2E, TheClientCertificateHasNoNamesAndLastsADay) {
  if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  StartServer();
  auto built = NewMasque(Option("h2"));
  ASSERT_TRUE(built) << built.error().Text();
  auto body = BlockOn(worker_, Fetch(**built, "/page.html"));
  ASSERT_TRUE(body) << body.error().Text();
  auto certs = server_->ClientCertificates();
  ASSERT_EQ(certs.size(), 1u);
  const auto path = dir_ / "client.der";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(certs[0].data()),
             static_cast<std::streamsize>(certs[0].size()));
  std::string out;
  ASSERT_EQ(testing::RunProgram({"openssl", "x509", "-inform", "DER", "-in", path.string(),
                                 "-noout", "-serial", "-subject", "-issuer"},
                                &out),
            0);
  EXPECT_NE(out.find("serial=00"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=\n"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer=\n"), std::string::npos) << out;
  const uint8_t* p = certs[0].data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certs[0].size()));
  ASSERT_NE(cert, nullptr);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days * 86400 + seconds, 86400);
  X509_free(cert);
}

}  // namespace
}  // namespace tessik::outbound
