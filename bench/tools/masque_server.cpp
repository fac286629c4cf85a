// Our CONNECT-IP test server as a program, for bench/masque.sh:
//   masque_server DEVICE
// makes the TUN device DEVICE (in the caller's namespace; the caller gives it its address and
// brings it up), serves CONNECT-IP on 127.0.0.1 over HTTP/3 and HTTP/2 with a fresh
// certificate, and prints "quic PORT tcp PORT key PUBLIC-KEY" (the key as a node's
// "public-key" holds it). Runs until it is killed.

#include "testing/masque_server.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/runtime.h"

using namespace tessik;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: masque_server DEVICE\n");
    return 2;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", argv[1]);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "masque_server: cannot make %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  auto executor = Workers::Default().Next();
  testing::MasqueServerOptions options;
  options.tunFd = fd;
  auto server = BlockOn(executor, [&]() -> Task<Result<std::unique_ptr<testing::MasqueServer>>> {
    co_return testing::MasqueServer::Start(executor, options);
  }());
  if (!server) {
    std::fprintf(stderr, "masque_server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("quic %u tcp %u key %s\n", (*server)->QuicPort(), (*server)->TcpPort(),
              (*server)->PublicKey().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
