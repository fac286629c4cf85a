// UDP packet-rate bench peer, both ends in one program:
//
//   udp_flood serve HOST:PORT[,HOST:PORT...] [-w SOCKETS]
//   udp_flood send [-t SECONDS] [-l BYTES] [-P FLOWS] [-b PPS] [-R] [-T THREADS] [-S]
//                  RELAY,SERVER [RELAY,SERVER...]
//
// "serve" binds every address given (SOCKETS SO_REUSEPORT sockets each, one receiving thread
// apiece), counts the datagrams of every flow it sees and, when a flow asks for it, floods
// datagrams back to where the request came from (a relay's NAT). It prints "ready" once all
// sockets are bound and runs until SIGTERM or SIGINT.
//
// "send" runs FLOWS flows through every RELAY towards its SERVER (RELAY may equal SERVER: then
// no relay is in between), each flow a connected socket of its own. Up (the default) the flows
// send BYTES-sized datagrams for SECONDS with sendmmsg, as fast as they can or at PPS per flow;
// down (-R) each flow sends a start datagram through the relay and the server floods it back,
// the client receiving with recvmmsg. Every datagram carries the run, its flow and a sequence
// number; at the end the client asks each SERVER directly for its counts, so that loss is
// what was sent minus what arrived, whichever end sent. Each flow's sending end runs THREADS
// threads (default 1) on the flow's one socket, and its receiving client as many: on loopback
// the sender pays for the receiver's softirq too, so one thread sends about what one relay
// thread carries, and one thread per flow would measure the sender. With -S (up only) each
// RELAY is a SOCKS5 proxy's TCP address: every flow asks it for a UDP association and sends
// its datagrams, each behind a SOCKS5 UDP header naming SERVER, to the address it answers.
//
// The last line "send" prints is the result, as key=value pairs:
//   pps=<delivered per second> loss=<percent> sent_pps=<sent per second> sent=N delivered=N
//   cpu=<this process's CPU over the run, percent of one CPU> busiest=<busiest thread, percent>
// Ends with status 1 when a server does not answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x75666c64;
enum Type : uint8_t { kData = 1, kStart = 2, kQuery = 3, kReply = 4 };
constexpr size_t kBatch = 64;
constexpr size_t kMaxDatagram = 65536;  // receive room
constexpr size_t kMaxPayload = 65507;   // the most an IPv4 UDP datagram carries
constexpr int kBufferBytes = 4 << 20;

struct Header {
  uint32_t magic;
  uint8_t type;
  uint8_t pad[3];
  uint32_t flow;
  uint32_t pad2;
  uint64_t run;
  uint64_t seq;
};
struct StartBody {  // after the header of a start datagram
  uint64_t nanos;
  uint64_t pps;
  uint32_t bytes;
  uint32_t threads;
};
struct FlowCount {  // one entry of a reply
  uint32_t flow;
  uint32_t flooded;  // 1 once the server's flood of this flow has ended
  uint64_t received;
  uint64_t sent;
};

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "udp_flood: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

std::optional<sockaddr_in> ParseAddr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return std::nullopt;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

void SetBuffers(int fd) {
  int size = kBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int BoundSocket(const sockaddr_in& addr, bool reuse) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  SetBuffers(fd);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  return fd;
}

// One of `threads` senders' part of a rate of `pps` (0: unpaced stays unpaced).
uint64_t Share(uint64_t pps, uint64_t threads) {
  return pps == 0 ? 0 : std::max<uint64_t>(1, pps / threads);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// kBatch datagrams of `bytes` each for sendmmsg or recvmmsg, with room for the peers'
// addresses when `named`.
struct Batch {
  std::vector<char> buffers;
  std::vector<iovec> iov{kBatch};
  std::vector<sockaddr_in> from;
  std::vector<mmsghdr> msgs{kBatch};
  Batch(size_t bytes, bool named) : buffers(kBatch * bytes), from(named ? kBatch : 0) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers.data() + i * bytes, bytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (named) msgs[i].msg_hdr.msg_name = &from[i];
    }
  }
  char* data(size_t i) { return static_cast<char*>(iov[i].iov_base); }
};

