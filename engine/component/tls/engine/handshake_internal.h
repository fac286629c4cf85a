#pragma once
// Pieces shared by the client and server handshakes and the TLS 1.2 code; not for callers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/hello.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {

// Handshake message types.
namespace msg {
inline constexpr uint8_t ClientHello = 1;
inline constexpr uint8_t ServerHello = 2;
inline constexpr uint8_t NewSessionTicket = 4;
inline constexpr uint8_t EncryptedExtensions = 8;
inline constexpr uint8_t Certificate = 11;
inline constexpr uint8_t ServerKeyExchange = 12;
inline constexpr uint8_t CertificateRequest = 13;
inline constexpr uint8_t ServerHelloDone = 14;
inline constexpr uint8_t CertificateVerify = 15;
inline constexpr uint8_t ClientKeyExchange = 16;
inline constexpr uint8_t Finished = 20;
inline constexpr uint8_t CertificateStatus = 22;
inline constexpr uint8_t KeyUpdate = 24;
inline constexpr uint8_t CompressedCertificate = 25;
inline constexpr uint8_t MessageHash = 254;
}  // namespace msg

// TLS 1.2 state of a client handshake.
struct Handshake12 {
  std::vector<uint8_t> handshakeMessages;  // the transcript, kept whole (the PRF needs it)
  std::vector<uint8_t> clientRandom;
  std::vector<uint8_t> serverRandom;
  std::vector<uint8_t> masterSecret;
  bool extendedMasterSecret = false;
  bool ticketExpected = false;
  bool secureRenegotiation = false;
  std::vector<uint8_t> clientVerifyData;
  uint16_t curve = 0;
  std::vector<uint8_t> serverPublic;
  HashKind prfHash = HashKind::SHA256;
};

// An NSS key-log line ("LABEL <client random> <secret>", hex).
void KeyLog(const TlsSettings& settings, std::string_view label, std::span<const uint8_t> random,
            std::span<const uint8_t> secret);

// The content a TLS 1.3 CertificateVerify signs.
std::vector<uint8_t> SignedContent13(bool server, std::span<const uint8_t> transcriptHash);

// The session cache key of a connection: its server name.
std::string SessionCacheKey(const TlsSettings& settings);

// The TLS 1.2 PRF (RFC 5246, section 5).
std::vector<uint8_t> Prf12(HashKind hash, std::span<const uint8_t> secret, std::string_view label,
                           std::span<const uint8_t> seed, size_t length);
Result<std::vector<uint8_t>> ExportKeyingMaterial12(const Handshake12& state,
                                                    std::string_view label,
                                                    std::optional<std::span<const uint8_t>> context,
                                                    size_t length);

}  // namespace tessik::tls::engine
