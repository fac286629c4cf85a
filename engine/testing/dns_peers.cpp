#include "testing/dns_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/run_bounded.h"
#include "testing/wait.h"

namespace tessik::testing {

namespace {

int BoundSocket(int type, uint16_t port, uint16_t* chosen) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (chosen) *chosen = ntohs(addr.sin_port);
  return fd;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

uint16_t FreeDnsPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t port = 0;
    int udp = BoundSocket(SOCK_DGRAM, 0, &port);
    if (udp < 0) continue;
    int tcp = BoundSocket(SOCK_STREAM, port, nullptr);
    ::close(udp);
    if (tcp >= 0) {
      ::close(tcp);
      return port;
    }
  }
  return 0;
}

bool DigAnswers(uint16_t port, const std::string& name, const std::string& address) {
  const std::string dig = ProgramPath("dig");
  if (dig.empty()) return false;
  return WaitUntil(
      [&] {
        Ran d = RunBounded({dig, "@127.0.0.1", "-p", std::to_string(port), "+short", "+tries=1",
                            "+time=1", name, "A"},
                           "", std::chrono::seconds(5));
        return d.out == address + "\n";
      },
      std::chrono::seconds(20));
}

bool WaitTcpListening(uint16_t port, int limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<DnsmasqPeer> DnsmasqPeer::Start(const std::vector<std::string>& extra,
                                                std::string& why) {
  std::string program = ProgramPath("dnsmasq");
  if (program.empty()) {
    why = "dnsmasq is not installed";
    return nullptr;
  }
  std::unique_ptr<DnsmasqPeer> peer(new DnsmasqPeer());
  peer->port_ = FreeDnsPort();
  std::vector<std::string> argv = {program,
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--keep-in-foreground",
                                   "--bind-interfaces",
                                   "--listen-address=127.0.0.1",
                                   "--port=" + std::to_string(peer->port_),
                                   "--log-queries",
                                   "--log-facility=" + peer->dir_.path() + "/dnsmasq.log",
                                   "--pid-file=",
                                   "--cache-size=0"};
  // As root dnsmasq would switch to an unprivileged user that cannot write the log here.
  if (::geteuid() == 0) argv.push_back("--user=root");
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto process = PeerProcess::Start(argv, peer->dir_.path() + "/dnsmasq.out");
  if (!process) {
    why = "dnsmasq did not start: " + process.error().Text();
    return nullptr;
  }
  peer->process_ = std::move(*process);
  if (!WaitTcpListening(peer->port_)) {
    why = "dnsmasq did not start: " + peer->Log();
    return nullptr;
  }
  return peer;
}

std::string DnsmasqPeer::Addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string DnsmasqPeer::Log() const {
  return ReadFile(dir_.path() + "/dnsmasq.log");
}

int DnsmasqPeer::QueryCount(std::string_view type, std::string_view name) const {
  std::string needle = "query[" + std::string(type) + "] " + std::string(name) + " from";
  std::string log = Log();
  int count = 0;
  for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

std::unique_ptr<StunnelPeer> StunnelPeer::Start(uint16_t backendPort, std::string& why) {
  std::string program = ProgramPath("stunnel4");
  if (program.empty()) program = ProgramPath("stunnel");
  if (program.empty()) {
    why = "stunnel4 is not installed";
    return nullptr;
  }
  std::unique_ptr<StunnelPeer> peer(new StunnelPeer());
  peer->cert_ = MakeCert(CertSpec{.commonName = "dns.test", .dnsNames = {"dns.test"}});
  std::string certPath = peer->dir_.Write("cert.pem", peer->cert_.cert);
  std::string keyPath = peer->dir_.Write("key.pem", peer->cert_.key);
  peer->port_ = FreeDnsPort();
  std::ostringstream conf;
  conf << "foreground = yes\n"
       << "pid =\n"
       << "output = " << peer->dir_.path() << "/stunnel.log\n"
       << "[dot]\n"
       << "accept = 127.0.0.1:" << peer->port_ << "\n"
       << "connect = 127.0.0.1:" << backendPort << "\n"
       << "cert = " << certPath << "\n"
       << "key = " << keyPath << "\n";
  peer->config_ = peer->dir_.Write("stunnel.conf", conf.str());
  peer->program_ = program;
  if (!peer->Launch()) {
    why = "stunnel did not start: " + ReadFile(peer->dir_.path() + "/stunnel.log");
    return nullptr;
  }
  return peer;
}

bool StunnelPeer::Launch() {
  auto process = PeerProcess::Start({program_, config_}, dir_.path() + "/stunnel.out");
  if (!process) return false;
  process_ = std::move(*process);
  return WaitTcpListening(port_);
}

bool StunnelPeer::Restart() {
  process_.reset();  // stops it by its PID
  return Launch();
}

}  // namespace tessik::testing