// Sends datagrams of `bytes` on a connected socket in sendmmsg batches, at `pps` (0:
// as fast as it goes) until `until`; the header of each is `head` with the next sequence number.
// Returns how many the kernel took.
// Each datagram starts with `prefix` (a relay's own header), the header after it.
uint64_t Flood(int fd, Header head, size_t bytes, uint64_t pps, Clock::time_point until,
               const std::atomic<bool>* stop, const std::vector<char>& prefix = {}) {
  const uint64_t first = head.seq;
  bytes = std::max(bytes, sizeof(Header));
  Batch batch(prefix.size() + bytes, false);
  for (size_t i = 0; i < kBatch && !prefix.empty(); ++i) {
    std::memcpy(batch.data(i), prefix.data(), prefix.size());
  }
  uint64_t seq = 0;
  const auto start = Clock::now();
  while (!(stop && stop->load(std::memory_order_relaxed))) {
    auto now = Clock::now();
    if (now >= until) break;
    size_t n = kBatch;
    if (pps) {
      // Paced: no more than the rate allows by now, sleeping until the next one is due.
      double elapsed = std::chrono::duration<double>(now - start).count();
      auto due = static_cast<uint64_t>(elapsed * static_cast<double>(pps)) + 1;
      if (due <= seq) {
        auto next = start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * (seq + 1) / pps));
        std::this_thread::sleep_until(std::min(next, until));
        continue;
      }
      n = std::min<uint64_t>(kBatch, due - seq);
    }
    for (size_t i = 0; i < n; ++i) {
      head.seq = first + seq + i;
      std::memcpy(batch.data(i) + prefix.size(), &head, sizeof head);
    }
    int sent = sendmmsg(fd, batch.msgs.data(), static_cast<unsigned>(n), 0);
    if (sent > 0) {
      seq += static_cast<uint64_t>(sent);
    } else if (errno != ECONNREFUSED && errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
      Die("sendmmsg");
    }
  }
  return seq;
}

// ---------------------------------------------------------------- serve

struct ServeCounts {
  std::mutex mu;
  // (run, flow) -> counts; one map per receiving thread, locked once per batch.
  std::map<std::pair<uint64_t, uint32_t>, FlowCount> flows;
};

struct Server {
  std::vector<std::unique_ptr<ServeCounts>> counts;
  std::mutex floodMu;
  std::map<std::pair<uint64_t, uint32_t>, FlowCount> floods;
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;

