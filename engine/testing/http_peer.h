#pragma once
// The HTTP/1.1 test peer (common/httpclient/testdata/http_peer.py under python3) on a free
// loopback port; see the script for its routes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

class HttpPeer {
 public:
  // `extra`: script options ("--cert", path, "--key", path, "--idle-timeout", seconds).
  static Result<std::unique_ptr<HttpPeer>> Start(const TempDir& dir,
                                                 std::vector<std::string> extra = {});
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const;

  std::unique_ptr<PeerProcess> process;
  uint16_t port = 0;
};

}  // namespace tessik::testing
