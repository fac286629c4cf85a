// Cold start of the proxy through the app's core link against the core's developer driver
// (scripts/run_core.py), same core, same profile, rounds taken in turn
// (bench/lib/take_turns.h): the time from the start to the first byte of a fetch through the
// mixed port, with the app's split (core connected, setup done); the event loop's lateness while
// the app starts (p99 of a 1 ms timer and the longest stall, also less the time the thread
// waited for a CPU); and the app's memory growth for one "getProxies" reply taken into the groups
// it keeps, against python3's json.loads of the same reply text. Prints figures; never fails on
// them.
//
// usage: app_core_start_bench CORE PROFILE ORIGIN_PORT ROUNDS DRIVER_SCRIPT REPLY_OUT|-
//        app_core_start_bench attach CORE PROFILE   (for bench/app_core_wrk.sh, see attach())
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "../lib/take_turns.h"
#include "core/core_runtime.h"
#include "model/app_controller.h"
#include "model/app_database.h"
#include "model/providers.h"
#include "model/qt_post.h"

using namespace tessik::app;
using namespace tessik::app::providers;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// How long this thread has waited for a CPU while runnable (ns): on a loaded machine the event
// loop's lateness is partly the scheduler's, not the app's.
std::int64_t runDelayNs() {
  // Opened once by the event loop's thread (the only caller) and read again from the start:
  // a stream opened at every 1 ms tick would itself take a good part of the thread's time.
  static const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  char text[128];
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long onCpu = 0, waiting = 0;
  if (std::sscanf(text, "%llu %llu", &onCpu, &waiting) != 2) return 0;
  return static_cast<std::int64_t>(waiting);
}

long rssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One plain-HTTP fetch of the origin through the proxy port; true once the origin's status line
// came.
bool firstByte(std::uint16_t proxy, std::uint16_t origin) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The proxy takes its target from the Host line when there is one, so it names the port.
    const std::string host = "127.0.0.1:" + std::to_string(origin);
    const std::string req = "GET http://" + host + "/tiny.txt HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: close\r\n\r\n";
    // The origin's own answer counts, not the proxy's 502 for a target it could not reach.
    const std::string_view want = "HTTP/1.1 200";
    char status[12];
    std::size_t got = 0;
    if (::write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      ssize_t n = 0;
      while (got < want.size() && (n = ::read(s, status + got, want.size() - got)) > 0) got += n;
    }
    ok = got == want.size() && std::string_view(status, got) == want;
  }
  ::close(s);
  return ok;
}

