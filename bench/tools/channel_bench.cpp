// Plays the app against a program that dials back like tessikCore ("PROGRAM PORT"): listens on
// 127.0.0.1, starts it, and measures getIsInit round trips over the channel, one at a time
// (median and p99) and pipelined (1,000 in flight), then getProxies answers (the median of 9,
// and the time nlohmann-json takes to dump the answer's document). With a profile,
// the program first gets a temporary home with the profile as "config.yaml" (initKorvex,
// setupConfig), so that getProxies lists its proxies.
//
//   channel_bench PROGRAM [ROUNDS [PROFILE]]
//
// Prints "median_us=.. p99_us=.. pipelined_ms=.. proxies_ms=.. proxies_bytes=.. dump_ms=..".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next answer without its line feed, pushed messages skipped; exits on the end of the
  // stream.
  std::string Next() {
    for (;;) {
      std::string line = NextLine();
      if (!line.starts_with(R"({"id":"",)")) return line;
    }
  }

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
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) Die("read");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::string buffer_;
  size_t begin_ = 0;
};

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Die("write");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: channel_bench PROGRAM [ROUNDS]\n");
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

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    WriteAll(fd, action);
    (void)lines.Next();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());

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
      "dump_ms=%.2f\n",
      micros[micros.size() / 2], micros[micros.size() * 99 / 100], pipelined, proxies, proxiesBytes,
      dump);
  ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!home.empty()) std::filesystem::remove_all(home);
  return 0;
}
