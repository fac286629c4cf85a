// The channel to the core against a plain blocking client in the same run: both send
// "getIsInit" to the same stand-in core (a python3 line peer) one call at a time, in rounds
// taken in turn (bench/lib/take_turns.h); the figure is the ratio of the median round trips.
// Prints figures; never fails on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../lib/take_turns.h"
#include "core/core_controller.h"

using namespace tessik::app;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2000;
constexpr int kRoundCalls = 100;
const std::string kFakeCore = std::string(TESSIK_APP_DIR) + "/core/testdata/fake_core.py";

// Runs the event loop, sleeping between events as the app's does, until `done` (at most 60 s:
// a stand-in that stopped answering).
void runUntil(const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  QTimer wake;  // the limit is looked at even when nothing else happens
  wake.start(100);
  while (!done() && Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A blocking client: listens, lets the stand-in dial in, then one write and one read per call.
class BlockingClient {
 public:
  bool start() {
    server_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(server_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server_, 1) != 0 ||
        ::getsockname(server_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    core_.start("/usr/bin/python3",
                {QString::fromStdString(kFakeCore), QString::number(ntohs(addr.sin_port))});
    conn_ = ::accept(server_, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn_ >= 0;
  }
  // `calls` round trips, each timed on its own.
  void round(int calls, std::vector<double>& times) {
    char buf[4096];
    for (int i = 0; i < calls; ++i) {
      const std::string line = "{\"method\":\"getIsInit\",\"data\":null,\"id\":\"getIsInit#" +
                               std::to_string(next_++) + "\"}\n";
      const auto start = Clock::now();
      if (::write(conn_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
      while (pending_.find('\n') == std::string::npos) {
        const ssize_t n = ::read(conn_, buf, sizeof buf);
        if (n <= 0) return;
        pending_.append(buf, static_cast<std::size_t>(n));
      }
      pending_.erase(0, pending_.find('\n') + 1);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  ~BlockingClient() {
    if (conn_ >= 0) ::close(conn_);
    if (server_ >= 0) ::close(server_);
    if (core_.state() != QProcess::NotRunning) {
      core_.kill();
      core_.waitForFinished();
    }
  }

 private:
  int server_ = -1, conn_ = -1, next_ = 0;
  std::string pending_;
  QProcess core_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  BlockingClient client;
  if (!client.start()) {
    std::fprintf(stderr, "blocking client: no stand-in core\n");
    return 0;
  }
  CoreConnection::Options options;
  options.program = {"/usr/bin/python3", {kFakeCore}};
  CoreController controller(std::move(options));
  auto started = controller.startCore(false, "/tmp");
  runUntil([&] { return started.ready(); });
  if (!started.ready() || !started.get().empty()) {
    std::fprintf(stderr, "stand-in core not started: %s\n",
                 started.ready() ? started.get().c_str() : "no answer");
    return 0;
  }
  // A round of the channel: one call at a time, each issued once the one before completed.
  std::vector<double> blocking, channel;
  auto channelRound = [&] {
    int done = 0;
    std::function<void()> next = [&] {
      const auto start = Clock::now();
      controller.getIsInit().then([&, start](const async::Future<bool>&) {
        channel.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (++done < kRoundCalls) next();
      });
    };
    next();
    runUntil([&] { return done == kRoundCalls; });
  };
  tessik::bench::takeTurns(kCalls / kRoundCalls,
                           {[&] { client.round(kRoundCalls, blocking); }, channelRound});
  const double a = median(channel), b = median(blocking);
  std::printf(
      "getIsInit round trip, median of %d in %d rounds taken in turn: channel %.1f us, "
      "blocking client %.1f us, ratio %.2fx\n",
      kCalls, kCalls / kRoundCalls, a, b, b > 0 ? a / b : 0.0);
  return 0;
}
