#pragma once
// The origin web server of the outbound adapters' tests: nginx (NginxPeer) on 127.0.0.1 and
// [::1] with one free port. Besides its files it answers "/status/204" with 204 and
// "/status/301" with a redirect to "/", and logs every request as "<connection> <request number
// on it> <client address> <method> <uri>".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/nginx_peer.h"

namespace tessik::testing {

class NginxOrigin {
 public:
  // Fails when nginx is missing or does not come up.
  static Result<std::unique_ptr<NginxOrigin>> Start();

  // Writes a file to be served.
  void Write(const std::string& name, const std::string& contents) const {
    peer_->Serve(name, contents);
  }
  std::string Url(const std::string& path) const { return peer_->Url(path); }
  // The access log lines so far, each split at blanks.
  std::vector<std::vector<std::string>> Requests() const;

  uint16_t port = 0;

 private:
  TempDir dir_;
  std::unique_ptr<NginxPeer> peer_;
};

}  // namespace tessik::testing
