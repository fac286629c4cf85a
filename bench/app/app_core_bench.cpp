// The channel to the core against a plain blocking client in the same run: both send
// "getIsInit" to a stand-in core (a python3 line peer) one call at a time, in short rounds
// taken in turn (bench/lib/take_turns.h). The judged figure is each round's median round trip
// of the channel over that of the blocking client's turn beside it (their median and range: a
// load that drifts over seconds cancels out). A third side, a bare client on the same event
// loop (a socket notifier, one write and one read per call, no JSON), shows what the toolkit's
// wait and dispatch alone cost; the main thread's CPU time per call splits the channel's own
// work from that. Prints figures; never fails on them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../lib/stand_in_core.h"
#include "../lib/take_turns.h"
#include "core/core_controller.h"

using namespace tessik::app;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 100;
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

// The main thread's CPU time so far (us).
double threadCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// A stand-in core of its own, dialled in on a listening socket of ours: the clients below talk
// to it on the accepted socket.
class StandIn {
 public:
  bool start() { return core_.start("/usr/bin/python3", {QString::fromStdString(kFakeCore)}); }
  int fd() const { return core_.fd(); }
  std::string nextLine() {
    return "{\"method\":\"getIsInit\",\"data\":null,\"id\":\"getIsInit#" + std::to_string(next_++) +
           "\"}\n";
  }
  // Takes `bytes` in; true once a whole reply line has come (and is dropped).
  bool took(const char* bytes, std::size_t n) {
    pending_.append(bytes, n);
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return false;
    pending_.erase(0, end + 1);
    return true;
  }

 private:
  int next_ = 0;
  std::string pending_;
  tessik::bench::StandInCore core_;
};

// A blocking client: one write and one read per call.
class BlockingClient {
 public:
  bool start() { return peer_.start(); }
  // `calls` round trips, each timed on its own.
  void round(int calls, std::vector<double>& times) {
    char buf[4096];
    for (int i = 0; i < calls; ++i) {
      const std::string line = peer_.nextLine();
      const auto start = Clock::now();
      if (::write(peer_.fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return;
      bool whole = false;
      while (!whole) {
        const ssize_t n = ::read(peer_.fd(), buf, sizeof buf);
        if (n <= 0) return;
        whole = peer_.took(buf, static_cast<std::size_t>(n));
      }
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }

 private:
  StandIn peer_;
};

// The same calls from the event loop with nothing of the channel: a socket notifier wakes the
// loop, one read takes the reply, the next line is written at once.
class BareLoopClient {
 public:
  bool start() {
    if (!peer_.start()) return false;
    ::fcntl(peer_.fd(), F_SETFL, ::fcntl(peer_.fd(), F_GETFL) | O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(peer_.fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    return true;
  }
  void round(int calls, std::vector<double>& times) {
    times_ = &times;
    left_ = calls;
    send();
    runUntil([this] { return left_ == 0; });
  }

 private:
  void send() {
    const std::string line = peer_.nextLine();
    start_ = Clock::now();
    if (::write(peer_.fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      left_ = 0;
  }
  void onReadable() {
    char buf[4096];
    const ssize_t n = ::read(peer_.fd(), buf, sizeof buf);
    if (n <= 0) {
      if (n == 0) left_ = 0;
      return;
    }
    if (!peer_.took(buf, static_cast<std::size_t>(n)) || left_ == 0) return;
    times_->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start_).count());
    if (--left_ > 0) send();
  }

  StandIn peer_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<double>* times_ = nullptr;
  int left_ = 0;
  Clock::time_point start_;
};

// One side's figures: each round's median round trip and the main thread's CPU per call.
struct Side {
  std::vector<double> all, roundMedians;
  double cpuUs = 0;
  int calls = 0;
  template <class F>
  void take(F&& round) {
    std::vector<double> times;
    const double before = threadCpuUs();
    round(times);
    cpuUs += threadCpuUs() - before;
    calls += static_cast<int>(times.size());
    roundMedians.push_back(median(times));
    all.insert(all.end(), times.begin(), times.end());
  }
  double cpuPerCall() const { return calls ? cpuUs / calls : 0; }
};

// The per-round ratios of `a` over `b`: median, lowest, highest, and how many are at most
// `goal`.
void printRatios(const char* what, const Side& a, const Side& b, double goal) {
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(a.roundMedians.size(), b.roundMedians.size()); ++i) {
    if (a.roundMedians[i] > 0 && b.roundMedians[i] > 0)
      r.push_back(a.roundMedians[i] / b.roundMedians[i]);
  }
  std::sort(r.begin(), r.end());
  if (r.empty()) return;
  std::printf(
      "per-round ratio %s: median %.2f, range %.2f-%.2f (10%%-90%% %.2f-%.2f), %zu of %zu "
      "rounds at %.2f or less\n",
      what, median(r), r.front(), r.back(), r[r.size() / 10], r[r.size() * 9 / 10],
      static_cast<std::size_t>(
          std::count_if(r.begin(), r.end(), [goal](double x) { return x <= goal; })),
      r.size(), goal);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  BlockingClient client;
  BareLoopClient bare;
  if (!client.start() || !bare.start()) {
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
  auto channelRound = [&](std::vector<double>& times) {
    int done = 0;
    std::function<void()> next = [&] {
      const auto start = Clock::now();
      controller.getIsInit().then([&, start](const async::Future<bool>&) {
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (++done < kRoundCalls) next();
      });
    };
    next();
    runUntil([&] { return done == kRoundCalls; });
  };
  Side blocking, channel, loop;
  tessik::bench::takeTurns(
      kRounds,
      {[&] { blocking.take([&](std::vector<double>& t) { client.round(kRoundCalls, t); }); },
       [&] { channel.take(channelRound); },
       [&] { loop.take([&](std::vector<double>& t) { bare.round(kRoundCalls, t); }); }});
  const double a = median(channel.all), b = median(blocking.all), c = median(loop.all);
  std::printf(
      "getIsInit round trip, median of %d in %d rounds taken in turn: channel %.1f us, "
      "blocking client %.1f us, ratio %.2fx; bare event-loop client %.1f us (%.2fx)\n",
      kRounds * kRoundCalls, kRounds, a, b, b > 0 ? a / b : 0.0, c, b > 0 ? c / b : 0.0);
  printRatios("channel/blocking", channel, blocking, 1.3);
  printRatios("bare event loop/blocking", loop, blocking, 1.3);
  printRatios("channel/bare event loop", channel, loop, 1.3);
  std::printf(
      "main thread CPU per call: channel %.1f us, bare event loop %.1f us, blocking %.1f us\n",
      channel.cpuPerCall(), loop.cpuPerCall(), blocking.cpuPerCall());
  return 0;
}
