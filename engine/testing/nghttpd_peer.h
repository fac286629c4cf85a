#pragma once
// `nghttpd` (the HTTP/2 server of nghttp2) as a test peer on a free loopback port, serving
// a document root with "small.txt" ("hello over h2") and "big.bin" (8 MiB, more than one
// stream's flow-control window, so a response left unread stays open).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

inline constexpr char kSmallBody[] = "hello over h2";
inline constexpr size_t kBigBodySize = 8 << 20;

class NghttpdPeer {
 public:
  // Cleartext HTTP/2 (prior knowledge) without `tls`, else TLS with `pair`. `extra` options
  // go before the port (e.g. "--echo-upload").
  static Result<std::unique_ptr<NghttpdPeer>> Start(const TempDir& dir, const PemPair* tls,
                                                    std::vector<std::string> extra = {});
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;

  std::unique_ptr<PeerProcess> process;
  uint16_t port = 0;
  bool tls = false;
};

}  // namespace tessik::testing
