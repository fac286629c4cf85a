#pragma once
// The REALITY client: a browser-like TLS 1.3 handshake whose session ID carries a token
// sealed under a key shared with the server (X25519 with the server's static key, then
// HKDF-SHA256). A REALITY server answers with a certificate whose signature field is an
// HMAC of its key under that shared key; any other answer is a real website's, and the client
// then behaves like a browser that visited it (one HTTP/2 GET) and fails the dial.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/tls/certificate.h"
#include "component/tls/fingerprint.h"
#include "component/tls/mimic.h"
#include "context/context.h"

namespace tessik::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's static X25519 key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// Dials REALITY over `conn` (which this call owns from now on: it is closed on failure, and
// after a failed authentication the browser-like fallback closes it when it is done).
Task<Result<std::unique_ptr<MimicTlsConn>>> GetRealityConn(context::ContextPtr ctx,
                                                           std::unique_ptr<net::Conn> conn,
                                                           std::string serverName,
                                                           RealityConfig config,
                                                           HelloIdentity identity);

// As GetRealityConn, with the roots that a non-REALITY certificate is checked against (none:
// the operating system's), for tests that play the real website.
Task<Result<std::unique_ptr<MimicTlsConn>>> GetRealityConnWithRoots(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> conn, std::string serverName,
    RealityConfig config, HelloIdentity identity, std::shared_ptr<const CertPool> roots);

// The session ID's plaintext: Unix time in bytes 0-7 (then 1, 8, 2 over bytes 0-2), the short
// ID in bytes 8-15.
std::array<uint8_t, 16> RealitySessionIdPlaintext(uint64_t unixSeconds,
                                                  const std::array<uint8_t, 8>& shortId);
// authKey = HKDF-SHA256(secret, salt = random[0:20], info "REALITY", 32 bytes).
std::vector<uint8_t> RealityAuthKey(std::span<const uint8_t> sharedSecret,
                                    std::span<const uint8_t> helloRandom);

// "REALITY authentication failed"
const Error& ErrRealityAuthenticationFailed();

}  // namespace tessik::tls
