#pragma once
// nginx (nginx-light) serving the files of a directory on a free loopback port, with its
// usual entity tags and conditional answers (If-None-Match gives 304 for an unchanged file).
// Started in the foreground by the test and stopped by its PID.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

// Configuration beyond the plain file server.
struct NginxExtra {
  // The access log's format (nginx variables); empty: nginx's combined format.
  std::string logFormat;
  // Directives inside the server block (locations, keep-alive limits).
  std::string server;
};

class NginxPeer {
 public:
  // Serves `dir`/htdocs (created); its logs and state stay inside `dir`. Listens on
  // 127.0.0.1 and on each further loopback address given, all on one port.
  static Result<std::unique_ptr<NginxPeer>> Start(const TempDir& dir,
                                                  const std::vector<std::string>& alsoOn = {},
                                                  const NginxExtra& extra = {});
  std::string Url(const std::string& path) const;
  // Writes a file to be served (replacing it by rename, so nginx never sends half of it).
  void Serve(const std::string& name, const std::string& contents) const;
  // The request lines nginx logged so far.
  std::string AccessLog() const;

  std::string htdocs;
  std::string accessLog;
  std::unique_ptr<PeerProcess> process;
  uint16_t port = 0;
};

}  // namespace tessik::testing
