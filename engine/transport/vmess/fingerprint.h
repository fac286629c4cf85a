#pragma once
// Where the TLS stages of this package (the TLS stream and WebSocket over TLS) leave the
// standard client for the engine's own TLS client: a client fingerprint imitates a browser's
// hello, and ECH without a fingerprint needs the engine too, since the standard client cannot
// seal an inner hello.
// Internal to transport/vmess.

#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/tls/fingerprint.h"
#include "component/tls/settings.h"
#include "context/context.h"

namespace tessik::ech {
struct Config;
}

namespace tessik::vmess::detail {

// The hello identity named by `name` ("" the engine-wide setting, "none" none).
std::optional<tls::HelloIdentity> FindFingerprint(std::string_view name);

// The engine's TLS client handshake over `conn` under `ctx`, from a copy of `settings` with
// the ECH list of `ech` (when set) installed: with `identity` the hello imitates it, without
// it is the engine's plain hello. `httpOnly` forces the hello's ALPN to "http/1.1", as
// WebSocket needs. The stream is consumed: on failure it has been closed.
Task<Result<std::unique_ptr<net::Conn>>> EngineHandshake(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> conn, const tls::TlsSettings& settings,
    const ech::Config* ech, const std::optional<tls::HelloIdentity>& identity, bool httpOnly);

}  // namespace tessik::vmess::detail
