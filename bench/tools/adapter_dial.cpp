// Dial-to-first-byte of the outbound adapters and of raw handshakes done by hand, for
// bench/adapters.sh:
//
//   adapter_dial origin                       an echo server on 127.0.0.1; prints its port
//   adapter_dial dialer N PORT                the engine's dialer alone to 127.0.0.1:PORT
//   adapter_dial proxy N PORT JSON            an adapter parsed from the proxy map JSON
//   adapter_dial raw-socks5 N PORT PROXY [USER PASS]
//                                             a SOCKS5 CONNECT written by hand to PROXY
//   adapter_dial raw-http N PORT PROXY        an HTTP CONNECT written by hand to PROXY
//
// Each of N sequential connections dials, writes one byte and waits for the echo; the median
// and the 90th percentile in microseconds and this process's CPU time (user and system) per
// connection in microseconds are printed as "median p90 cpu". Connections are closed before
// the next one starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "log/log.h"

namespace {

using namespace tessik;
using Clock = std::chrono::steady_clock;

int Usage() {
  std::fprintf(stderr,
               "usage: adapter_dial origin | dialer N PORT | proxy N PORT JSON |\n"
               "       raw-socks5 N PORT PROXY [USER PASS] | raw-http N PORT PROXY\n");
  return 2;
}

// CPU time (user and system) this process has spent, in microseconds.
double CpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void Report(std::vector<double> micros, double cpuMicros) {
  if (micros.empty()) {
    std::printf("0 0 0\n");
    return;
  }
  const double perDial = cpuMicros / static_cast<double>(micros.size());
  std::sort(micros.begin(), micros.end());
  std::printf("%.1f %.1f %.1f\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10],
              perDial);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// One thread, one epoll set: a connection costs the origin an accept and an echo, never a
// thread start, whose scheduling delay on a busy machine would swamp what is measured.
int Origin() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
  ::listen(fd, 1024);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  epoll_event events[64];
  char b[4096];
  for (;;) {
    int n = ::epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int s = events[i].data.fd;
      if (s == fd) {
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t r = ::read(s, b, sizeof(b));
      if (r < 0 && errno == EAGAIN) continue;
      // Echoes of one-byte pings never fill the socket's buffer.
      if (r <= 0 || ::write(s, b, static_cast<size_t>(r)) != r) ::close(s);
    }
  }
}

// Writes one byte through `conn` and waits for it to come back.
Task<bool> PingPong(net::Conn& conn) {
  uint8_t b = 'x';
  if (!co_await conn.Write(std::span(&b, 1))) co_return false;
  auto n = co_await conn.Read(std::span(&b, 1));
  co_return n.has_value();
}

Task<std::vector<double>> EngineRuns(int n, uint16_t port, std::shared_ptr<adapter::Proxy> proxy) {
  std::vector<double> micros;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->DstIP = net::IpAddr::V4Loopback();
  metadata->DstPort = port;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    std::unique_ptr<net::Conn> conn;
    if (proxy) {
      auto c = co_await proxy->DialContext(context::Background(), metadata);
      if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
        co_return micros;
      }
      conn = std::move(*c);
    } else {
      auto c = co_await dialer::DialContext(context::Background(), "tcp", target);
      if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
        co_return micros;
      }
      conn = std::move(*c);
    }
    if (!co_await PingPong(*conn)) {
      std::fprintf(stderr, "no echo\n");
      co_return micros;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    (void)conn->Close();
  }
  co_return micros;
}

bool WriteAll(int fd, const std::string& s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

bool ReadN(int fd, char* out, size_t n) {
  size_t at = 0;
  while (at < n) {
    ssize_t r = ::read(fd, out + at, n - at);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

// One raw handshake and ping; false on any failure.
bool RawOnce(const std::string& kind, uint16_t port, uint16_t proxy, const std::string& user,
             const std::string& pass) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr = Loopback(proxy);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  char b[512];
  if (ok && kind == "raw-socks5") {
    const bool auth = !user.empty();
    ok = WriteAll(fd, std::string{5, 1, static_cast<char>(auth ? 2 : 0)}) && ReadN(fd, b, 2) &&
         b[1] == (auth ? 2 : 0);
    if (ok && auth) {
      std::string req{1, static_cast<char>(user.size())};
      req += user;
      req += static_cast<char>(pass.size());
      req += pass;
      ok = WriteAll(fd, req) && ReadN(fd, b, 2) && b[1] == 0;
    }
    std::string connect{5, 1, 0, 1, 127, 0, 0, 1};
    connect += static_cast<char>(port >> 8);
    connect += static_cast<char>(port & 0xff);
    ok = ok && WriteAll(fd, connect) && ReadN(fd, b, 10) && b[1] == 0;
  } else if (ok) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    ok = WriteAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head;
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::read(fd, b, 1);
      if (r <= 0)
        ok = false;
      else
        head.push_back(b[0]);
    }
    ok = ok && head.find(" 200") != std::string::npos;
  }
  ok = ok && WriteAll(fd, "x") && ReadN(fd, b, 1);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "origin") return Origin();
  if (argc < 4) return Usage();
  const int n = std::atoi(argv[2]);
  const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  log::SetLevel(log::LogLevel::ERROR);

  if (mode == "raw-socks5" || mode == "raw-http") {
    if (argc < 5) return Usage();
    const auto proxy = static_cast<uint16_t>(std::atoi(argv[4]));
    const std::string user = argc > 6 ? argv[5] : "";
    const std::string pass = argc > 6 ? argv[6] : "";
    std::vector<double> micros;
    const double cpuStart = CpuMicros();
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      if (!RawOnce(mode, port, proxy, user, pass)) {
        std::fprintf(stderr, "raw handshake failed\n");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Report(std::move(micros), CpuMicros() - cpuStart);
    return 0;
  }

  std::shared_ptr<adapter::Proxy> proxy;
  if (mode == "proxy") {
    if (argc < 5) return Usage();
    auto map = nlohmann::ordered_json::parse(argv[4], nullptr, false);
    auto parsed = adapter::ParseProxy(map);
    if (!parsed) {
      std::fprintf(stderr, "proxy: %s\n", parsed.error().Text().c_str());
      return 1;
    }
    proxy = std::move(*parsed);
  } else if (mode != "dialer") {
    return Usage();
  }
  // Start-up (workers, the first dial's lazily made state) is not a dial's cost: one warm-up
  // connection goes before the clock starts.
  (void)BlockOn(Workers::Default().Next(), EngineRuns(1, port, proxy));
  const double cpuStart = CpuMicros();
  auto micros = BlockOn(Workers::Default().Next(), EngineRuns(n, port, proxy));
  Report(std::move(micros), CpuMicros() - cpuStart);
  return 0;
}
