#pragma once
// The TLS client that imitates browsers' client hellos, as transports use it: settings
// converted from the engine's `TlsSettings` (`UConfig`), connections with a hello identity
// (`UClient`) or without (`Client`), the two edits of a built hello that transports need, and
// the connection state of either kind of TLS connection.
//
// The engine behind it (component/tls/engine) is ours; this header keeps its heavy parts out.

#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/engine/conn.h"
#include "component/tls/fingerprint.h"
#include "component/tls/settings.h"

namespace tessik::tls {

// The fingerprinting client's settings: `TlsSettings` field by field, plus the engine's own
// session cache (tickets for the presets that resume).
struct MimicTlsSettings : TlsSettings {
  std::shared_ptr<engine::ClientSessionCache> ClientSessionCache;
  // Signature schemes accepted from the server beyond those the hello offers.
  std::vector<uint16_t> ExtraSignatureSchemes;
};

using MimicTlsConn = engine::ClientConn;

// A new record with the settings' fields; the ECH config list is not carried over (callers
// apply ECH with ClientHandleMimic afterwards).
std::shared_ptr<MimicTlsSettings> UConfig(const TlsSettings& settings);
// The pair in the fingerprinting client's form (the engine shares the neutral form).
KeyPairPtr UCertificate(KeyPairPtr pair);

// A fingerprinting connection over `conn`; nothing is sent until the handshake.
Result<std::unique_ptr<MimicTlsConn>> UClient(std::unique_ptr<net::Conn> conn,
                                              std::shared_ptr<const MimicTlsSettings> settings,
                                              const HelloIdentity& identity);
// A connection of the engine that imitates no browser (its plain hello).
Result<std::unique_ptr<MimicTlsConn>> Client(std::unique_ptr<net::Conn> conn,
                                             std::shared_ptr<const MimicTlsSettings> settings);

// Builds the hello with its first ALPN extension listing only "http/1.1" (or such an
// extension appended), then builds it again.
Status BuildWebsocketHandshakeState(MimicTlsConn& conn);
// Builds the hello without group 0x11EC in supported_groups and key_share, then again.
Status BuildRemovedX25519MLKEM768HandshakeState(MimicTlsConn& conn);

// The state of a TLS connection of either kind, or an empty state for any other connection.
ConnectionState GetTLSConnectionState(net::Conn* conn);

}  // namespace tessik::tls
