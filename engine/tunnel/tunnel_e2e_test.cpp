// The tunnel's TCP path end to end: real clients and servers on loopback talk through the test
// fronts, and the tests look at what the statistics, the rules and the peers saw.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/callback/callback.h"
#include "common/sync/latch.h"
#include "component/sniffer/dispatcher.h"
#include "rules/parser.h"
#include "testing/listener_front.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/proxy_stub.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "testing/tunnel_front.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace tessik::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ListenerFront;
using testing::NewStandIn;
using testing::StandInKind;

using testing::ExitedWith;
using testing::Ran;
using testing::RunBounded;

struct RuleText {
  std::string type, payload, target;
};

// Records every connection the statistics list while it is alive; the records stay readable
// (with their final byte counts) after the connections close.
class Joined {
 public:
  Joined() {
    statistic::DefaultManager().SetJoinHook([this](const statistic::TrackerPtr& t) {
      std::lock_guard lock(mu_);
      infos_.push_back(t->Info());
      uploadAtJoin_.push_back(t->Info()->UploadTotal.Load());
    });
  }
  ~Joined() { statistic::DefaultManager().SetJoinHook(nullptr); }
  std::vector<std::shared_ptr<statistic::TrackerInfo>> To(uint16_t port) {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<statistic::TrackerInfo>> out;
    for (const auto& i : infos_) {
      if (i->Metadata->DstPort == port) out.push_back(i);
    }
    return out;
  }
  // The upload counted by the time the connection was listed (early data).
  int64_t UploadAtJoin(const std::shared_ptr<statistic::TrackerInfo>& info) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < infos_.size(); ++i) {
      if (infos_[i] == info) return uploadAtJoin_[i];
    }
    return -1;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<statistic::TrackerInfo>> infos_;
  std::vector<int64_t> uploadAtJoin_;
};

size_t ListedTo(uint16_t port) {
  size_t n = 0;
  for (const auto& c : statistic::DefaultManager().GetSnapshot().Connections) {
    if (c->Metadata->DstPort == port) ++n;
  }
  return n;
}

class TunnelE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relays between two sockets splice, and splice into a socket whose peer has gone raises
    // SIGPIPE (it has no flag against it); the engine's processes ignore the signal.
    ::signal(SIGPIPE, SIG_IGN);
    ProxyMap proxies;
    for (auto kind : {StandInKind::Direct, StandInKind::Reject, StandInKind::Pass}) {
      auto p = NewStandIn(kind);
      proxies[p->Name()] = p;
    }
    UpdateProxies(std::move(proxies), {});
    SetRules({});
    SetMode(TunnelMode::Rule);
    OnRunning();
  }
  void TearDown() override {
    OnSuspend();
    UpdateSniffer(nullptr);
    SetFindProcessMode(process::FindProcessMode::Strict);
  }
  // The rules in order, then MATCH,DIRECT.
  static void SetRules(const std::vector<RuleText>& texts) {
    RuleList rules;
    for (const auto& t : texts) {
      auto r = rules::ParseRule(t.type, t.payload, t.target, {}, nullptr);
      ASSERT_TRUE(r) << r.error().Text();
      rules.push_back(*r);
    }
    rules.push_back(*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr));
    UpdateRules(std::move(rules), {}, {});
  }
  // python3's HTTP server on a free port, serving `body` as /page.txt.
  std::unique_ptr<testing::PeerProcess> StartWeb(const std::string& body, uint16_t& port) {
    auto python = testing::FindProgram("python3");
    if (!python) return nullptr;
    dir_.Write("page.txt", body);
    port = testing::FreeLoopbackPort();
    auto server = testing::PeerProcess::Start({*python, "-m", "http.server", "--bind", "127.0.0.1",
                                               "--directory", dir_.path(), std::to_string(port)},
                                              dir_.path() + "/http.log");
    if (!server || !(*server)->WaitAccepting(port)) return nullptr;
    return std::move(*server);
  }

  testing::TempDir dir_;
};

