#pragma once
// Encrypted Client Hello settings: where a client gets the ECH config list of a server
// name, and the ECH keys of a server from PEM text or a watched file. The handshake itself
// (encrypting and decrypting the inner hello) belongs to the TLS engine
// (component/tls/engine).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "component/ca/path_policy.h"
#include "component/tls/settings.h"
#include "context/context.h"

namespace tessik::tls {
struct MimicTlsSettings;
}

namespace tessik::ech {

struct Config {
  // Supplies the ECH config list for a server name: a fixed list, or a DNS HTTPS lookup
  // bounded by the context.
  std::function<Task<Result<std::vector<uint8_t>>>(context::ContextPtr ctx, std::string serverName)>
      GetEncryptedClientHelloConfigList;
};

// Puts the config list for the settings' server name into the settings and raises set
// versions below TLS 1.3 to TLS 1.3. Does nothing without a config.
// The settings belong to one connection; the caller keeps them alive until this completes.
Task<Status> ClientHandle(context::ContextPtr ctx, const Config* config,
                          tls::TlsSettings& settings);

// The same for the fingerprinting client's settings; the engine then seals its hello.
Task<Status> ClientHandleMimic(context::ContextPtr ctx, const Config* config,
                               tls::MimicTlsSettings& settings);

// Installs the server's ECH key callback from an "ECH KEYS" PEM block or the file holding
// one; a file is watched and reloaded. Empty text does nothing.
Status LoadECHKey(std::string_view keyText, tls::TlsSettings& settings,
                  const ca::PathPolicy& paths);

// The key records of an "ECH KEYS" block's contents.
Result<std::vector<tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data);

// The key records of a text that is exactly one "ECH KEYS" block (text before it is skipped).
Result<std::vector<tls::EncryptedClientHelloKey>> ParseECHKeysPEM(std::string_view text);

}  // namespace tessik::ech
