#pragma once
// Verification of a peer's certificate chain outside an OpenSSL SSL object: the browser-like
// client, certificate pinning and the camouflaged handshake's ordinary fallback check use it.
// Safe to call from any thread.

#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/tls/certificate.h"

namespace tessik::tls {

struct ChainCheck {
  // Trusted roots; none: the operating system's roots.
  const CertPool* roots = nullptr;
  // The name or address the leaf must carry; empty: not checked.
  std::string_view serverName;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // A trusted intermediate is an anchor of its own, as users who add one expect.
  bool partialChain = true;
};

// Verifies `leaf` with `intermediates` (as sent, in any order) for a TLS server and gives the
// verified chain, leaf first and anchor last. Errors read "x509: <reason>".
Result<std::vector<Certificate>> VerifyChain(const Certificate& leaf,
                                             std::span<const Certificate> intermediates,
                                             const ChainCheck& check);

// The operating system's roots, loaded once.
const CertPool& SystemRoots();

}  // namespace tessik::tls