// iperf3 through the forwarder: every stream and the control connection are listed as DIRECT
// by the MATCH rule while they run, the byte counts agree with what iperf3 moved and with the
// manager's totals, and nothing is left listed afterwards.
TEST_F(TunnelE2ETest, IperfThroughForwarderIsCounted) {
  auto iperf = testing::FindProgram("iperf3");
  if (!iperf) GTEST_SKIP() << "iperf3 missing";
  uint16_t port = testing::FreeLoopbackPort();
  auto server = testing::PeerProcess::Start(
      {*iperf, "-s", "-B", "127.0.0.1", "-p", std::to_string(port), "--forceflush"},
      dir_.path() + "/iperf.log");
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->WaitForPortLine("Server listening on ")) << (*server)->Log();
  auto front = ListenerFront::Forward("127.0.0.1", port);

  for (int streams : {1, 8}) {
    SCOPED_TRACE(std::to_string(streams) + " streams");
    auto& manager = statistic::DefaultManager();
    auto [up0, down0] = manager.Total();
    Joined joined;
    Ran ran;
    std::atomic<bool> done{false};
    std::thread client([&] {
      ran = RunBounded({*iperf, "-c", "127.0.0.1", "-p", std::to_string(front->Port()), "-P",
                        std::to_string(streams), "-t", "1", "--json"},
                       "", 20s);
      done = true;
    });
    size_t most = 0;
    bool labelled = true;
    while (!done) {
      size_t now = 0;
      for (const auto& c : manager.GetSnapshot().Connections) {
        if (c->Metadata->DstPort != port) continue;
        ++now;
        labelled = labelled && c->Chain == constant::Chain{"DIRECT"} && c->Rule == "Match";
      }
      most = std::max(most, now);
      std::this_thread::sleep_for(50ms);
    }
    client.join();
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_EQ(most, static_cast<size_t>(streams) + 1);
    EXPECT_TRUE(labelled);
    ASSERT_TRUE(testing::WaitUntil([&] { return ListedTo(port) == 0; }));

    auto report = nlohmann::json::parse(ran.out);
    int64_t sent = report["end"]["sum_sent"]["bytes"];
    int64_t received = report["end"]["sum_received"]["bytes"];
    auto conns = joined.To(port);
    ASSERT_EQ(conns.size(), static_cast<size_t>(streams) + 1);
    // iperf3 opens the control connection first; each data stream starts with the 37-byte
    // cookie that iperf3 does not count, then carries data one way only. The server stops
    // reading when the control connection says the test is over, so the bytes still in flight
    // in the tunnel are sent but never received: the relayed count lies between the two.
    constexpr int64_t kCookie = 37;
    int64_t dataUp = 0;
    for (size_t i = 1; i < conns.size(); ++i) {
      dataUp += conns[i]->UploadTotal.Load() - kCookie;
      EXPECT_EQ(conns[i]->DownloadTotal.Load(), 0);
    }
    EXPECT_LE(received, dataUp);
    EXPECT_LE(dataUp, sent);
    int64_t up = 0, down = 0;
    for (const auto& c : conns) {
      up += c->UploadTotal.Load();
      down += c->DownloadTotal.Load();
    }
    auto [up1, down1] = manager.Total();
    EXPECT_EQ(up1 - up0, up);
    EXPECT_EQ(down1 - down0, down);
    EXPECT_GT(conns[0]->DownloadTotal.Load(), 0);  // the server's control messages
  }
}

// A process rule refuses curl but not another program; with process look-up off no owner is
// known, so the rule never fires.
TEST_F(TunnelE2ETest, ProcessNameRuleThroughSocks) {
  auto curl = testing::FindProgram("curl");
  auto nc = testing::FindProgram("nc");
  if (!curl || !nc) GTEST_SKIP() << "curl or nc missing";
  std::string body(5000, 'p');
  uint16_t webPort = 0;
  auto web = StartWeb(body, webPort);
  if (!web) GTEST_SKIP() << "python3 http.server unavailable";
  SetRules({{"PROCESS-NAME", "curl", "REJECT"}});
  auto front = ListenerFront::Socks();
  std::string proxy = "127.0.0.1:" + std::to_string(front->Port());
  std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/page.txt";
  auto viaCurl = [&] { return RunBounded({*curl, "-s", "--socks5", proxy, url}, "", 10s); };
  // OpenBSD netcat speaks SOCKS5 itself (-X 5 -x). It keeps its side open at the end of its
  // input (no -N): the finder only knows established sockets, and the server's close ends it.
  auto viaNc = [&] {
    return RunBounded({*nc, "-X", "5", "-x", proxy, "127.0.0.1", std::to_string(webPort)},
                      "GET /page.txt HTTP/1.0\r\n\r\n", 10s);
  };

  struct Case {
    process::FindProcessMode mode;
    bool curlPasses;
  };
  for (auto c :
       {Case{process::FindProcessMode::Strict, false},
        Case{process::FindProcessMode::Always, false}, Case{process::FindProcessMode::Off, true}}) {
    SCOPED_TRACE(std::string(process::String(c.mode)));
    SetFindProcessMode(c.mode);
    Joined joined;
    auto byCurl = viaCurl();
    EXPECT_EQ(byCurl.out == body, c.curlPasses) << byCurl.out.size();
    auto byNc = viaNc();
    EXPECT_TRUE(byNc.out.ends_with("\r\n\r\n" + body)) << byNc.out.size();
    auto conns = joined.To(webPort);
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0]->Chain, constant::Chain{c.curlPasses ? "DIRECT" : "REJECT"});
    // Off: nobody asked who owns the sockets. Strict asks only for the rule that needs it,
    // which is every connection here.
    EXPECT_EQ(conns[0]->Metadata->Process, c.curlPasses ? "" : "curl");
    EXPECT_EQ(conns[1]->Metadata->Process.empty(), c.curlPasses);
    EXPECT_EQ(conns[1]->Chain, constant::Chain{"DIRECT"});
  }
}

