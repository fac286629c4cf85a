#pragma once
// The client side of encrypted client hello (ECH, configuration version 0xfe0d): the built
// hello becomes the inner hello, sealed with HPKE into an outer hello that names only the
// config's public name.

#include <span>

#include "common/error.h"
#include "component/tls/engine/hello.h"

namespace tessik::tls::engine {

// Turns the built (inner) hello in `hello` into an outer hello carrying it, using the first
// config of `configList` whose KEM and symmetric suite the engine supports.
Status SealClientHelloInner(ClientHelloState& hello, std::span<const uint8_t> configList,
                            const HelloContext& context);

}  // namespace tessik::tls::engine
