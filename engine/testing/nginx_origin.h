#pragma once
// nginx as the origin web server of the outbound adapters' tests, on 127.0.0.1 and [::1] with
// one free port, started and stopped by PID. Besides the files of its root it answers
// "/status/204" with 204, "/status/301" with a redirect to "/", and logs every request as
// "<connection> <request number on it> <client address> <method> <uri>".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

class NginxOrigin {
 public:
  // Fails when nginx is missing or does not come up.
  static Result<std::unique_ptr<NginxOrigin>> Start();

  // Writes a file under the root.
  std::string Write(const std::string& name, const std::string& contents) const {
    return dir_.Write("root/" + name, contents);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The access log lines so far, each split at blanks.
  std::vector<std::vector<std::string>> Requests() const;

  uint16_t port = 0;

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace tessik::testing
