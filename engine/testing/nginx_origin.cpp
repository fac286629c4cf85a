#include "testing/nginx_origin.h"

#include <sstream>

namespace tessik::testing {

Result<std::unique_ptr<NginxOrigin>> NginxOrigin::Start() {
  auto origin = std::unique_ptr<NginxOrigin>(new NginxOrigin());
  auto peer = NginxPeer::Start(
      origin->dir_, {"[::1]"},
      {.logFormat = "$connection $connection_requests $remote_addr $request_method $request_uri",
       .server = "    keepalive_requests 1000;\n"
                 "    location = /status/204 { return 204; }\n"
                 "    location = /status/301 { return 301 /; }\n"
                 // A download that is still running while a test looks at it: the client
                 // side cannot pace it, since the whole file fits the sockets' buffers.
                 "    location = /paced.bin { limit_rate 512k; }\n"});
  if (!peer) return Fail(peer.error());
  origin->peer_ = std::move(*peer);
  origin->port = origin->peer_->port;
  return origin;
}

std::vector<std::vector<std::string>> NginxOrigin::Requests() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(peer_->AccessLog());
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace tessik::testing