// The small geo data files a release ships (the app's default DNS settings name a site list):
// copied from $TESSIK_BENCH_GEO into a home directory, so no side ever downloads them.
void shipGeoData(const std::string& home) {
  const char* from = std::getenv("TESSIK_BENCH_GEO");
  if (!from) return;
  std::filesystem::create_directories(home);
  for (const auto& f : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(f.path(), std::filesystem::path(home) / f.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Runs the event loop (sleeping between events, not spinning) until `done` or the limit.
bool runUntil(const std::function<bool()>& done, int limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  QTimer wake;
  wake.start(5);
  while (!done() && Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return done();
}

// Tries from now on until a fetch succeeds; the time of that first byte.
struct FirstByteWatch {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  Clock::time_point at{};
  std::thread thread;
  FirstByteWatch(std::uint16_t proxy, std::uint16_t origin)
      : thread([this, proxy, origin] {
          while (!stop) {
            if (firstByte(proxy, origin)) {
              at = Clock::now();
              done = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  bool wait(int limitMs) {
    runUntil([this] { return done.load(); }, limitMs);
    stop = true;
    thread.join();
    return at != Clock::time_point{};
  }
};

struct AppRound {
  double firstByteMs = 0, connectedMs = 0, setupMs = 0;
  std::vector<double> lateness;
  double ownStallMs = 0;  // the longest lateness less the CPU wait within it
  double rssGrowthKib = 0;
};

// The event loop's lateness: a 1 ms timer, each tick's delay beyond its period, and the
// longest of them less the time the thread waited for a CPU meanwhile.
struct LatenessProbe {
  std::vector<double> lateness;
  double ownStallMs = 0;
  QElapsedTimer clock;
  QTimer tick;
  qint64 last = 0;
  std::int64_t lastDelay = 0;

  LatenessProbe() {
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [this] {
      const qint64 now = clock.nsecsElapsed();
      const std::int64_t delay = runDelayNs();
      if (last) {
        const double late = std::max(0.0, double(now - last) / 1e6 - 1.0);
        lateness.push_back(late);
        ownStallMs = std::max(ownStallMs, late - double(delay - lastDelay) / 1e6);
      }
      last = now;
      lastDelay = delay;
    });
  }
  void start() {
    clock.start();
    tick.start();
  }
  void stop() { tick.stop(); }
  double longest() const {
    return lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
  }
};

// The app as the shell sets it up (database, state, the core link) with one profile holding
// PROFILE's text and a free mixed port, in a home directory of its own that goes with it.
struct BenchApp {
  std::string home;
  std::shared_ptr<AppDatabase> db;
  std::unique_ptr<state::Container> c;
  AppController controller;
  state::Subscription keep;
  AppPaths paths;
  std::uint16_t port = freePort();
  std::unique_ptr<CoreRuntime> runtime;

  BenchApp(const std::string& core, const std::string& profile, const std::string& tag)
      : home(std::filesystem::temp_directory_path() /
             ("tessik-bench-" + std::to_string(::getpid()) + "-" + tag)) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    shipGeoData(home);
    db = std::make_shared<AppDatabase>(home + "/database.sqlite", eventLoopPost());
    c = std::make_unique<state::Container>(
        std::vector<state::Override>{state::overrideWithValue(appDatabaseProvider, db)},
        eventLoopPost());
    controller.attach(*c);
    keep = c->listen<Config>(configProvider, [](const std::optional<Config>&, const Config&) {});
    paths.completeSupport(home);
    paths.completeTemporary(home);
    paths.completeDownloads(std::nullopt);
    c->update(patchKorvexConfigProvider, [this](const KorvexConfig& k) {
      return copyWith(k, set(&KorvexConfig::mixedPort, Int(port)));
    });
    CoreRuntime::Options o;
    o.container = c.get();
    o.paths = &paths;
    o.core = {core, {}};
    runtime = std::make_unique<CoreRuntime>(o);
    Profile p;
    p.id = 1;
    p.label = "bench";
    controller.addProfile(p);
    std::string profilePath;
    paths.profileFilePathById(1).then([&](const auto& f) { profilePath = f.get(); });
    runUntil([&] { return !profilePath.empty() && c->read(currentProfileProvider).has_value(); },
             10000);
    std::filesystem::create_directories(std::filesystem::path(profilePath).parent_path());
    std::filesystem::copy_file(profile, profilePath,
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~BenchApp() {
    auto destroyed = runtime->destroyCore();
    runUntil([&] { return destroyed.ready(); }, 10000);
    runtime.reset();
    keep.cancel();
    c.reset();
    db.reset();
    std::filesystem::remove_all(home);
  }
};

AppRound appRound(const std::string& core, const std::string& profile, std::uint16_t origin,
                  const std::string& replyOut) {
  AppRound r;
  BenchApp app(core, profile, "app");
  state::Container& c = *app.c;
  LatenessProbe probe;
  const auto t0 = Clock::now();
  probe.start();
  FirstByteWatch watch(app.port, origin);
  auto started = app.runtime->handleStatusChange(true);
  runUntil([&] { return c.read(coreStatusProvider) == CoreStatus::connected; }, 60000);
  r.connectedMs = ms(Clock::now() - t0);
  runUntil([&] { return started.ready(); }, 120000);
  r.setupMs = ms(Clock::now() - t0);
  probe.stop();
  r.lateness = probe.lateness;
  r.ownStallMs = probe.ownStallMs;
  if (watch.wait(60000)) r.firstByteMs = ms(watch.at - t0);

  // One "getProxies" reply taken the app's way into the groups it keeps (the proxies page's
  // model); the reply itself is gone once they are built. The groups of the start are
  // dropped first, so the growth is that of the groups of this reply.
  if (!replyOut.empty()) {
    {
      auto raw = app.runtime->controller().connection().invoke(ActionMethod::getProxies);
      runUntil([&] { return raw.ready(); }, 60000);
      if (raw.get()) std::ofstream(replyOut) << dumpJson(raw.get()->data);
    }
    c.set(groupsProvider, std::vector<Group>{});
    // What the start freed is handed back first: the growth is this reply's alone.
    ::malloc_trim(0);
    const long before = rssKib();
    auto updated = app.runtime->groups().updateGroups();
    runUntil([&] { return updated.ready(); }, 60000);
    r.rssGrowthKib = double(rssKib() - before);
    std::printf("app: %zu groups\n", c.read(groupsProvider).size());
  }
  return r;
}

// The app attached to a started proxy while something else loads it: starts, prints
// "ready PORT CONFIG" (the mixed port and the config.yaml it wrote), keeps running (the periodic
// tasks sample the traffic) until its standard input ends, then prints its event loop's lateness
// meanwhile.
int attach(const std::string& core, const std::string& profile) {
  BenchApp app(core, profile, "attach");
  // The app's default looks up the process of every connection, which on a host with many
  // sockets costs the core far more than anything the app does: off, for both sides (the other
  // side runs the file written here).
  app.c->update(patchKorvexConfigProvider, [](const KorvexConfig& k) {
    return copyWith(k, set(&KorvexConfig::findProcessMode, FindProcessMode::off));
  });
  auto started = app.runtime->handleStatusChange(true);
  runUntil([&] { return started.ready(); }, 120000);
  if (!started.ready() || app.c->read(coreStatusProvider) != CoreStatus::connected) {
    std::printf("not started\n");
    return 1;
  }
  // The file the app wrote, for the other side to run the same configuration.
  std::string config;
  app.paths.configFilePath().then([&](const auto& f) { config = f.get(); });
  runUntil([&] { return !config.empty(); }, 10000);
  // What the shell attaches: the core's pushed events (one per connection) reach the app's
  // state as they do in the app.
  app.runtime->attachObservers();
  std::printf("ready %u %s\n", app.port, config.c_str());
  std::atomic<bool> inputEnded{false};
  std::thread reader([&] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    inputEnded = true;
  });
  LatenessProbe probe;
  probe.start();
  runUntil([&] { return inputEnded.load(); }, 3600 * 1000);
  probe.stop();
  reader.join();
  std::printf("lateness p99 %.1f ms, longest stall %.1f ms, %.1f ms of it not waiting for a CPU\n",
              percentile(probe.lateness, 0.99), probe.longest(), probe.ownStallMs);
  return 0;
}

double driverRound(const std::string& core, const std::string& profile, std::uint16_t origin,
                   const std::string& driver) {
  const std::string home = std::filesystem::temp_directory_path() /
                           ("tessik-bench-" + std::to_string(::getpid()) + "-driver");
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  shipGeoData(home + "/.config/velmora");
  const std::uint16_t port = freePort();
  std::ifstream in(profile);
  std::stringstream text;
  text << in.rdbuf();
  const std::string copy = home + "/profile.yaml";
  std::ofstream(copy) << "mixed-port: " << port << "\n" << text.str();
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", QString::fromStdString(home));
  p.setProcessEnvironment(env);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  const auto t0 = Clock::now();
  FirstByteWatch watch(port, origin);
  p.start("/usr/bin/python3", {QString::fromStdString(driver), QString::fromStdString(core),
                               QString::fromStdString(copy)});
  double result = 0;
  if (watch.wait(120000)) result = ms(watch.at - t0);
  p.terminate();
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished(5000);
  }
  std::filesystem::remove_all(home);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::string(argv[1]) == "attach") return attach(argv[2], argv[3]);
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s CORE PROFILE ORIGIN_PORT ROUNDS DRIVER_SCRIPT REPLY_OUT|-\n"
                 "       %s attach CORE PROFILE\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string core = argv[1], profile = argv[2], driver = argv[5], reply = argv[6];
  const auto origin = static_cast<std::uint16_t>(std::stoi(argv[3]));
  const int rounds = std::stoi(argv[4]);
  std::vector<double> appFirst, connected, setup, driverFirst, lateness, stalls;
  double growth = 0, ownStall = 0;
  // The app and the driver take turns (bench/lib/take_turns.h); the reply is kept by the app's
  // first round.
  tessik::bench::takeTurns(
      rounds, {[&] {
                 const bool first = appFirst.empty();
                 const auto a = appRound(core, profile, origin, first && reply != "-" ? reply : "");
                 if (first) growth = a.rssGrowthKib;
                 appFirst.push_back(a.firstByteMs);
                 connected.push_back(a.connectedMs);
                 setup.push_back(a.setupMs);
                 lateness.insert(lateness.end(), a.lateness.begin(), a.lateness.end());
                 stalls.push_back(a.lateness.empty()
                                      ? 0
                                      : *std::max_element(a.lateness.begin(), a.lateness.end()));
                 ownStall = std::max(ownStall, a.ownStallMs);
               },
               [&] { driverFirst.push_back(driverRound(core, profile, origin, driver)); }});
  const double appMedian = percentile(appFirst, 0.5), driverMedian = percentile(driverFirst, 0.5);
  std::printf(
      "cold start to first byte, median of %d: app %.0f ms (core connected %.0f ms, "
      "setup done %.0f ms), driver %.0f ms, ratio %.2fx, less the 300 ms connect floor "
      "%.2fx\n",
      rounds, appMedian, percentile(connected, 0.5), percentile(setup, 0.5), driverMedian,
      driverMedian > 0 ? appMedian / driverMedian : 0.0,
      driverMedian > 0 ? (appMedian - 300) / driverMedian : 0.0);
  std::printf(
      "event loop while starting: lateness p99 %.1f ms, longest stall %.1f ms (max of "
      "rounds), %.1f ms of it not waiting for a CPU\n",
      percentile(lateness, 0.99), *std::max_element(stalls.begin(), stalls.end()), ownStall);
  // The judged figure: each round's app time less the floor over the driver's time in the same
  // round (the two turns seconds apart, so a load that drifts over minutes cancels out).
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(appFirst.size(), driverFirst.size()); ++i) {
    if (appFirst[i] > 0 && driverFirst[i] > 0)
      ratios.push_back((appFirst[i] - 300) / driverFirst[i]);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("per-round ratio less the floor: median %.2f, range %.2f-%.2f of %zu rounds\n",
                percentile(ratios, 0.5), ratios.front(), ratios.back(), ratios.size());
  }
  if (reply != "-") std::printf("app rss growth for the getProxies reply: %.0f KiB\n", growth);
  return 0;
}