  void StartFlood(const sockaddr_in& local, const sockaddr_in& peer, const Header& h,
                  const StartBody& body) {
    auto key = std::make_pair(h.run, h.flow);
    {
      std::lock_guard lock(floodMu);
      if (!floods.emplace(key, FlowCount{h.flow, 0, 0, 0}).second) return;  // a repeated start
    }
    std::lock_guard lock(floodMu);
    flooders.emplace_back([this, local, peer, h, body, key] {
      // Its own socket on the served address, connected to the requester: replies leave from
      // the address the flow was sent to, and the kernel looks the peer up once.
      int fd = BoundSocket(local, true);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) Die("connect");
      const auto until = Clock::now() + std::chrono::nanoseconds(body.nanos);
      const uint32_t threads = std::clamp<uint32_t>(body.threads, 1, 64);
      std::vector<uint64_t> sent(threads);
      std::vector<std::thread> senders;
      for (uint32_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
          Header head = h;
          head.type = kData;
          head.seq = uint64_t{t} << 40;
          sent[t] = Flood(fd, head, body.bytes, Share(body.pps, threads), until, &stop);
        });
      }
      for (auto& s : senders) s.join();
      close(fd);
      std::lock_guard done(floodMu);
      floods[key].sent = std::accumulate(sent.begin(), sent.end(), uint64_t{0});
      floods[key].flooded = 1;
    });
  }

  void Reply(int fd, const sockaddr_in& peer, uint64_t run) {
    std::map<uint32_t, FlowCount> merged;
    for (auto& c : counts) {
      std::lock_guard lock(c->mu);
      for (auto it = c->flows.lower_bound({run, 0}); it != c->flows.end() && it->first.first == run;
           ++it) {
        auto& m = merged.try_emplace(it->second.flow, FlowCount{it->second.flow, 0, 0, 0}).first->second;
        m.received += it->second.received;
      }
    }
    {
      std::lock_guard lock(floodMu);
      for (auto it = floods.lower_bound({run, 0}); it != floods.end() && it->first.first == run;
           ++it) {
        auto& m = merged.try_emplace(it->second.flow, FlowCount{it->second.flow, 0, 0, 0}).first->second;
        m.sent = it->second.sent;
        m.flooded = it->second.flooded;
      }
    }
    std::vector<char> out(sizeof(Header));
    Header head{kMagic, kReply, {}, 0, 0, run, merged.size()};
    std::memcpy(out.data(), &head, sizeof head);
    for (auto& [_, m] : merged) {
      auto at = out.size();
      out.resize(at + sizeof m);
      std::memcpy(out.data() + at, &m, sizeof m);
    }
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }

  void Receive(int fd, sockaddr_in local, ServeCounts& mine) {
    Batch batch(kMaxDatagram, true);
    auto& msgs = batch.msgs;
    auto& iov = batch.iov;
    auto& from = batch.from;
    while (!stop.load(std::memory_order_relaxed)) {
      for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      std::unique_lock lock(mine.mu);
      FlowCount* last = nullptr;
      std::pair<uint64_t, uint32_t> lastKey{0, 0};
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len < sizeof(Header)) continue;
        Header h;
        std::memcpy(&h, iov[i].iov_base, sizeof h);
        if (h.magic != kMagic) continue;
        if (h.type == kData) {
          std::pair key{h.run, h.flow};
          if (!last || key != lastKey) {
            last = &mine.flows.try_emplace(key, FlowCount{h.flow, 0, 0, 0}).first->second;
            lastKey = key;
          }
          ++last->received;
        } else if (h.type == kStart && msgs[i].msg_len >= sizeof(Header) + sizeof(StartBody)) {
          StartBody body;
          std::memcpy(&body, static_cast<char*>(iov[i].iov_base) + sizeof h, sizeof body);
          lock.unlock();
          StartFlood(local, from[i], h, body);
          lock.lock();
          last = nullptr;
        } else if (h.type == kQuery) {
          lock.unlock();
          Reply(fd, from[i], h.run);
          lock.lock();
          last = nullptr;
        }
      }
    }
  }
};

