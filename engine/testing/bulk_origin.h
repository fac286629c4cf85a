#pragma once
// The origin of the protocol servers' end-to-end tests: nginx serving the ten-megabyte body as
// "/big.bin" on loopback, fetched by curl through a client's SOCKS5 port.

#include <memory>
#include <string>

#include "common/error.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "testing/web_peers.h"

namespace tessik::testing {

class BulkOrigin {
 public:
  // Fails when curl or nginx is missing or nginx does not come up.
  static Result<std::unique_ptr<BulkOrigin>> Start();
  // curl --socks5-hostname through 127.0.0.1:socksPort; the body it got into `body`.
  // `name` names the output file, for fetches at once.
  Ran Fetch(uint16_t socksPort, std::string* body, const std::string& name = "out") const;

 private:
  TempDir dir_;
  std::string curl_;
  std::unique_ptr<NginxTlsOrigin> nginx_;
};

}  // namespace tessik::testing
