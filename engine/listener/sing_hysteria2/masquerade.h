#pragma once
// What a Hysteria 2 server shows to whoever does not authenticate: a static file site, a
// reverse proxy to another web site (reached through the tunnel, so it follows the rules), or
// nothing at all (404).

#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/httpserver/server.h"
#include "constant/listener.h"

namespace tessik::listener::sing_hysteria2 {

// The handler of a "masquerade" URL: "file:///dir" serves the directory (which must pass the
// engine's safe-path check), "http(s)://host/base" forwards to that site with the client's own
// Host and answers 502 with an empty body when it cannot be reached. Empty gives no handler.
// Fails with "parse masquerade URL: <cause>" or "unknown masquerade URL scheme: <scheme>".
Result<httpserver::Handler> NewMasquerade(std::string_view url,
                                          std::shared_ptr<constant::Tunnel> tunnel);

}  // namespace tessik::listener::sing_hysteria2
