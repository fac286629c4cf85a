// Our QUIC client and server in two network namespaces of their own, joined by a shaped link:
// a vde_switch with a tap in each namespace and wirefilter between the two switches adding
// 15 ms each way (the kernel has no netem), and, for the loss cases, an nftables table in the
// server's namespace dropping 3 % of the UDP datagrams each way. Across it: our pair with each
// congestion sender, and Debian's ngtcp2 examples (gtlsclient, gtlsserver) as black-box peers
// of our HTTP/3 server and client. Root, vde2 and nft only (skipped otherwise).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/httpclient/http3.h"
#include "common/httpserver/http3.h"
#include "common/net/socket_conn.h"
#include "component/quic/conn_impl.h"
#include "component/quic/quic.h"
#include "component/tls/engine/crypto.h"
#include "testing/netns.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"
#include "transport/tuic/common/congestion.h"

namespace tessik::quic::netns_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using testing::NetNs;
using testing::SimpleProcess;

constexpr const char* kClientIp = "10.201.57.1";
constexpr const char* kServerIp = "10.201.57.2";
constexpr const char* kLossTable = "tsk_quic_loss";

// Waits (bounded) until `ready` holds.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A UDP socket made inside `ns`: a socket stays in the namespace it was made in.
int SocketIn(const NetNs& ns) {
  int fd = -1;
  std::thread([&] {
    if (ns.EnterOnThisThread()) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

// A UDP socket of `ns` bound to `ip` there, served by `io`.
std::unique_ptr<net::PacketConn> UdpIn(const NetNs& ns, boost::asio::io_context& io,
                                       const char* ip) {
  int fd = SocketIn(ns);
  if (fd < 0) return nullptr;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  socket.bind(udp::endpoint(boost::asio::ip::make_address(ip), 0), ec);
  if (ec) return nullptr;
  return net::NewUdpConn(std::move(socket));
}

// The two namespaces and the shaped link between them; everything it started is stopped by
// PID and the namespaces are deleted when it goes, whatever the test's outcome.
struct ShapedLink {
  std::unique_ptr<NetNs> client;
  std::unique_ptr<NetNs> server;
  testing::TempDir dir;
  std::vector<std::unique_ptr<SimpleProcess>> programs;

  ~ShapedLink() {
    // The filter and the switches go before their namespaces.
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) (*it)->Stop();
  }

  // Nothing with `why` when the system cannot make namespaces or lacks a tool (the tests skip);
  // `broken` too when the link itself fails (they fail).
  static std::unique_ptr<ShapedLink> Make(std::string& why, bool& broken) {
    for (const char* tool : {"vde_switch", "wirefilter", "nft"}) {
      if (!testing::HaveProgram(tool)) {
        why = std::string(tool) + " is missing (bash scripts/setup)";
        return nullptr;
      }
    }
    auto link = std::make_unique<ShapedLink>();
    link->client = NetNs::Create("qc", why);
    if (link->client) link->server = NetNs::Create("qs", why);
    if (!link->server) return nullptr;
    broken = true;
    struct Side {
      NetNs* ns;
      const char* tap;
      const char* ip;
      std::string sock;
    };
    Side sides[] = {{link->client.get(), "qtc0", kClientIp, link->dir.path() + "/c.vde"},
                    {link->server.get(), "qts0", kServerIp, link->dir.path() + "/s.vde"}};
    for (const Side& side : sides) {
      // The switch and the filter end at the end of their standard input (their console): it
      // is a pipe kept open.
      link->programs.push_back(std::make_unique<SimpleProcess>(
          std::vector<std::string>{"ip", "netns", "exec", side.ns->Name(), "vde_switch", "-t",
                                   side.tap, "-s", side.sock},
          true));
      NetNs* ns = side.ns;
      std::string ctl = side.sock + "/ctl";
      if (!WaitFor(
              [&] {
                return std::filesystem::exists(ctl) &&
                       ns->Exec({"ip", "link", "show", "dev", side.tap}) == 0;
              },
              5s)) {
        why = "vde_switch did not come up";
        return nullptr;
      }
      if (ns->Exec({"ip", "addr", "add", std::string(side.ip) + "/24", "dev", side.tap}) != 0 ||
          ns->Exec({"ip", "link", "set", side.tap, "up"}) != 0) {
        why = "cannot configure the tap";
        return nullptr;
      }
    }
    link->programs.push_back(std::make_unique<SimpleProcess>(
        std::vector<std::string>{"wirefilter", "-v", sides[0].sock + ":" + sides[1].sock, "-d",
                                 "15"},
        true));
    if (!link->Passes()) {
      why = "no datagram crossed the shaped link";
      return nullptr;
    }
    broken = false;
    return link;
  }

  // A datagram from the client's namespace reaches the server's (the filter is connected and
  // the neighbours are resolved).
  bool Passes() {
    int rx = SocketIn(*server);
    int tx = SocketIn(*client);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, kServerIp, &to.sin_addr);
    socklen_t size = sizeof(to);
    timeval wait{0, 100'000};
    bool ok = rx >= 0 && tx >= 0 && ::bind(rx, reinterpret_cast<sockaddr*>(&to), size) == 0 &&
              ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &size) == 0 &&
              ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0 &&
              WaitFor(
                  [&] {
                    char b = 'p';
                    (void)::sendto(tx, &b, 1, 0, reinterpret_cast<sockaddr*>(&to), size);
                    return ::recv(rx, &b, 1, 0) == 1;
                  },
                  5s);
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
    return ok;
  }
};

// An nftables table in the server's namespace dropping 3 % of UDP both ways, removed when the
// value goes. Random by default; `periodic` drops every 33rd datagram instead, for a test that
// must see loss even when its peer sends few (GSO-sized) datagrams.
class Loss {
 public:
  Loss(const NetNs& ns, const testing::TempDir& dir, bool periodic = false) : ns_(ns) {
    std::string rule = periodic ? "meta l4proto udp numgen inc mod 33 0 counter drop"
                                : "meta l4proto udp numgen random mod 100 < 3 counter drop";
    std::string file = dir.Write("loss.nft", "table inet " + std::string(kLossTable) + " {\n" +
                                                 " chain in { type filter hook input priority 0;"
                                                 " " +
                                                 rule + "; }\n" +
                                                 " chain out { type filter hook output priority 0;"
                                                 " " +
                                                 rule + "; }\n}\n");
    ok_ = ns_.Exec({"nft", "-f", file}) == 0;
  }
  ~Loss() {
    if (ok_) ns_.Exec({"nft", "delete", "table", "inet", kLossTable});
  }
  bool Ok() const { return ok_; }
  // The datagrams dropped so far, both ways.
  long long Dropped() const {
    std::string text;
    if (ns_.Exec({"nft", "list", "table", "inet", kLossTable}, &text) != 0) return -1;
    long long sum = 0;
    for (size_t at = 0; (at = text.find("counter packets ", at)) != std::string::npos;) {
      at += 16;
      sum += std::stoll(text.substr(at));
    }
    return sum;
  }

 private:
  const NetNs& ns_;
  bool ok_ = false;
};

// What a sender did: its windows around the first loss, its largest window and the losses
// it was told of.
struct Trace {
  int64_t lost = 0;
  int64_t windowBeforeLoss = 0;
  int64_t windowAfterLoss = 0;
  int64_t maxWindow = 0;
  bool sawLoss = false;
};

// Passes every call to the sender under test and records what it did.
class Recorder final : public CongestionControl {
 public:
  Recorder(std::unique_ptr<CongestionControl> inner, std::shared_ptr<Trace> trace)
      : inner_(std::move(inner)), trace_(std::move(trace)) {}
  bool CanSend(int64_t inFlight) override { return inner_->CanSend(inFlight); }
  int64_t GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(int64_t now) override { return inner_->HasPacingBudget(now); }
  bool InRecovery() const override { return inner_->InRecovery(); }
  bool InSlowStart() const override { return inner_->InSlowStart(); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnCongestionEvent(int64_t pn, int64_t lostBytes, int64_t priorInFlight) override {
    // The first report of a batch comes before its acknowledgements: the window is still the
    // one the losses happened under.
    if (!trace_->sawLoss && pendingLoss_ == 0) {
      trace_->windowBeforeLoss = inner_->GetCongestionWindow();
    }
    ++pendingLoss_;
    inner_->OnCongestionEvent(pn, lostBytes, priorInFlight);
  }
  void OnPacketAcked(int64_t pn, int64_t acked, int64_t priorInFlight, int64_t t) override {
    inner_->OnPacketAcked(pn, acked, priorInFlight, t);
  }
  void OnPacketSent(int64_t t, int64_t inFlight, int64_t pn, int64_t bytes, bool rtx) override {
    inner_->OnPacketSent(t, inFlight, pn, bytes, rtx);
    trace_->maxWindow = std::max(trace_->maxWindow, inner_->GetCongestionWindow());
  }
  void OnRetransmissionTimeout(bool retransmitted) override {
    inner_->OnRetransmissionTimeout(retransmitted);
  }
  void SetMaxDatagramSize(int64_t size) override { inner_->SetMaxDatagramSize(size); }
  void SetRTTStatsProvider(const RttStats* stats) override { inner_->SetRTTStatsProvider(stats); }
  int64_t TimeUntilSend(int64_t inFlight) override { return inner_->TimeUntilSend(inFlight); }
  void OnCongestionEventEx(int64_t priorInFlight, int64_t t, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    inner_->OnCongestionEventEx(priorInFlight, t, a, l);
    if (pendingLoss_ == 0) return;
    trace_->lost += pendingLoss_;
    pendingLoss_ = 0;
    if (!trace_->sawLoss) trace_->windowAfterLoss = inner_->GetCongestionWindow();
    trace_->sawLoss = true;
  }

 private:
  std::unique_ptr<CongestionControl> inner_;
  std::shared_ptr<Trace> trace_;
  int64_t pendingLoss_ = 0;
};

// The server answers a stream carrying a size with that many bytes of the pattern.
void ServeDownloads(std::shared_ptr<Connection> conn, asio::any_io_executor executor) {
  Spawn(executor, [conn, executor]() -> Task<void> {
    while (true) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      std::shared_ptr<Stream> stream = std::move(*s);
      Spawn(executor, [stream]() -> Task<void> {
        auto request = co_await testing::ReadToEnd(*stream);
        if (!request || request->size() != 8) co_return;
        uint64_t size = 0;
        for (uint8_t b : *request) size = size << 8 | b;
        auto data = testing::Pattern(size, static_cast<uint32_t>(size));
        (void)co_await stream->Write(data);
        (void)stream->CloseWrite();
      });
    }
  });
}

// Downloads `size` bytes on a new stream; true when they are the server's pattern.
Task<bool> Download(Connection& conn, uint64_t size) {
  auto s = co_await conn.OpenStreamSync();
  if (!s) co_return false;
  std::vector<uint8_t> request(8);
  for (int i = 0; i < 8; ++i) request[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  if (!co_await (*s)->Write(request) || !(*s)->CloseWrite()) co_return false;
  auto got = co_await testing::ReadToEnd(**s);
  if (!got) ADD_FAILURE() << size << ": " << got.error().Text();
  const bool intact = got && *got == testing::Pattern(size, static_cast<uint32_t>(size));
  co_return intact;
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

Task<Pair> Connect(boost::asio::io_context& io, ShapedLink& link) {
  Pair p;
  auto executor = co_await asio::this_coro::executor;
  auto serverUdp = UdpIn(*link.server, io, kServerIp);
  auto clientUdp = UdpIn(*link.client, io, kClientIp);
  if (!serverUdp || !clientUdp) ADD_FAILURE() << "no UDP socket in a namespace";
  if (!serverUdp || !clientUdp) co_return p;
  auto listener =
      Listener::Listen(executor, std::move(serverUdp), testing::QuicServerTls(), Config{});
  if (!listener) ADD_FAILURE() << listener.error().Text();
  if (!listener) co_return p;
  p.listener = std::move(*listener);
  auto dialed = co_await Dial(std::move(clientUdp), p.listener->Addr(), testing::QuicClientTls());
  if (!dialed) ADD_FAILURE() << dialed.error().Text();
  if (!dialed) co_return p;
  p.client = *dialed;
  auto accepted = co_await p.listener->Accept();
  if (!accepted) ADD_FAILURE() << accepted.error().Text();
  if (accepted) p.server = *accepted;
  co_return p;
}

Task<void> Shutdown(Pair& p) {
  if (p.client) {
    (void)p.client->CloseWithError(0, "");
    (void)co_await p.client->Done();
  }
  if (p.server) (void)co_await p.server->Done();
  p.client.reset();
  p.server.reset();
  if (p.listener) (void)p.listener->Close();
  p.listener.reset();
}

class QuicNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { link_ = ShapedLink::Make(why_, broken_).release(); }
  static void TearDownTestSuite() {
    delete link_;
    link_ = nullptr;
  }
  void SetUp() override {
    if (broken_) FAIL() << why_;
    if (!link_) GTEST_SKIP() << why_;
  }
  static ShapedLink* link_;
  static std::string why_;
  static bool broken_;
};
ShapedLink* QuicNetns::link_ = nullptr;
std::string QuicNetns::why_;
bool QuicNetns::broken_ = false;

// Round trips take the link's 30 ms, and streams of every size arrive intact over it, many at
// once.
TEST_F(QuicNetns, DelayedLinkCarriesStreamsByteExact) {
  testing::RunQuic(
      [](boost::asio::io_context& io) -> Task<void> {
        auto p = co_await Connect(io, *link_);
        if (!p.server) co_return;
        auto executor = co_await asio::this_coro::executor;
        ServeDownloads(p.server, executor);
        EXPECT_TRUE(co_await Download(*p.client, 8 << 20));
        const int64_t minRtt = p.client->Rtt().MinRtt();
        EXPECT_GE(minRtt, 25'000'000) << minRtt;
        EXPECT_LE(minRtt, 35'000'000) << minRtt;
        auto ok = std::make_shared<int>(0);
        auto left = std::make_shared<int>(0);
        for (uint64_t size : {uint64_t{1}, uint64_t{1200}, uint64_t{65'536}, uint64_t{300'001}}) {
          for (int i = 0; i < 25; ++i) {
            ++*left;
            Spawn(executor, [conn = p.client, size, ok, left]() -> Task<void> {
              if (co_await Download(*conn, size)) ++*ok;
              --*left;
            });
          }
        }
        auto timer = std::make_unique<asio::steady_timer>(executor);
        while (*left > 0) {
          timer->expires_after(10ms);
          (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        EXPECT_EQ(*ok, 100);
        co_await Shutdown(p);
      },
      60s);
}

// Under 3 % loss each way every sender gets its download through intact, is told of the
// losses, and answers them its own way: CUBIC cuts its window to 0.7 of what it was, NewReno to
// half, and the BBR senders, which take loss for no congestion signal below their thresholds,
// keep growing theirs well past where the loss-based senders stay. The four connections run at
// once (each on a thread and io_context of its own), so the link and its loss are the same
// for all of them.
TEST_F(QuicNetns, EverySenderRecoversFromLoss) {
  Loss loss(*link_->server, link_->dir);
  ASSERT_TRUE(loss.Ok());
  struct Case {
    const char* name;
    double cut;  // the window after the first loss over the one before; 0: no cut expected
    Trace trace;
    double seconds = 0;
  };
  std::vector<Case> cases = {
      {"cubic", 0.7, {}}, {"new_reno", 0.5, {}}, {"bbr", 0, {}}, {"bbr_vude_v1", 0, {}}};
  std::vector<std::thread> runs;
  for (Case& c : cases) {
    runs.emplace_back([&c] {
      SCOPED_TRACE(c.name);
      auto trace = std::make_shared<Trace>();
      auto started = std::chrono::steady_clock::now();
      testing::RunQuic(
          [&c, trace](boost::asio::io_context& io) -> Task<void> {
            auto p = co_await Connect(io, *link_);
            if (!p.server) co_return;
            tuic::SetCongestionController(*p.server, c.name, 0, "");
            p.server->SetCongestionControl(
                std::make_unique<Recorder>(std::move(p.server->Impl()->cc), trace));
            ServeDownloads(p.server, co_await asio::this_coro::executor);
            EXPECT_TRUE(co_await Download(*p.client, 2 << 20));
            co_await Shutdown(p);
          },
          60s);
      c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      c.trace = *trace;
    });
  }
  for (auto& run : runs) run.join();
  int64_t lossBasedMax = 0;
  for (const Case& c : cases) {
    std::printf("%s: %.2f s, %lld lost, window %lld -> %lld at the first loss, largest %lld\n",
                c.name, c.seconds, static_cast<long long>(c.trace.lost),
                static_cast<long long>(c.trace.windowBeforeLoss),
                static_cast<long long>(c.trace.windowAfterLoss),
                static_cast<long long>(c.trace.maxWindow));
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.trace.sawLoss);
    ASSERT_GT(c.trace.windowBeforeLoss, 0);
    if (c.cut == 0) continue;
    lossBasedMax = std::max(lossBasedMax, c.trace.maxWindow);
    double cut = static_cast<double>(c.trace.windowAfterLoss) /
                 static_cast<double>(c.trace.windowBeforeLoss);
    EXPECT_NEAR(cut, c.cut, 0.05);
  }
  for (const Case& c : cases) {
    if (c.cut == 0) {
      EXPECT_GT(c.trace.maxWindow, 2 * lossBasedMax) << c.name;
    }
  }
  EXPECT_GT(loss.Dropped(), 0);
}

// An independent client across the same delay and loss: gtlsclient in the client's namespace
// downloads a file from our HTTP/3 server in the server's, and gets every byte.
TEST_F(QuicNetns, GtlsclientFetchesFromOurHttp3ServerUnderLoss) {
  auto client = testing::FindProgram("gtlsclient");
  if (!client) GTEST_SKIP() << "gtlsclient is missing (bash scripts/setup)";
  Loss loss(*link_->server, link_->dir);
  ASSERT_TRUE(loss.Ok());
  auto blob = std::make_shared<const std::vector<uint8_t>>(testing::Pattern(2 << 20, 21));
  // Our server runs on the worker that lives in the server's namespace, while this thread
  // waits for the client.
  NetNs& ns = *link_->server;
  auto listener = BlockOn(ns.Executor(), [](NetNs& ns) -> Task<std::shared_ptr<Listener>> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = Listener::Listen(executor, UdpIn(ns, ns.Worker().At(0), kServerIp),
                                     testing::QuicServerTls(std::vector<std::string>{"h3"}));
    if (!listener) co_return nullptr;
    co_return std::shared_ptr<Listener>(std::move(*listener));
  }(ns));
  ASSERT_TRUE(listener);
  Spawn(ns.Executor(),
        httpserver::ServeHttp3Listener(
            listener, [blob](httpserver::ResponseWriter& w, httpserver::Request&) -> Task<void> {
              (void)co_await w.Write(*blob);
            }));
  std::string downloads = link_->dir.path() + "/downloads";
  std::filesystem::create_directories(downloads);
  std::string port = std::to_string(listener->Addr().Port());
  auto ran =
      testing::RunBounded({*testing::FindProgram("ip"), "netns", "exec", link_->client->Name(),
                           *client, "--exit-on-all-streams-close", "-q", "--download", downloads,
                           kServerIp, port, "https://localhost:" + port + "/blob"},
                          "", 30s, true);
  BlockOn(ns.Executor(), [](std::shared_ptr<Listener> l) -> Task<void> {
    (void)l->Close();
    co_return;
  }(listener));
  EXPECT_FALSE(ran.timedOut);
  EXPECT_TRUE(testing::ExitedWith(ran, 0)) << ran.out.substr(0, 4000);
  std::ifstream f(downloads + "/blob", std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), blob->size());
  EXPECT_TRUE(tls::engine::Digest(tls::engine::HashKind::SHA256, got) ==
              tls::engine::Digest(tls::engine::HashKind::SHA256, *blob));
  EXPECT_GT(loss.Dropped(), 0);
}

// Our client across the same delay and loss to an independent server: gtlsserver in the
// server's namespace serves a file that our HTTP/3 client downloads intact.
TEST_F(QuicNetns, OurClientFetchesFromGtlsserverUnderLoss) {
  auto server = testing::FindProgram("gtlsserver");
  if (!server) GTEST_SKIP() << "gtlsserver is missing (bash scripts/setup)";
  Loss loss(*link_->server, link_->dir, /*periodic=*/true);
  ASSERT_TRUE(loss.Ok());
  auto blob = testing::Pattern(2 << 20, 23);
  std::string docs = link_->dir.path() + "/docs";
  std::filesystem::create_directories(docs);
  {
    std::ofstream f(docs + "/blob", std::ios::binary);
    f.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  }
  // The namespace is ours alone, so a fixed port is free there.
  const std::string port = "4433";
  SimpleProcess peer({"ip", "netns", "exec", link_->server->Name(), *server, "-q", "-d", docs,
                      kServerIp, port,
                      link_->dir.Write("key.pem", testing::TestQuicCerts().leaf.key),
                      link_->dir.Write("cert.pem", testing::TestQuicCerts().leaf.cert)});
  ASSERT_TRUE(peer.Running());
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string out;
        return link_->server->Exec({"ss", "-Hlun", "sport = :" + port}, &out) == 0 && !out.empty();
      },
      5s));
  // (Built out here: GCC 12 cannot keep a braced list's array across a co_await.)
  auto tls = testing::QuicClientTls(std::vector<std::string>{"h3"}, "localhost");
  auto remote =
      net::Addr::Udp(*net::IpAddr::Parse(kServerIp), static_cast<uint16_t>(std::stoi(port)));
  const std::string url = "https://localhost:" + port + "/blob";
  testing::RunQuic(
      [&](boost::asio::io_context& io) -> Task<void> {
        auto udp = UdpIn(*link_->client, io, kClientIp);
        if (!udp) ADD_FAILURE() << "no UDP socket in the client's namespace";
        if (!udp) co_return;
        auto conn = co_await Dial(std::move(udp), remote, tls);
        if (!conn) ADD_FAILURE() << conn.error().Text();
        if (!conn) co_return;
        auto h3 = co_await httpclient::Http3ClientConn::New(*conn);
        if (!h3) ADD_FAILURE() << h3.error().Text();
        if (!h3) co_return;
        auto req = httpclient::NewRequest(context::Background(), "GET", url);
        if (!req) co_return;
        auto resp = co_await (*h3)->RoundTrip(std::move(*req));
        if (!resp) ADD_FAILURE() << resp.error().Text();
        if (resp) {
          EXPECT_EQ((*resp)->StatusCode, 200);
          auto body = co_await httpclient::ReadAll(*(*resp)->Body);
          (void)(*resp)->Body->Close();
          EXPECT_TRUE(body.has_value());
          if (body) {
            EXPECT_EQ(body->size(), blob.size());
            EXPECT_TRUE(*body == std::string(blob.begin(), blob.end()));
          }
        }
        (*h3)->Close();
        (void)(*conn)->CloseWithError(0, "");
        (void)co_await (*conn)->Done();
      },
      60s);
  EXPECT_GT(loss.Dropped(), 0);
}

}  // namespace
}  // namespace tessik::quic::netns_test
