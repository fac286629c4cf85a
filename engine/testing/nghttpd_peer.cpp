#include "testing/nghttpd_peer.h"

#include <filesystem>
#include <fstream>

namespace tessik::testing {

Result<std::unique_ptr<NghttpdPeer>> NghttpdPeer::Start(const TempDir& dir, const PemPair* tls,
                                                        std::vector<std::string> extra) {
  auto program = FindProgram("nghttpd");
  if (!program) return Fail("nghttpd is not installed (nghttp2-server)");
  std::string htdocs = dir.path() + "/htdocs";
  std::filesystem::create_directories(htdocs);
  dir.Write("htdocs/small.txt", kSmallBody);
  {
    std::ofstream big(htdocs + "/big.bin", std::ios::binary);
    std::string block(1 << 16, 'b');
    for (size_t i = 0; i < kBigBodySize / block.size(); ++i) big << block;
  }
  auto peer = std::make_unique<NghttpdPeer>();
  peer->tls = tls != nullptr;
  // nghttpd cannot report a port it was given as 0; take a free one and check it accepts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer->port = FreeLoopbackPort();
    std::vector<std::string> argv = {*program, "-a", "127.0.0.1", "-d", htdocs};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (tls == nullptr) argv.push_back("--no-tls");
    argv.push_back(std::to_string(peer->port));
    if (tls != nullptr) {
      argv.push_back(dir.Write("nghttpd-key.pem", tls->key));
      argv.push_back(dir.Write("nghttpd-cert.pem", tls->cert));
    }
    auto process = PeerProcess::Start(argv, dir.path() + "/nghttpd.log");
    if (!process) return Fail(process.error());
    if ((*process)->WaitAccepting(peer->port)) {
      peer->process = std::move(*process);
      return peer;
    }
  }
  return Fail("nghttpd did not start");
}

std::string NghttpdPeer::Url(const std::string& path, const std::string& host) const {
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
}

}  // namespace tessik::testing
