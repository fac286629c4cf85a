#include "testing/ngtcp2_peers.h"

#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace tessik::testing
