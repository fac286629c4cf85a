#include "testing/ngtcp2_peers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "loopback_port.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"

namespace tessik::testing {

bool WaitUdpBound(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (!loopback_port::Bindable(SOCK_DGRAM, port)) return true;
    ::usleep(10'000);
  }
  return false;
}

void Ngtcp2PeerTest::SetUp() {
  if (!FindProgram("gtlsserver") || !FindProgram("gtlsclient")) {
    GTEST_SKIP() << "ngtcp2-server / ngtcp2-client not installed";
  }
  keyFile_ = dir_.Write("key.pem", TestQuicCerts().leaf.key);
  certFile_ = dir_.Write("cert.pem", TestQuicCerts().leaf.cert);
}

Result<std::unique_ptr<PeerProcess>> Ngtcp2PeerTest::StartGtlsserver(
    std::span<const uint8_t> blob, uint16_t port, std::vector<std::string> extra) {
  std::string docs = dir_.path() + "/docs";
  ::mkdir(docs.c_str(), 0755);
  {
    std::ofstream f(docs + "/blob", std::ios::binary);
    f.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  }
  std::vector<std::string> argv = {*FindProgram("gtlsserver"), "-q", "-d", docs};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), keyFile_, certFile_});
  auto server = PeerProcess::Start(argv, dir_.path() + "/gtlsserver.log");
  if (!server) return server;
  if (!WaitUdpBound(port)) return Fail("gtlsserver did not bind its port");
  return server;
}

}  // namespace tessik::testing
