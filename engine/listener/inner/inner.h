#pragma once
// Inner connections: streams the core itself opens into the tunnel, as if a local application
// had connected (its own HTTP requests, fallbacks of protocol servers). Thread-safe.

#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "constant/adapters.h"

namespace tessik::listener::inner {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// Makes `tunnel` the one inner connections enter, and installs HandleTcp as the inner handler
// of the core's HTTP requests (none uninstalls it).
void New(TunnelPtr tunnel);

// A stream to `address` ("host:port") through `tunnel`: what the caller writes reaches the
// destination through the tunnel's usual pipeline (the rules, or `proxy` when it is not
// empty) and the caller reads its answers. Fails with "tunnel uninitialized" without a tunnel
// and with the address's parse error; later failures show as the stream being closed.
Result<std::unique_ptr<net::Conn>> HandleTcp(const TunnelPtr& tunnel, std::string_view address,
                                             std::string_view proxy);

}  // namespace tessik::listener::inner