int Serve(int argc, char** argv) {
  std::vector<sockaddr_in> addrs;
  size_t sockets = 1;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-w" && i + 1 < argc) {
      sockets = std::max(1ul, std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    size_t from = 0;
    while (from <= arg.size()) {
      auto comma = arg.find(',', from);
      auto part = arg.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      auto a = ParseAddr(part);
      if (!a) {
        std::fprintf(stderr, "udp_flood: bad address %s\n", part.c_str());
        return 2;
      }
      addrs.push_back(*a);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  if (addrs.empty()) {
    std::fprintf(stderr, "udp_flood serve: no address\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Server server;
  std::vector<std::pair<int, sockaddr_in>> fds;
  for (auto& a : addrs) {
    for (size_t s = 0; s < sockets; ++s) {
      // Reusable even alone: each flood's socket joins it on the same address.
      fds.emplace_back(BoundSocket(a, true), a);
      server.counts.push_back(std::make_unique<ServeCounts>());
    }
  }
  std::vector<std::thread> receivers;
  for (size_t i = 0; i < fds.size(); ++i) {
    receivers.emplace_back([&, i] { server.Receive(fds[i].first, fds[i].second, *server.counts[i]); });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop = true;
  for (auto& t : receivers) t.join();
  // Flooders are only started from receivers, which have all ended.
  for (auto& t : server.flooders) t.join();
  for (auto& [fd, _] : fds) close(fd);
  return 0;
}

// ---------------------------------------------------------------- send

struct Flow {
  uint32_t id;
  sockaddr_in relay;
  size_t server;  // index into the servers
  int fd = -1;
  int control = -1;          // a SOCKS5 association's TCP connection, held for the run
  std::vector<char> prefix;  // the SOCKS5 UDP header before each datagram
};

bool ExactIo(int fd, void* buf, size_t n, bool write) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Asks the SOCKS5 proxy at `proxy` for a UDP association (no authentication): returns the TCP
// connection that holds it and connects `udp` to the address the proxy relays from.
int Associate(const sockaddr_in& proxy, int udp) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) Die("connect");
  unsigned char hello[3] = {5, 1, 0}, choice[2];
  unsigned char ask[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, answer[10];
  if (!ExactIo(fd, hello, sizeof hello, true) || !ExactIo(fd, choice, sizeof choice, false) ||
      choice[0] != 5 || choice[1] != 0 || !ExactIo(fd, ask, sizeof ask, true) ||
      !ExactIo(fd, answer, 4, false) || answer[1] != 0 || answer[3] != 1 ||
      !ExactIo(fd, answer + 4, 6, false)) {
    std::fprintf(stderr, "udp_flood: the SOCKS5 proxy refused the association\n");
    std::exit(2);
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, answer + 4, 4);
  std::memcpy(&relay.sin_port, answer + 8, 2);
  if (relay.sin_addr.s_addr == INADDR_ANY) relay.sin_addr = proxy.sin_addr;
  if (connect(udp, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) Die("connect");
  return fd;
}

// Asks one server for its counts of `run`, directly; nullopt when it does not answer.
std::optional<std::vector<FlowCount>> Query(const sockaddr_in& server, uint64_t run) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) Die("connect");
  Header q{kMagic, kQuery, {}, 0, 0, run, 0};
  std::vector<char> buf(kMaxDatagram);
  std::optional<std::vector<FlowCount>> out;
  for (int attempt = 0; attempt < 50 && !out; ++attempt) {
    send(fd, &q, sizeof q, 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    Header h;
    if (n < static_cast<ssize_t>(sizeof h)) continue;
    std::memcpy(&h, buf.data(), sizeof h);
    if (h.magic != kMagic || h.type != kReply || h.run != run) continue;
    if (static_cast<size_t>(n) < sizeof h + h.seq * sizeof(FlowCount)) continue;
    std::vector<FlowCount> counts(h.seq);
    std::memcpy(counts.data(), buf.data() + sizeof h, counts.size() * sizeof(FlowCount));
    out = std::move(counts);
  }
  close(fd);
  return out;
}

// Down: asks for the flood until its first datagram arrives, then counts until the flood is
// over and the relay has nothing more in flight for a while.
// Returns how many of the flow's datagrams this thread took.
uint64_t ReceiveFlow(const Flow& f, uint64_t run, uint64_t nanos, uint64_t pps, uint32_t bytes,
                     uint32_t threads, bool asks, const std::atomic<bool>& floodsDone) {
  char start[sizeof(Header) + sizeof(StartBody)];
  Header head{kMagic, kStart, {}, f.id, 0, run, 0};
  StartBody body{nanos, pps, bytes, threads};
  uint64_t received = 0;
  std::memcpy(start, &head, sizeof head);
  std::memcpy(start + sizeof head, &body, sizeof body);
  Batch batch(kMaxDatagram, false);
  auto& msgs = batch.msgs;
  auto& iov = batch.iov;
  const auto giveUp = Clock::now() + std::chrono::nanoseconds(nanos) + std::chrono::seconds(5);
  bool started = !asks;
  int quiet = 0;  // polls in a row without a datagram once the floods are over
  while (Clock::now() < giveUp) {
    if (!started) send(f.fd, start, sizeof start, 0);
    pollfd p{f.fd, POLLIN, 0};
    if (poll(&p, 1, started ? 20 : 50) <= 0) {
      if (floodsDone.load() && ++quiet >= 5) break;
      continue;
    }
    quiet = 0;
    int n = recvmmsg(f.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      Header h;
      if (msgs[i].msg_len < sizeof h) continue;
      std::memcpy(&h, iov[i].iov_base, sizeof h);
      if (h.magic == kMagic && h.type == kData && h.run == run && h.flow == f.id) {
        ++received;
        started = true;
      }
    }
  }
  return received;
}

int Send(int argc, char** argv) {
  double seconds = 4;
  size_t bytes = 1200, flowsPer = 1, threads = 1;
  uint64_t pps = 0;
  bool down = false, socks = false;
  std::vector<std::pair<sockaddr_in, sockaddr_in>> pairs;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "udp_flood: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-t") seconds = std::strtod(value(), nullptr);
    else if (arg == "-l") bytes = std::strtoul(value(), nullptr, 10);
    else if (arg == "-P") flowsPer = std::strtoul(value(), nullptr, 10);
    else if (arg == "-b") pps = std::strtoull(value(), nullptr, 10);
    else if (arg == "-T") threads = std::strtoul(value(), nullptr, 10);
    else if (arg == "-R") down = true;
    else if (arg == "-S") socks = true;
    else {
      auto comma = arg.find(',');
      auto relay = ParseAddr(arg.substr(0, comma));
      auto server = comma == std::string::npos ? relay : ParseAddr(arg.substr(comma + 1));
      if (!relay || !server) {
        std::fprintf(stderr, "udp_flood: bad RELAY,SERVER %s\n", arg.c_str());
        return 2;
      }
      pairs.emplace_back(*relay, *server);
    }
  }
  // A server's counts of a run go back in one datagram.
  constexpr size_t kMaxFlows = 1024;
  if (pairs.empty() || flowsPer == 0 || pairs.size() * flowsPer > kMaxFlows || seconds <= 0 ||
      bytes < sizeof(Header) || bytes > kMaxPayload || (socks && down)) {
    std::fprintf(stderr,
                 "udp_flood send: needs RELAY,SERVER, 1 to %zu flows in all, -t > 0, -l in "
                 "[%zu, %zu], -S only up\n",
                 kMaxFlows, sizeof(Header), kMaxPayload);
    return 2;
  }
  const uint64_t run = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  std::vector<Flow> flows;
  for (size_t p = 0; p < pairs.size(); ++p) {
    for (size_t k = 0; k < flowsPer; ++k) {
      Flow f{static_cast<uint32_t>(flows.size()), pairs[p].first, p, -1, -1, {}};
      f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (f.fd < 0) Die("socket");
      SetBuffers(f.fd);
      if (socks) {
        f.control = Associate(f.relay, f.fd);
        const sockaddr_in& to = pairs[p].second;
        f.prefix = {0, 0, 0, 1};
        f.prefix.insert(f.prefix.end(), reinterpret_cast<const char*>(&to.sin_addr),
                        reinterpret_cast<const char*>(&to.sin_addr) + 4);
        f.prefix.insert(f.prefix.end(), reinterpret_cast<const char*>(&to.sin_port),
                        reinterpret_cast<const char*>(&to.sin_port) + 2);
      } else if (connect(f.fd, reinterpret_cast<const sockaddr*>(&f.relay), sizeof f.relay) !=
                 0) {
        Die("connect");
      }
      flows.push_back(f);
    }
  }
  threads = std::clamp<size_t>(threads, 1, 64);

  const auto nanos = static_cast<uint64_t>(seconds * 1e9);
  std::atomic<bool> floodsDone{false};
  // One entry per thread: flow i's threads are i * threads ... i * threads + threads - 1.
  std::vector<double> threadCpu(flows.size() * threads);
  std::vector<uint64_t> counted(flows.size() * threads);
  std::vector<std::thread> workers;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto began = Clock::now();
  const auto until = began + std::chrono::nanoseconds(nanos);
  for (size_t w = 0; w < counted.size(); ++w) {
    workers.emplace_back([&, w] {
      double cpu0 = ThreadCpuSeconds();
      Flow& f = flows[w / threads];
      if (down) {
        // The first thread of a flow asks for the flood, the others only take their share.
        counted[w] = ReceiveFlow(f, run, nanos, pps, static_cast<uint32_t>(bytes),
                                 static_cast<uint32_t>(threads), w % threads == 0, floodsDone);
      } else {
        Header head{kMagic, kData, {}, f.id, 0, run, uint64_t{w % threads} << 40};
        counted[w] = Flood(f.fd, head, bytes, Share(pps, threads), until, nullptr, f.prefix);
      }
      threadCpu[w] = ThreadCpuSeconds() - cpu0;
    });
  }
  if (!down) {
    for (auto& w : workers) w.join();
  }
  const double sendElapsed = std::chrono::duration<double>(Clock::now() - began).count();

  // The servers' counts; down, polled until every flood is over.
  std::vector<FlowCount> counts(flows.size());
  bool answered = true;
  const auto giveUp = Clock::now() + std::chrono::nanoseconds(nanos) + std::chrono::seconds(5);
  for (;;) {
    bool allDone = true;
    for (size_t s = 0; s < pairs.size() && answered; ++s) {
      auto got = Query(pairs[s].second, run);
      if (!got) {
        answered = false;
        break;
      }
      for (auto& c : *got) {
        if (c.flow < counts.size()) counts[c.flow] = c;
      }
    }
    if (!answered || !down) break;
    for (auto& f : flows) {
      if (!counts[f.id].flooded && flows[f.id].server < pairs.size()) allDone = false;
    }
    if (allDone || Clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  floodsDone = true;
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  // Up, what reaches a server may still be queued in a relay when the flows stop: asked again
  // until the count holds still.
  if (!down && answered) {
    for (int settle = 0; settle < 50; ++settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      uint64_t before = 0, after = 0;
      for (auto& c : counts) before += c.received;
      for (size_t s = 0; s < pairs.size(); ++s) {
        auto got = Query(pairs[s].second, run);
        if (!got) break;
        for (auto& c : *got) {
          if (c.flow < counts.size()) counts[c.flow] = c;
        }
      }
      for (auto& c : counts) after += c.received;
      if (after == before) break;
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  if (!answered) {
    std::fprintf(stderr, "udp_flood: a server did not answer\n");
    return 1;
  }
  uint64_t sent = 0, delivered = 0;
  for (auto& f : flows) {
    uint64_t mine = std::accumulate(counted.begin() + f.id * threads,
                                    counted.begin() + (f.id + 1) * threads, uint64_t{0});
    sent += down ? counts[f.id].sent : mine;
    delivered += down ? mine : counts[f.id].received;
    close(f.fd);
    if (f.control >= 0) close(f.control);
  }
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double wall = down ? seconds : std::min(sendElapsed, seconds);
  const double span = down ? elapsed : sendElapsed;  // the CPU figures' time
  const double busiest = *std::max_element(threadCpu.begin(), threadCpu.end());
  std::printf("pps=%.0f loss=%.3f sent_pps=%.0f sent=%llu delivered=%llu cpu=%.0f busiest=%.0f\n",
              delivered / wall, sent ? 100.0 * (sent - std::min(sent, delivered)) / sent : 100.0,
              sent / wall, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(delivered), 100 * (cpu(after) - cpu(before)) / span,
              100 * busiest / span);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve(argc - 2, argv + 2);
  if (mode == "send") return Send(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: %s serve HOST:PORT[,HOST:PORT...] [-w SOCKETS]\n"
               "       %s send [-t S] [-l BYTES] [-P FLOWS] [-b PPS] [-R] [-T THREADS] "
               "RELAY,SERVER...\n",
               argv[0], argv[0]);
  return 2;
}
