#pragma once
// Debian's ngtcp2 examples (gtlsserver, gtlsclient) as black-box QUIC and HTTP/3 peers: a
// fixture that skips its tests when they are missing and writes the test leaf's key and
// certificate for them, and a wait for a server's UDP port.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

class PeerProcess;

// Waits (at most 2 seconds) until something has bound UDP `port` on 127.0.0.1.
bool WaitUdpBound(uint16_t port);

class Ngtcp2PeerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Writes `blob` as "blob" into a directory and starts gtlsserver on 127.0.0.1:`port`
  // serving it (`extra` options before the address), waiting until it has bound the port.
  Result<std::unique_ptr<PeerProcess>> StartGtlsserver(std::span<const uint8_t> blob, uint16_t port,
                                                       std::vector<std::string> extra = {});
  TempDir dir_;
  std::string keyFile_, certFile_;
};

}  // namespace tessik::testing
