// Plays the app against a program that dials back like tessikCore ("PROGRAM PORT"): listens on
// 127.0.0.1, starts it, and measures getIsInit round trips over the channel, one at a time
// (median and p99) and pipelined (1,000 in flight), then getProxies answers (the median of 9,
// and the time nlohmann-json takes to dump the answer's document). With a profile,
// the program first gets a temporary home with the profile as "config.yaml" (initKorvex,
// setupConfig), so that getProxies lists its proxies. With DELAYS, it then starts that many
// asyncTestDelay of DIRECT against a sink on 127.0.0.1 that accepts and never answers, and
// measures getIsInit round trips again while they wait (the same number of rounds).
//
//   channel_bench PROGRAM [ROUNDS [PROFILE [DELAYS]]]
//
// Prints "median_us=.. p99_us=.. pipelined_ms=.. proxies_ms=.. proxies_bytes=.. dump_ms=..",
// with DELAYS followed by "waiting_median_us=.. waiting_p99_us=.. sink_accepted=..
// delays_answered=.." (tests answered before the end: none, when all waited throughout).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A benchmark must end even when the program under test stalls: every wait on it is bounded.
constexpr int kWaitMs = 30000;

void WaitReadable(int fd, const char* what) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) {
    errno = ETIMEDOUT;
    Die(what);
  }
}

// Answer ids of the delay tests start with this, so that a test ending early is counted, not
// taken for a getIsInit answer.
constexpr std::string_view kDelayId = R"({"id":"d)";

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Die("write");
    done += static_cast<size_t>(n);
  }
}

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next answer without its line feed, pushed messages and delay test answers skipped;
  // exits on the end of the stream or when nothing comes for kWaitMs.
  std::string Next() {
    for (;;) {
      std::string line = NextLine();
      if (line.starts_with(kDelayId)) {
        ++delaysAnswered_;
        continue;
      }
      if (!line.starts_with(R"({"id":"",)")) return line;
    }
  }
  int DelaysAnswered() const { return delaysAnswered_; }

 private:
  std::string NextLine() {
    for (;;) {
      const size_t end = buffer_.find('\n', begin_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(begin_, end - begin_);
        begin_ = end + 1;
        return line;
      }
      buffer_.erase(0, begin_);
      begin_ = 0;
      char chunk[1 << 16];
      WaitReadable(fd_, "read");
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) Die("read");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::string buffer_;
  size_t begin_ = 0;
  int delaysAnswered_ = 0;
};

// Where the delay tests dial: accepts on 127.0.0.1 and never answers, so that each test waits
// for its own time-out. Accepted sockets stay open until the sink goes, as a stalled server
// would keep them.
class Sink {
 public:
  Sink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("sink bind");
    if (::listen(listener_, SOMAXCONN) != 0) Die("sink listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Run() {
    // The short poll lets the destructor end the loop without another wake-up path.
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      held_.push_back(fd);
      accepted_.fetch_add(1);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // only the sink's thread touches it until the join
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<double> RoundTrips(int fd, Lines& lines, const std::string& action, int rounds) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    WriteAll(fd, action);
    (void)lines.Next();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

// Starts COUNT delay tests against the sink, then waits until the sink has them all or no more
// come for a second (the core may run only some at once and queue the rest), within kWaitMs,
// so that the measurement starts with the tests dialled and waiting, not while they dial.
void StartDelays(int fd, const Sink& sink, int count) {
  const std::string port = std::to_string(sink.Port());
  for (int i = 0; i < count; ++i) {
    // Each test has its own URL: the core runs one test per distinct argument. The time-out
    // outlasts the measurement, so that none ends while getIsInit is timed.
    WriteAll(fd, R"({"id":"d)" + std::to_string(i) +
                     R"(","method":"asyncTestDelay","data":"{\"proxy-name\":\"DIRECT\",)"
                     R"(\"timeout\":120000,\"test-url\":\"http://127.0.0.1:)" +
                     port + "/wait?" + std::to_string(i) +
                     R"(\"}"})"
                     "\n");
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  int seen = -1;
  auto lastChange = Clock::now();
  while (sink.Accepted() < count && Clock::now() < deadline &&
         Clock::now() - lastChange < std::chrono::seconds(1)) {
    if (sink.Accepted() != seen) {
      seen = sink.Accepted();
      lastChange = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: channel_bench PROGRAM [ROUNDS [PROFILE [DELAYS]]]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  ::signal(SIGPIPE, SIG_IGN);
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(server, 1) != 0) Die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(server);
    ::execl(argv[1], argv[1], port.c_str(), static_cast<char*>(nullptr));
    Die("exec");
  }
  WaitReadable(server, "accept");
  const int fd = ::accept(server, nullptr, nullptr);
  if (fd < 0) Die("accept");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Lines lines(fd);
  const std::string action = R"({"id":"a","method":"getIsInit","data":""})"
                             "\n";

