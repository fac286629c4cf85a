// Outbound handshakes against upstreams that accept and then say nothing, or drip a byte every
// 0.3 s: the dial ends within its time-out with the step that timed out named, and other
// connections on the same worker keep flowing meanwhile.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "constant/metadata.h"
#include "context/context.h"
#include "testing/tls_peer.h"

namespace tessik::outbound::handshake_deadline_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDialTimeout = 1s;
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A TCP server on 127.0.0.1 that accepts every client and then either stays silent or sends a
// TLS record header followed by one zero byte every 0.3 s, never completing anything.
class StallingUpstream {
 public:
  explicit StallingUpstream(bool drip) : drip_(drip) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingUpstream() {
    if (thread_.joinable()) {
      (void)!::write(stopPipe_[1], "x", 1);
      thread_.join();
    }
    for (int fd : clients_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : stopPipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  uint16_t Port() const { return port_; }
  size_t Accepted() const { return accepted_.load(); }

 private:
  void Run() {
    static constexpr uint8_t kRecordHead[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    std::vector<size_t> sent;
    auto nextDrip = Clock::now();
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(Clock::duration::zero(), nextDrip - Clock::now()));
      if (::poll(fds, 2, drip_ ? static_cast<int>(wait.count()) : -1) < 0) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients_.push_back(fd);
          sent.push_back(0);
          accepted_.fetch_add(1);
        }
      }
      if (drip_ && Clock::now() >= nextDrip) {
        for (size_t i = 0; i < clients_.size(); ++i) {
          const uint8_t byte = sent[i] < sizeof kRecordHead ? kRecordHead[sent[i]] : 0;
          if (::send(clients_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
        }
        nextDrip = Clock::now() + 300ms;
      }
    }
  }

  const bool drip_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::vector<int> clients_;  // touched by the server thread only, then by the destructor
  std::thread thread_;
};

struct Case {
  std::string name;
  nlohmann::ordered_json options;
  // The step the error must name; empty for a protocol whose dial waits for nothing from the
  // server (the client speaks first and reads the answer with the data).
  std::string step;
};

std::vector<Case> Cases() {
  auto trojan = [](nlohmann::ordered_json extra) {
    nlohmann::ordered_json m = {{"type", "trojan"}, {"password", "p"}, {"skip-cert-verify", true}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  auto v2 = [](std::string type, nlohmann::ordered_json extra) {
    nlohmann::ordered_json m = {{"type", type}, {"uuid", kUuid}, {"skip-cert-verify", true}};
    if (type == "vmess") {
      m["alterId"] = 0;
      m["cipher"] = "auto";
    }
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  auto ss = [](nlohmann::ordered_json extra) {
    nlohmann::ordered_json m = {{"type", "ss"}, {"cipher", "aes-128-gcm"}, {"password", "p"}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  return {
      {"trojan", trojan({}), "tls handshake"},
      {"trojan-fingerprint", trojan({{"client-fingerprint", "chrome"}}), "tls handshake"},
      {"trojan-ws", trojan({{"network", "ws"}}), "tls handshake"},
      // The gRPC stream sets its connection up behind the first write.
      {"trojan-grpc", trojan({{"network", "grpc"}}), "trojan request"},
      {"vmess-tls", v2("vmess", {{"tls", true}}), "tls handshake"},
      {"vless-tls", v2("vless", {{"tls", true}}), "tls handshake"},
      {"vmess-ws", v2("vmess", {{"network", "ws"}}), "websocket handshake"},
      {"vmess-h2", v2("vmess", {{"tls", true}, {"network", "h2"}}), "tls handshake"},
      {"vmess-grpc", v2("vmess", {{"tls", true}, {"network", "grpc"}}), "vmess request"},
      {"http-tls", {{"type", "http"}, {"tls", true}, {"skip-cert-verify", true}}, "tls handshake"},
      {"socks5", {{"type", "socks5"}}, "socks5 handshake"},
      {"ss-v2ray-plugin",
       ss({{"plugin", "v2ray-plugin"}, {"plugin-opts", {{"mode", "websocket"}}}}),
       "websocket handshake"},
      {"ss-v2ray-plugin-tls",
       ss({{"plugin", "v2ray-plugin"},
           {"plugin-opts", {{"mode", "websocket"}, {"tls", true}, {"skip-cert-verify", true}}}}),
       "tls handshake"},
      {"ss-gost-plugin", ss({{"plugin", "gost-plugin"}, {"plugin-opts", {{"mode", "websocket"}}}}),
       "websocket handshake"},
      {"ss-obfs-tls", ss({{"plugin", "obfs"}, {"plugin-opts", {{"mode", "tls"}}}}), ""},
      {"ss-smux", ss({{"smux", {{"enabled", true}}}}), ""},
  };
}

// Round trips through a local echo server on the same io_context while a dial stalls: counts
// the ones completed.
Task<void> EchoLoop(uint16_t port, std::shared_ptr<std::atomic<int>> done,
                    std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char byte = 'x';
  while (!stop->load()) {
    auto [we, wn] = co_await asio::async_write(socket, asio::buffer(&byte, 1),
                                               asio::as_tuple(asio::use_awaitable));
    if (we) co_return;
    auto [re, rn] = co_await asio::async_read(socket, asio::buffer(&byte, 1),
                                              asio::as_tuple(asio::use_awaitable));
    if (re) co_return;
    done->fetch_add(1);
    asio::steady_timer pause(ex, 20ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> EchoServer(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char byte;
  for (;;) {
    auto [re, rn] = co_await asio::async_read(socket, asio::buffer(&byte, 1),
                                              asio::as_tuple(asio::use_awaitable));
    if (re) co_return;
    auto [we, wn] = co_await asio::async_write(socket, asio::buffer(&byte, 1),
                                               asio::as_tuple(asio::use_awaitable));
    if (we) co_return;
  }
}

struct Outcome {
  bool finished = false;
  Clock::duration took{};
  std::optional<std::string> error;  // none when the dial succeeded
  int echoesMeanwhile = 0;           // echo round trips completed while the dial waited
};

void ExpectBounded(const Case& c, const Outcome& out, bool drip) {
  ASSERT_TRUE(out.finished) << "the dial did not end";
  EXPECT_LT(out.took, kDialTimeout + 1s);
  if (c.step.empty()) return;
  ASSERT_TRUE(out.error) << "the dial succeeded against a stalled upstream";
  if (out.error->find("timed out") == std::string::npos) {
    // The dripped bytes themselves refused (a SOCKS5 reply of the wrong version).
    EXPECT_TRUE(drip) << *out.error;
    EXPECT_LT(out.took, kDialTimeout) << *out.error;
    return;
  }
  EXPECT_NE(out.error->find(c.step + " timed out"), std::string::npos) << *out.error;
  // The worker went on serving another connection while the dial waited.
  EXPECT_GE(out.echoesMeanwhile, 10) << *out.error;
}

struct Run {
  size_t pending = 0;
  std::function<void()> done;  // called once the last dial has ended
};

// `out` outlives the io_context the dial runs on.
Task<void> DialOne(std::shared_ptr<adapter::Proxy> proxy, std::shared_ptr<std::atomic<int>> echoes,
                   Outcome& out, std::shared_ptr<Run> run) {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Host = "example.com";
  metadata->DstPort = 80;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kDialTimeout);
  const auto start = Clock::now();
  const int echoesBefore = echoes->load();
  auto conn = co_await proxy->DialContext(ctx, metadata);
  cancel();
  out.took = Clock::now() - start;
  out.finished = true;
  out.echoesMeanwhile = echoes->load() - echoesBefore;
  if (!conn) {
    out.error = conn.error().Text();
  } else {
    (void)(*conn)->Close();
  }
  if (--run->pending == 0) run->done();
}

// Dials every case at once on one io_context (one worker), beside a connection that echoes a
// byte every 20 ms. The proxies are made and dropped here: their transports (a gRPC client's
// connection set-up) run on this io_context and must end before it does.
std::vector<Outcome> DialAll(const std::vector<Case>& cases, const std::vector<uint16_t>& ports) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto echoes = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io, EchoServer(acceptor), asio::detached);
  asio::co_spawn(io, EchoLoop(acceptor.local_endpoint().port(), echoes, stop), asio::detached);
  std::vector<std::shared_ptr<adapter::Proxy>> proxies;
  std::vector<Outcome> out(cases.size());
  auto run = std::make_shared<Run>();
  run->done = [&io, &acceptor, stop] {
    stop->store(true);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // What the stalled handshakes left behind (a gRPC connection still being set up) ends
    // with the proxies below.
    io.stop();
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto options = cases[i].options;
    options["name"] = cases[i].name;
    options["server"] = "127.0.0.1";
    options["port"] = ports.size() == 1 ? ports[0] : ports[i];
    auto proxy = adapter::ParseProxy(options);
    EXPECT_TRUE(proxy) << cases[i].name << ": " << proxy.error().Text();
    if (!proxy) continue;
    proxies.push_back(*proxy);
    ++run->pending;
    asio::co_spawn(io, DialOne(*proxy, echoes, out[i], run), asio::detached);
  }
  // The bound of the whole run: a dial that never ends fails the test instead of hanging it.
  io.run_for(kDialTimeout + 5s);
  for (auto& proxy : proxies) (void)proxy->Close();
  proxies.clear();
  // What the closes started ends here; the loop returns as soon as nothing is left to run.
  io.restart();
  io.run_for(1s);
  return out;
}

TEST(HandshakeDeadlineTest, StalledUpstreamsEndWithinTheDialTimeout) {
  const auto cases = Cases();
  for (bool drip : {false, true}) {
    StallingUpstream upstream(drip);
    ASSERT_NE(upstream.Port(), 0);
    const auto outcomes = DialAll(cases, {upstream.Port()});
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name + (drip ? " (drip)" : " (silent)"));
      ExpectBounded(cases[i], outcomes[i], drip);
    }
  }
}

// Upstreams that finish the TLS handshake and then say nothing: the steps on top of TLS (the
// HTTP/2 connection of "h2" and gRPC, a multiplexed session) do not hold the dial either; they
// wait for nothing from the server and the dial ends at once, leaving the silence to the
// relay. One s_server each: it serves one client at a time.
TEST(HandshakeDeadlineTest, SilentAfterTlsEndsWithinTheDialTimeout) {
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl missing";
  testing::TempDir dir;
  const auto leaf = testing::MakeCert({.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}});
  const std::string cert = dir.Write("cert.pem", leaf.cert);
  const std::string key = dir.Write("key.pem", leaf.key);
  const std::vector<Case> cases = {
      {"vmess-h2",
       {{"type", "vmess"},
        {"uuid", kUuid},
        {"alterId", 0},
        {"cipher", "auto"},
        {"tls", true},
        {"skip-cert-verify", true},
        {"network", "h2"}},
       ""},
      {"vless-grpc",
       {{"type", "vless"},
        {"uuid", kUuid},
        {"tls", true},
        {"skip-cert-verify", true},
        {"network", "grpc"}},
       ""},
      {"trojan-grpc",
       {{"type", "trojan"}, {"password", "p"}, {"skip-cert-verify", true}, {"network", "grpc"}},
       ""},
      {"trojan-smux",
       {{"type", "trojan"},
        {"password", "p"},
        {"skip-cert-verify", true},
        {"smux", {{"enabled", true}, {"protocol", "smux"}}}},
       ""},
      {"trojan-h2mux",
       {{"type", "trojan"},
        {"password", "p"},
        {"skip-cert-verify", true},
        {"smux", {{"enabled", true}, {"protocol", "h2mux"}}}},
       ""},
  };
  std::vector<std::unique_ptr<testing::OpensslServer>> servers;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto server = testing::OpensslServer::Start(
        {"-cert", cert, "-key", key, "-alpn", "h2,http/1.1"}, dir.path());
    ASSERT_TRUE(server) << server.error().Text();
    ports.push_back((*server)->port());
    servers.push_back(std::move(*server));
  }
  const auto outcomes = DialAll(cases, ports);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ExpectBounded(cases[i], outcomes[i], false);
    EXPECT_FALSE(outcomes[i].error) << *outcomes[i].error;
  }
}

}  // namespace
}  // namespace tessik::outbound::handshake_deadline_test