class DispatcherSniffer final : public Sniffer {
 public:
  explicit DispatcherSniffer(std::shared_ptr<sniffer::Dispatcher> d) : d_(std::move(d)) {}
  bool Enable() const override { return d_->Enabled(); }
  Task<bool> TCPSniff(net::BufferedConn& conn, constant::Metadata& metadata) override {
    return d_->TCPSniff(conn, metadata);
  }

 private:
  std::shared_ptr<sniffer::Dispatcher> d_;
};

// A client that names site.test only inside its TLS ClientHello or HTTP Host header reaches a
// front that knows just 127.0.0.1; with sniffing the domain rule sees the name and refuses.
TEST_F(TunnelE2ETest, SniffedNameMeetsDomainRule) {
  auto curl = testing::FindProgram("curl");
  if (!curl || !testing::OpensslServer::Available()) GTEST_SKIP() << "curl or openssl missing";
  auto pem = testing::MakeCert({.commonName = "site.test", .dnsNames = {"site.test"}});
  auto cert = dir_.Write("site.crt", pem.cert);
  auto key = dir_.Write("site.key", pem.key);
  auto tls = testing::OpensslServer::Start({"-cert", cert, "-key", key, "-www"}, dir_.path());
  ASSERT_TRUE(tls) << tls.error().Text();
  std::string body(3000, 's');
  uint16_t webPort = 0;
  auto web = StartWeb(body, webPort);
  if (!web) GTEST_SKIP() << "python3 http.server unavailable";

  uint16_t tlsPort = (*tls)->port();
  sniffer::Config config;
  config.Enable = true;
  config.ParsePureIp = true;
  config.Sniffers[constant::sniffer::Type::TLS].Ports =
      utils::IntRanges<uint16_t>({utils::NewRange(tlsPort, tlsPort)});
  config.Sniffers[constant::sniffer::Type::HTTP].Ports =
      utils::IntRanges<uint16_t>({utils::NewRange(webPort, webPort)});
  auto dispatcher = sniffer::NewDispatcher(config);
  ASSERT_TRUE(dispatcher) << dispatcher.error().Text();
  UpdateSniffer(std::make_shared<DispatcherSniffer>(*dispatcher));
  SetRules({{"DOMAIN", "site.test", "REJECT"}});

  auto tlsFront = ListenerFront::Forward("127.0.0.1", tlsPort);
  auto webFront = ListenerFront::Forward("127.0.0.1", webPort);
  struct Case {
    std::string scheme;
    uint16_t front, dest;
    bool sniffing;
  };
  for (const auto& c : {Case{"https", tlsFront->Port(), tlsPort, true},
                        Case{"https", tlsFront->Port(), tlsPort, false},
                        Case{"http", webFront->Port(), webPort, true},
                        Case{"http", webFront->Port(), webPort, false}}) {
    SCOPED_TRACE(c.scheme + (c.sniffing ? " sniffed" : " not sniffed"));
    SetSniffing(c.sniffing);
    Joined joined;
    std::string hostPort = "site.test:" + std::to_string(c.front);
    auto ran = RunBounded({*curl, "-s", "-k", "--resolve", hostPort + ":127.0.0.1",
                           c.scheme + "://" + hostPort + "/page.txt"},
                          "", 10s);
    // curl's exit code 0 means it got a whole reply from the server.
    EXPECT_EQ(ExitedWith(ran, 0), !c.sniffing) << ran.out;
    auto conns = joined.To(c.dest);
    ASSERT_EQ(conns.size(), 1u);
    const auto& m = *conns[0]->Metadata;
    EXPECT_EQ(m.SniffHost, c.sniffing ? "site.test" : "");
    EXPECT_EQ(m.DstIP.String(), "127.0.0.1");  // no override: the address stays
    EXPECT_EQ(conns[0]->Chain, constant::Chain{c.sniffing ? "REJECT" : "DIRECT"});
    EXPECT_EQ(conns[0]->Rule, c.sniffing ? "Domain" : "Match");
  }
}

