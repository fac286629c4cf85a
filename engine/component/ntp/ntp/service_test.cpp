#include "component/ntp/ntp/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "component/ntp/ntp.h"
#include "component/ntp/ntp/system_clock.h"
#include "component/resolver/resolver.h"
#include "testing/log_capture.h"
#include "testing/tls_peer.h"  // TempDir

extern char** environ;

namespace tessik::ntp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;
using testing::LogCapture;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

uint64_t ToNtp(system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const uint64_t sec = static_cast<uint64_t>(ns / 1'000'000'000 + 2208988800LL);
  const uint64_t frac = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (sec << 32) | frac;
}

// How far a measured offset may be off: an exchange seen between `from` and `to` stamped the
// server's reading somewhere inside it, so it errs by at most half that span (and the local
// readings around it by the whole span), however slow the machine was.
double Slack(system_clock::time_point from, system_clock::time_point to) {
  return 0.01 + std::chrono::duration<double>(to - from).count();
}

void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Bounded so a fault fails the check; generous, since only a fault runs into the bound.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// How the test server answers.
struct Behaviour {
  nanoseconds ahead{0};
  bool answer = true;
  bool forgeOrigin = false;
  uint8_t leap = 0;
  uint8_t mode = 4;
  uint8_t stratum = 2;
  bool zeroTransmit = false;
};

// Builds a server reply to `request` with the clock `ahead` of this machine's.
std::array<uint8_t, 48> MakeReply(const uint8_t* request, const Behaviour& b) {
  std::array<uint8_t, 48> reply{};
  reply[0] = static_cast<uint8_t>((b.leap << 6) | (4 << 3) | b.mode);
  reply[1] = b.stratum;
  std::memcpy(reply.data() + 24, request + 40, 8);
  if (b.forgeOrigin) reply[31] ^= 0x01;
  const uint64_t now = ToNtp(system_clock::now() + b.ahead);
  PutBE64(reply.data() + 32, now);
  PutBE64(reply.data() + 40, b.zeroTransmit ? 0 : now);
  return reply;
}

// An NTP server on a loopback port with its own thread, answering as `behaviour` says.
class TestServer {
 public:
  explicit TestServer(const udp::endpoint& bind) : socket_(io_) {
    boost::system::error_code ec;
    socket_.open(bind.protocol(), ec);
    if (!ec) socket_.bind(bind, ec);
    if (ec) return;
    ok_ = true;
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }
  std::string Address() const {
    auto ep = socket_.local_endpoint();
    return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  void Set(const Behaviour& b) {
    std::lock_guard lk(mu_);
    behaviour_ = b;
  }
  int requests() const { return requests_.load(); }
  std::vector<uint8_t> lastRequest() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  asio::awaitable<void> Serve() {
    std::array<uint8_t, 512> buf;
    for (;;) {
      udp::endpoint peer;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), peer, kUseTuple);
      if (ec) co_return;
      Behaviour b;
      {
        std::lock_guard lk(mu_);
        last_.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        b = behaviour_;
      }
      ++requests_;
      if (!b.answer || n < 48) continue;
      auto reply = MakeReply(buf.data(), b);
      co_await socket_.async_send_to(asio::buffer(reply), peer, kUseTuple);
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
  bool ok_ = false;
  std::atomic<int> requests_{0};
  std::mutex mu_;  // guards behaviour_ and last_
  Behaviour behaviour_;
  std::vector<uint8_t> last_;
};

class FakeClockWriter final : public SystemClockWriter {
 public:
  explicit FakeClockWriter(std::optional<int> failErrno) : failErrno_(failErrno) {}
  Status SetSystemTime(system_clock::time_point utc) override {
    std::lock_guard lk(mu_);
    written_.push_back(utc);
    if (failErrno_) return Fail(Error::FromErrno(*failErrno_));
    return {};
  }
  std::vector<system_clock::time_point> written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  std::optional<int> failErrno_;
  std::mutex mu_;
  std::vector<system_clock::time_point> written_;
};

class NtpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOffset(0ns);
    // Nothing in these tests may reach the machine's real clock.
    SetSystemClockWriter(std::make_shared<FakeClockWriter>(EPERM));
  }
  void TearDown() override {
    ReCreateNTPService("", 0, "", false);
    if (auto current = CurrentService()) {
      EXPECT_TRUE(WaitFor([&] { return current->Ended(); }));
    }
    server_.reset();
    SetOffset(0ns);
  }

  TestServer& Server(const udp::endpoint& bind = {asio::ip::make_address("127.0.0.1"), 0}) {
    server_.reset();
    server_ = std::make_unique<TestServer>(bind);
    return *server_;
  }

  static std::shared_ptr<Service> MakeService(const std::string& server, nanoseconds period,
                                              ServiceOptions options = {}, bool sync = false) {
    return std::make_shared<Service>(server, NewDirectDialer(), period, sync, std::move(options));
  }

  static void StopAndWait(const std::shared_ptr<Service>& service) {
    service->Stop();
    EXPECT_TRUE(WaitFor([&] { return service->Ended(); }));
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(NtpServiceTest, MeasuresTheOffsetOfTheServersClock) {
  struct Case {
    nanoseconds ahead;
    const char* pattern;
  };
  const Case cases[] = {
      {2s, R"(System clock is behind NTP time by (\d+(\.\d+)?)s)"},
      {-3s, R"(System clock is ahead of NTP time by (\d+(\.\d+)?)s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto& server = Server();
    server.Set({.ahead = c.ahead});
    LogCapture log;
    const auto from = system_clock::now();
    ReCreateNTPService(server.Address(), 30, "", false);
    ASSERT_TRUE(WaitFor([] { return GetOffset() != 0ns; }));
    const double slack = Slack(from, system_clock::now());
    const double offset = std::chrono::duration<double>(GetOffset()).count();
    EXPECT_NEAR(offset, std::chrono::duration<double>(c.ahead).count(), slack);
    // Now() is this machine's clock moved by the offset, read between two readings of it.
    const auto before = system_clock::now();
    const auto now = Now();
    const auto after = system_clock::now();
    EXPECT_GE(now, before + GetOffset() - 1ms);
    EXPECT_LE(now, after + GetOffset() + 1ms);

    const auto request = server.lastRequest();
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(request[0], 0xE3);

    auto service = CurrentService();
    ReCreateNTPService("", 0, "", false);
    ASSERT_TRUE(WaitFor([&] { return service->Ended(); }));
    EXPECT_EQ(GetOffset(), 0ns);
    EXPECT_EQ(server.requests(), 1);  // one cycle; the next is 30 minutes away

    const std::string text = log.Text();
    EXPECT_NE(text.find("NTP service start, sync system time is false"), std::string::npos);
    std::smatch logged;
    ASSERT_TRUE(std::regex_search(text, logged, std::regex(c.pattern))) << text;
    EXPECT_NEAR(std::stod(logged[1].str()), std::abs(offset), 1e-6) << text;
    EXPECT_NE(text.find("NTP service stop"), std::string::npos);
  }
}

TEST_F(NtpServiceTest, ImplausibleRepliesFailTheAttempt) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    const char* error;
  };
  const Case cases[] = {
      {"forged origin", {.ahead = 2s, .forgeOrigin = true}, "origin timestamp does not match"},
      {"client mode", {.ahead = 2s, .mode = 3}, "mode 3, want 4"},
      {"kiss of death", {.ahead = 2s, .stratum = 0}, "stratum 0"},
      {"unsynchronised stratum", {.ahead = 2s, .stratum = 16}, "stratum 16"},
      {"alarm leap indicator", {.ahead = 2s, .leap = 3}, "not synchronised"},
      {"zero transmit time", {.ahead = 2s, .zeroTransmit = true}, "zero transmit time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = Server();
    server.Set(c.behaviour);
    LogCapture log;
    auto service = MakeService(server.Address(), 1h, {.exchangeTimeout = 2s});
    service->Start();
    ASSERT_TRUE(WaitFor([&] { return service->CompletedCycles() >= 1; }));
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(GetOffset(), 0ns);
    StopAndWait(service);
    EXPECT_EQ(log.Count("Sync time failed: invalid NTP reply: "), 1) << log.Text();
    EXPECT_EQ(log.Count(c.error), 1) << log.Text();
    EXPECT_EQ(log.Count("System clock is"), 0);
  }
}

TEST_F(NtpServiceTest, SilentServerFailsTheCycleAfterThreeTimeouts) {
  auto& server = Server();
  server.Set({.answer = false});
  LogCapture log;
  auto service = MakeService(server.Address(), 1h, {.exchangeTimeout = 150ms});
  const auto start = std::chrono::steady_clock::now();
  service->Start();
  ASSERT_TRUE(WaitFor([&] { return service->CompletedCycles() >= 1; }));
  const auto took = std::chrono::steady_clock::now() - start;
  // Three attempts of their own timeout each; the loose upper bound only tells them from the
  // 5 s default (15 s for the three).
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(server.requests(), 3);
  StopAndWait(service);
  // The ends of the socket, as the dialer reports them.
  const std::regex line(R"(Sync time failed: read udp 127\.0\.0\.1:\d+->)" + server.Address() +
                        ": i/o timeout");
  EXPECT_TRUE(std::regex_search(log.Text(), line)) << log.Text();
  EXPECT_EQ(log.Count("Sync time failed"), 1);
}

TEST_F(NtpServiceTest, StopEndsAPendingExchangeAtOnceAndSilently) {
  auto& server = Server();
  server.Set({.answer = false});
  LogCapture log;
  auto service = MakeService(server.Address(), 1h);  // the usual 5 s deadline
  service->Start();
  ASSERT_TRUE(WaitFor([&] { return server.requests() >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  service->Stop();
  ASSERT_TRUE(WaitFor([&] { return service->Ended(); }));
  // Well inside the 5 s deadline the exchange would otherwise have run into.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(log.Count("Sync time failed"), 0) << log.Text();
}

TEST_F(NtpServiceTest, FirstCycleRunsAtOnceThenEveryPeriod) {
  auto& server = Server();
  server.Set({.ahead = 1s});
  // With a period of an hour, any request at all is the first cycle's, run without waiting.
  auto hourly = MakeService(server.Address(), 1h);
  hourly->Start();
  ASSERT_TRUE(WaitFor([&] { return server.requests() >= 1; }));
  StopAndWait(hourly);
  EXPECT_EQ(server.requests(), 1);

  // Then one cycle a period: this service's fourth request (the server's fifth) comes three
  // periods after the start at the earliest (a loop that ran cycles back to back would be
  // there far sooner), and it comes.
  auto service = MakeService(server.Address(), 250ms);
  const auto start = std::chrono::steady_clock::now();
  service->Start();
  ASSERT_TRUE(WaitFor([&] { return server.requests() >= 5; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
  StopAndWait(service);

  // The applier's interval is in minutes.
  ReCreateNTPService(server.Address(), 1, "", false);
  EXPECT_EQ(CurrentService()->Period(), 60s);
}

TEST_F(NtpServiceTest, NothingRunsWhenDisabled) {
  auto& server = Server();
  server.Set({.ahead = 2s});
  LogCapture log;
  ReCreateNTPService("", 30, "", false);
  ReCreateNTPService(server.Address(), 0, "", false);
  auto current = CurrentService();  // none, or the stopped one of an earlier test
  EXPECT_TRUE(current == nullptr || WaitFor([&] { return current->Ended(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_EQ(log.Count("NTP service start"), 0);
}

TEST_F(NtpServiceTest, ProxyWithoutAProxyDialerNeverGoesDirect) {
  auto& server = Server();
  server.Set({.ahead = 2s});
  LogCapture log;
  ReCreateNTPService(server.Address(), 30, "my-proxy", false);
  auto service = CurrentService();
  ASSERT_TRUE(WaitFor([&] { return service->CompletedCycles() >= 1; }));
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_EQ(log.Count("Sync time failed: proxy my-proxy is not available for dialing"), 1)
      << log.Text();
}

TEST_F(NtpServiceTest, Ipv6ServerInBrackets) {
  auto& server = Server({asio::ip::make_address("::1"), 0});
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  // The engine starts with IPv6 look-ups refused until a configuration turns them on.
  resolver::SetIPv6Disabled(false);
  struct Restore {
    ~Restore() { resolver::SetIPv6Disabled(true); }
  } restore;
  server.Set({.ahead = 2s});
  auto service = MakeService(server.Address(), 1h);
  ASSERT_EQ(server.Address().front(), '[');
  const auto from = system_clock::now();
  service->Start();
  ASSERT_TRUE(WaitFor([] { return GetOffset() != 0ns; }));
  EXPECT_NEAR(std::chrono::duration<double>(GetOffset()).count(), 2.0,
              Slack(from, system_clock::now()));
  StopAndWait(service);
  EXPECT_EQ(GetOffset(), 0ns);
}

TEST_F(NtpServiceTest, SystemClockWriteFailureIsLoggedOnceAndNotRetried) {
  auto& server = Server();
  server.Set({.ahead = 2s});
  auto writer = std::make_shared<FakeClockWriter>(EPERM);
  LogCapture log;
  auto service = MakeService(server.Address(), 100ms, {.clockWriter = writer}, true);
  service->Start();
  ASSERT_TRUE(WaitFor([&] { return service->CompletedCycles() >= 3; }));
  StopAndWait(service);
  EXPECT_EQ(writer->written().size(), 1u);
  EXPECT_EQ(log.Count("Write time to system: Operation not permitted"), 1) << log.Text();
  EXPECT_EQ(log.Count("Sync time failed"), 0);  // the cycle itself succeeded
  EXPECT_EQ(log.Count("NTP service start, sync system time is true"), 1);
}

TEST_F(NtpServiceTest, SystemClockWriteSuccessKeepsNowCorrect) {
  auto& server = Server();
  server.Set({.ahead = 2s});
  auto writer = std::make_shared<FakeClockWriter>(std::nullopt);
  LogCapture log;
  auto service = MakeService(server.Address(), 1h, {.clockWriter = writer}, true);
  const auto from = system_clock::now();
  service->Start();
  ASSERT_TRUE(WaitFor([&] { return service->CompletedCycles() >= 1; }));
  const auto to = system_clock::now();
  const auto written = writer->written();
  ASSERT_EQ(written.size(), 1u);
  // The server's time, read between `from` and `to`.
  EXPECT_GE(written[0], from + 2s - 10ms);
  EXPECT_LE(written[0], to + 2s + 10ms);
  // The (pretend) system clock now carries the server's time, so the offset is spent.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::abs(GetOffset())).count(),
            Slack(from, to));
  StopAndWait(service);
  EXPECT_TRUE(std::regex_search(
      log.Text(),
      std::regex(R"(Sync system time success: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
      << log.Text();
}

// A connection whose reply waits for the test and ignores both cancellation and deadlines,
// standing in for a service stopped in the middle of an exchange that completes afterwards.
class HeldConn final : public net::Conn {
 public:
  struct Shared {
    std::atomic<bool> reading{false};
    std::mutex mu;  // guards gate
    asio::steady_timer* gate = nullptr;
    void Release() {
      std::lock_guard lk(mu);
      if (gate != nullptr) asio::post(gate->get_executor(), [g = gate] { g->cancel(); });
    }
  };
  explicit HeldConn(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    request_.assign(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    asio::steady_timer gate(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(shared_->mu);
      shared_->gate = &gate;
    }
    shared_->reading = true;
    co_await gate.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
    {
      std::lock_guard lk(shared_->mu);
      shared_->gate = nullptr;
    }
    auto reply = MakeReply(request_.data(), {.ahead = 2s});
    std::memcpy(buffer.data(), reply.data(), reply.size());
    co_return reply.size();
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<uint8_t> request_;
};

class HeldDialer final : public net::StreamDialer {
 public:
  explicit HeldDialer(std::shared_ptr<HeldConn::Shared> shared) : shared_(std::move(shared)) {}
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr, std::string_view,
                                                       std::string_view) override {
    co_return std::make_unique<HeldConn>(shared_);
  }

 private:
  std::shared_ptr<HeldConn::Shared> shared_;
};

TEST_F(NtpServiceTest, StoppedServiceNeverTouchesItsSuccessorsOffset) {
  auto held = std::make_shared<HeldConn::Shared>();
  auto old = std::make_shared<Service>("old:123", std::make_shared<HeldDialer>(held), 1h, false);
  old->Start();
  ASSERT_TRUE(WaitFor([&] { return held->reading.load(); }));

  // The configuration is applied again: the old service stops, the new one takes over.
  auto& server = Server();
  server.Set({.ahead = 5s});
  old->Stop();
  auto next = MakeService(server.Address(), 1h);
  const auto from = system_clock::now();
  next->Start();
  ASSERT_TRUE(WaitFor([] { return GetOffset() > 4s; }));
  const double slack = Slack(from, system_clock::now());

  // The old exchange completes late with its +2 s, then the old loop ends.
  held->Release();
  ASSERT_TRUE(WaitFor([&] { return old->Ended(); }));
  EXPECT_NEAR(std::chrono::duration<double>(GetOffset()).count(), 5.0, slack);

  StopAndWait(next);
  EXPECT_EQ(GetOffset(), 0ns);
}

// chronyd serving on loopback, with its own configuration, never allowed to touch the clock.
class Chronyd {
 public:
  explicit Chronyd(const testing::TempDir& dir) {
    const char* binary = "/usr/sbin/chronyd";
    if (::access(binary, X_OK) != 0) {
      skip_ = "chronyd is not installed";
      return;
    }
    port_ = FreeUdpPort();
    const std::string conf = (dir.path() + "/chrony.conf");
    std::ofstream(conf) << fmt::format(
        "port {}\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
        "bindcmdaddress /\npidfile {}\ndriftfile {}\n",
        port_, (dir.path() + "/chronyd.pid"), (dir.path() + "/drift"));
    std::vector<std::string> args = {binary, "-f", conf, "-x", "-d", "-L", "0"};
    if (::geteuid() == 0) {
      args.insert(args.end(), {"-u", "root"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir.path() + "/chronyd.out");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      skip_ = "chronyd could not be started";
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Chronyd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  const std::string& skip() const { return skip_; }
  uint16_t port() const { return port_; }

  // Waits until it answers a plain client request.
  bool Ready() {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(udp::v4(), 0));
    socket.non_blocking(true);
    const udp::endpoint target(asio::ip::make_address("127.0.0.1"), port_);
    for (int i = 0; i < 60; ++i) {
      std::array<uint8_t, 48> request{};
      request[0] = 0xE3;
      request[47] = 1;
      boost::system::error_code ec;
      socket.send_to(asio::buffer(request), target, 0, ec);
      std::this_thread::sleep_for(50ms);
      std::array<uint8_t, 64> reply;
      udp::endpoint from;
      if (socket.receive_from(asio::buffer(reply), from, 0, ec) >= 48 && !ec) return true;
    }
    return false;
  }

 private:
  static uint16_t FreeUdpPort() {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
  }

  std::string skip_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST_F(NtpServiceTest, AgreesWithChronydOnLoopback) {
  testing::TempDir dir;
  Chronyd chronyd(dir);
  if (!chronyd.skip().empty()) GTEST_SKIP() << chronyd.skip();
  if (!chronyd.Ready()) GTEST_SKIP() << "chronyd does not answer on loopback";
  LogCapture log;
  auto service = MakeService(fmt::format("127.0.0.1:{}", chronyd.port()), 1h);
  const auto from = system_clock::now();
  service->Start();
  ASSERT_TRUE(WaitFor([&] { return service->CompletedCycles() >= 1; }));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::abs(GetOffset())).count(),
            std::max(0.05, Slack(from, system_clock::now())));
  StopAndWait(service);
  EXPECT_EQ(log.Count("Sync time failed"), 0) << log.Text();
}

}  // namespace
}  // namespace tessik::ntp
