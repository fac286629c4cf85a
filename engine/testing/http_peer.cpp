#include "testing/http_peer.h"

namespace tessik::testing {

Result<std::unique_ptr<HttpPeer>> HttpPeer::Start(const TempDir& dir,
                                                  std::vector<std::string> extra) {
  auto python = FindProgram("python3");
  if (!python) return Fail("python3 is not installed");
  std::vector<std::string> argv = {*python,
                                   TESSIK_ENGINE_DIR "/common/httpclient/testdata/http_peer.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  static int counter = 0;
  auto process =
      PeerProcess::Start(argv, dir.path() + "/http-peer-" + std::to_string(++counter) + ".log");
  if (!process) return Fail(process.error());
  auto port = (*process)->WaitForPortLine("PORT ");
  if (!port) return Fail(port.error());
  auto peer = std::make_unique<HttpPeer>();
  peer->process = std::move(*process);
  peer->port = *port;
  return peer;
}

std::string HttpPeer::Url(const std::string& path, const std::string& host,
                          const std::string& scheme) const {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

}  // namespace tessik::testing