// An outbound whose handshake goes out with its first write, as protocols with early data do.
// Remembers what that first write carried.
class HandshakeConn final : public callback::ProxiedConnWrapper, public net::EarlyConn {
 public:
  HandshakeConn(std::unique_ptr<constant::Conn> inner, std::shared_ptr<std::string> first)
      : ProxiedConnWrapper(std::move(inner)), first_(std::move(first)) {}
  bool NeedHandshake() const override { return !written_; }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!written_) first_->assign(b.begin(), b.end());
    written_ = true;
    return inner_->Write(b);
  }
  // Through Write above, so the first write is seen whichever way it comes.
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }

 private:
  std::shared_ptr<std::string> first_;
  bool written_ = false;
};

// DIRECT under another name: a dial first waits for `gate` (when given) and its connection
// passes through `wrap` (when given).
class HookedDirect final : public testing::ProxyStub {
 public:
  using Wrap = std::function<std::unique_ptr<constant::Conn>(std::unique_ptr<constant::Conn>)>;
  HookedDirect(std::string name, Wrap wrap, std::shared_ptr<sync::Latch> gate = nullptr)
      : inner_(NewStandIn(StandInKind::Direct, std::move(name))),
        wrap_(std::move(wrap)),
        gate_(std::move(gate)) {}
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            constant::MetadataPtr m) override {
    if (gate_) (void)co_await gate_->Wait();
    auto c = co_await inner_->DialContext(std::move(ctx), std::move(m));
    if (!c) co_return Fail(c.error());
    if (!wrap_) co_return std::move(*c);
    co_return wrap_(std::move(*c));
  }
  std::string Addr() const override { return inner_->Addr(); }
  Status Close() override { return inner_->Close(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, constant::MetadataPtr m) override {
    return inner_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override { return inner_->Type(); }
  Task<Result<uint16_t>> URLTest(context::ContextPtr ctx, std::string url,
                                 utils::IntRanges<uint16_t> expected) override {
    return inner_->URLTest(std::move(ctx), std::move(url), std::move(expected));
  }

 private:
  constant::ProxyPtr inner_;
  Wrap wrap_;
  std::shared_ptr<sync::Latch> gate_;
};

// Connections to a local server routed (by the caller's rule) through EARLY: DIRECT with a
// handshake that goes out with its first write, which lands in `first`.
struct EarlyRoute {
  EarlyRoute() {
    ProxyMap proxies = ProxyTable();
    proxies["EARLY"] = std::make_shared<HookedDirect>("EARLY", [first = first](auto conn) {
      return std::make_unique<HandshakeConn>(std::move(conn), first);
    });
    UpdateProxies(std::move(proxies), {});
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  uint16_t port = acceptor.local_endpoint().port();
  std::shared_ptr<std::string> first = std::make_shared<std::string>();
  std::unique_ptr<ListenerFront> front = ListenerFront::Forward("127.0.0.1", port);
};

// The first bytes a client sends within the early-data wait ride on the outbound's handshake
// write and count as upload from the start; for a client that stays silent past the wait the
// handshake goes out empty (a server-first protocol needs it to open), and the client's bytes
// are relayed normally once it speaks.
TEST_F(TunnelE2ETest, EarlyDataRidesOnTheHandshake) {
  EarlyRoute route;
  SetRules({{"DST-PORT", std::to_string(route.port), "EARLY"}});
  auto& [io, acceptor, port, first, front] = route;

  // Silent: the client speaks only once the tunnel has listed the connection, i.e. after the
  // wait for early data is over and the relay runs.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent client" : "client speaks at once");
    *first = "(no write)";
    Joined joined;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), front->Port()});
    if (!silent) asio::write(client, asio::buffer(std::string("hello")));
    asio::ip::tcp::socket far = acceptor.accept();
    if (silent) {
      ASSERT_TRUE(testing::WaitUntil([&] { return joined.To(port).size() == 1; }));
      EXPECT_EQ(*first, "");  // the handshake went out before the client said anything
      asio::write(client, asio::buffer(std::string("hello")));
    }
    char got[5];
    asio::read(far, asio::buffer(got));
    EXPECT_EQ(std::string(got, 5), "hello");
    // Once, by the handshake or by the relay, never twice.
    EXPECT_EQ(*first, silent ? "" : "hello");
    asio::write(far, asio::buffer(std::string("ok")));
    asio::read(client, asio::buffer(got, 2));
    auto conns = joined.To(port);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(joined.UploadAtJoin(conns[0]), silent ? 0 : 5);
    // The relay counts right after its write, which the far end may see first.
    EXPECT_TRUE(testing::WaitUntil([&] { return conns[0]->UploadTotal.Load() == 5; }));
    EXPECT_EQ(conns[0]->Chain, constant::Chain{"EARLY"});
  }
}