  std::string home;
  if (argc > 3) {
    char dir[] = "/tmp/channel-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) Die("mkdtemp");
    home = dir;
    std::filesystem::copy_file(argv[3], home + "/config.yaml");
    WriteAll(fd, R"({"id":"i","method":"initKorvex","data":"{\"home-dir\":\")" + home +
                     R"(\",\"version\":1}"})"
                     "\n");
    (void)lines.Next();
    WriteAll(fd, R"({"id":"s","method":"setupConfig","data":"{}"})"
                 "\n");
    (void)lines.Next();
  }

  const std::vector<double> micros = RoundTrips(fd, lines, action, rounds);

  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += action;
  const auto pipelinedStart = Clock::now();
  WriteAll(fd, batch);
  for (int i = 0; i < 1000; ++i) (void)lines.Next();
  const double pipelined =
      std::chrono::duration<double, std::milli>(Clock::now() - pipelinedStart).count();

  // getProxies: the median of a few answers, and the reference of writing that document with
  // nlohmann-json (the time a tree dump takes), measured on the answer itself.
  std::vector<double> proxiesRuns;
  std::vector<double> dumpRuns;
  size_t proxiesBytes = 0;
  for (int i = 0; i < 9; ++i) {
    const auto proxiesStart = Clock::now();
    WriteAll(fd, R"({"id":"p","method":"getProxies","data":""})"
                 "\n");
    const std::string answer = lines.Next();
    proxiesRuns.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - proxiesStart).count());
    proxiesBytes = answer.size();
    auto document = nlohmann::json::parse(answer, nullptr, false);
    if (document.is_object() && document.contains("data")) {
      const auto& data = document["data"];
      const auto dumpStart = Clock::now();
      const std::string text = data.dump();
      dumpRuns.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - dumpStart).count());
      if (text.empty()) Die("dump");
    }
  }
  std::sort(proxiesRuns.begin(), proxiesRuns.end());
  std::sort(dumpRuns.begin(), dumpRuns.end());
  const double proxies = proxiesRuns[proxiesRuns.size() / 2];
  const double dump = dumpRuns.empty() ? 0 : dumpRuns[dumpRuns.size() / 2];

  std::printf(
      "median_us=%.1f p99_us=%.1f pipelined_ms=%.2f proxies_ms=%.2f proxies_bytes=%zu "
      "dump_ms=%.2f",
      micros[micros.size() / 2], micros[micros.size() * 99 / 100], pipelined, proxies, proxiesBytes,
      dump);

  // The sink outlives the program, so that it ends with its tests still waiting, as when the
  // app goes away mid-test.
  std::unique_ptr<Sink> sink;
  const int delays = argc > 4 ? std::atoi(argv[4]) : 0;
  if (delays > 0) {
    sink = std::make_unique<Sink>();
    StartDelays(fd, *sink, delays);
    const std::vector<double> waiting = RoundTrips(fd, lines, action, rounds);
    std::printf(" waiting_median_us=%.1f waiting_p99_us=%.1f sink_accepted=%d delays_answered=%d",
                waiting[waiting.size() / 2], waiting[waiting.size() * 99 / 100], sink->Accepted(),
                lines.DelaysAnswered());
  }
  std::printf("\n");
  std::fflush(stdout);
  ::close(fd);
  // The program ends when its channel closes; one that does not is killed after kWaitMs.
  int status = 0;
  const auto exitDeadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= exitDeadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sink.reset();
  if (!home.empty()) std::filesystem::remove_all(home);
  return 0;
}
