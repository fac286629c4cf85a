// A bare TCP forwarder whose download direction (target to client) follows a chosen receive
// pattern, to see, outside the engine, how the way a relay reads changes what the sending end
// pays and how fast the bytes go:
//
//   recv_pattern [options] LISTEN_PORT TARGET_PORT      (both on 127.0.0.1)
//     --down splice|read     splice through a 64 KiB pipe, or recv/send through memory
//     --chunk N              bytes asked for per read (default 65536)
//     --lowat N              SO_RCVLOWAT on the target's socket once 1 MiB has come (0: none;
//                            set from the start it holds back short exchanges for good)
//     --rcvbuf N             SO_RCVBUF on the target's socket (0: the system's autotuning)
//     --clamp N              TCP_WINDOW_CLAMP on the target's socket (0: none)
//     --drain                after a wake-up read until EAGAIN before waiting again
//
// One thread per direction, blocking sockets except with --drain; the upload direction always
// splices. Prints "ready" once it listens; on SIGTERM, the bytes and reads of the downloads that
// ended, and exits.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  bool splice = true;
  size_t chunk = 65536;
  int lowat = 0;
  int rcvbuf = 0;
  int clamp = 0;
  bool drain = false;
};
Options g_opt;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, -1);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void SpliceUp(int from, int to) {
  int p[2];
  if (::pipe(p) != 0) return;
  for (;;) {
    ssize_t in = ::splice(from, nullptr, p[1], nullptr, 65536, SPLICE_F_MOVE);
    if (in <= 0) break;
    while (in > 0) {
      ssize_t out = ::splice(p[0], nullptr, to, nullptr, static_cast<size_t>(in), SPLICE_F_MOVE);
      if (out <= 0) goto done;
      in -= out;
    }
  }
done:
  ::shutdown(to, SHUT_WR);
  ::close(p[0]);
  ::close(p[1]);
}

std::atomic<long> g_reads{0}, g_bytes{0};

// Target to client.
void Down(int from, int to) {
  long reads = 0, bytes = 0;
  if (g_opt.drain) ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) | O_NONBLOCK);
  bool low = false;
  auto note = [&](ssize_t in) {
    ++reads;
    bytes += in;
    if (!low && g_opt.lowat > 0 && bytes >= (1 << 20)) {
      low = true;
      ::setsockopt(from, SOL_SOCKET, SO_RCVLOWAT, &g_opt.lowat, sizeof(int));
    }
  };
  auto wait = [&] {
    pollfd pf{from, POLLIN, 0};
    ::poll(&pf, 1, -1);
  };
  if (g_opt.splice) {
    int p[2];
    if (::pipe(p) != 0) return;
    for (;;) {
      ssize_t in = ::splice(from, nullptr, p[1], nullptr, g_opt.chunk,
                            SPLICE_F_MOVE | (g_opt.drain ? SPLICE_F_NONBLOCK : 0));
      if (in < 0 && errno == EAGAIN) {
        wait();
        continue;
      }
      if (in <= 0) break;
      note(in);
      while (in > 0) {
        ssize_t out =
            ::splice(p[0], nullptr, to, nullptr, static_cast<size_t>(in), SPLICE_F_MOVE);
        if (out <= 0) goto out;
        in -= out;
      }
    }
  out:
    ::close(p[0]);
    ::close(p[1]);
  } else {
    std::vector<char> buf(g_opt.chunk);
    for (;;) {
      ssize_t in = ::recv(from, buf.data(), buf.size(), 0);
      if (in < 0 && errno == EAGAIN) {
        wait();
        continue;
      }
      if (in <= 0) break;
      note(in);
      if (!SendAll(to, buf.data(), static_cast<size_t>(in))) break;
    }
  }
  ::shutdown(to, SHUT_WR);
  g_reads += reads;
  g_bytes += bytes;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (g_opt.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g_opt.rcvbuf, sizeof(int));
  if (g_opt.clamp > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &g_opt.clamp, sizeof(int));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Serve(int client, int target_port) {
  int target = Connect(target_port);
  if (target < 0) {
    ::close(client);
    return;
  }
  std::thread up(SpliceUp, client, target);
  Down(target, client);
  up.join();
  ::close(target);
  ::close(client);
}

void OnTerm(int) {
  char line[128];
  int n = std::snprintf(line, sizeof line, "down-bytes=%ld down-reads=%ld\n", g_bytes.load(),
                        g_reads.load());
  (void)!::write(1, line, static_cast<size_t>(n));
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atol(argv[++i]) : 0L; };
    if (a == "--down") {
      g_opt.splice = i + 1 < argc && std::string(argv[++i]) == "splice";
    } else if (a == "--chunk") {
      g_opt.chunk = static_cast<size_t>(next());
    } else if (a == "--lowat") {
      g_opt.lowat = static_cast<int>(next());
    } else if (a == "--rcvbuf") {
      g_opt.rcvbuf = static_cast<int>(next());
    } else if (a == "--clamp") {
      g_opt.clamp = static_cast<int>(next());
    } else if (a == "--drain") {
      g_opt.drain = true;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) {
    std::fprintf(stderr, "usage: recv_pattern [options] LISTEN_PORT TARGET_PORT\n");
    return 2;
  }
  ::signal(SIGTERM, OnTerm);
  ::signal(SIGPIPE, SIG_IGN);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(pos[0].c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int target_port = std::atoi(pos[1].c_str());
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(Serve, c, target_port).detach();
  }
}