// A client that resets while the tunnel waits for its early data has gone: the kernel reports a
// reset to one read only, the wait's, and a relay that went on would read a clean end in its
// place and merely half-close the far end. The connection ends as the reset asks, while the far
// end says nothing and keeps its side open.
TEST_F(TunnelE2ETest, AClientResetDuringTheEarlyDataWaitEndsTheConnection) {
  EarlyRoute route;
  SetRules({{"DST-PORT", std::to_string(route.port), "EARLY"}});
  auto& [io, acceptor, port, first, front] = route;
  Joined joined;

  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), front->Port()});
  asio::ip::tcp::socket far = acceptor.accept();
  const timeval patience{5, 0};
  ::setsockopt(far.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // Dialled: the tunnel now waits for the client's first bytes, and gets a reset.
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  EXPECT_TRUE(
      testing::WaitUntil([&] { return joined.To(port).size() == 1 && ListedTo(port) == 0; }));
  // The far end saw its connection end, and nothing on it.
  std::string got;
  boost::system::error_code ec;
  asio::read(far, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "");
}

// An outbound without a handshake of its own reads nothing of its client before the relay:
// what a client sends, and its half-close, while the dial is still under way reach the far
// end in order, and the answer the far end gives after that end comes back.
TEST_F(TunnelE2ETest, BytesAndHalfCloseBeforeTheDialAreKept) {
  auto gate = std::make_shared<sync::Latch>(1);
  ProxyMap proxies = ProxyTable();
  proxies["SLOW"] = std::make_shared<HookedDirect>("SLOW", nullptr, gate);
  UpdateProxies(std::move(proxies), {});
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  SetRules({{"DST-PORT", std::to_string(port), "SLOW"}});
  auto front = ListenerFront::Forward("127.0.0.1", port);
  Joined joined;

  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), front->Port()});
  const std::string request = "GET / HTTP/1.0\r\n\r\nmore pipelined bytes";
  asio::write(client, asio::buffer(request));
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  gate->CountDown();  // only now may the dial go ahead

  asio::ip::tcp::socket far = acceptor.accept();
  std::string got;
  boost::system::error_code ec;
  asio::read(far, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, request);
  asio::write(far, asio::buffer(std::string("answer")));
  far.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string answer;
  asio::read(client, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(answer, "answer");
  auto conns = joined.To(port);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(joined.UploadAtJoin(conns[0]), 0);  // no early data taken
  EXPECT_TRUE(testing::WaitUntil([&] {
    return conns[0]->UploadTotal.Load() == static_cast<int64_t>(request.size()) &&
           conns[0]->DownloadTotal.Load() == 6;
  }));
}

// A protocol where the server speaks first opens through an outbound without a handshake even
// when the client says nothing: the relay starts at once, both ways, without waiting for the
// client's first bytes.
TEST_F(TunnelE2ETest, AServerThatSpeaksFirstReachesASilentClient) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  SetRules({{"DST-PORT", std::to_string(port), "DIRECT"}});
  auto front = ListenerFront::Forward("127.0.0.1", port);
  Joined joined;

  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), front->Port()});
  asio::ip::tcp::socket far = acceptor.accept();
  const std::string banner = "220 ready\r\n";
  asio::write(far, asio::buffer(banner));
  std::string got(banner.size(), '\0');
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, banner);

  asio::write(client, asio::buffer(std::string("QUIT\r\n")));
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string request;
  boost::system::error_code ec;
  asio::read(far, asio::dynamic_buffer(request), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(request, "QUIT\r\n");
  auto conns = joined.To(port);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(joined.UploadAtJoin(conns[0]), 0);
}

}  // namespace
}  // namespace tessik::tunnel
