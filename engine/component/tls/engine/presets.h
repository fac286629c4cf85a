#pragma once
// The preset hellos of the browsers the engine imitates, the randomized hello and the plain
// hello of connections that imitate nobody.
//
// "Chrome 133" and "Firefox 120" were written from hellos captured from Debian's chromium 156
// and firefox-esr 153 (testdata/*.pcapng; the versions differ from the names, which are the
// names users configure); the other presets follow what is publicly known of those browsers'
// hellos. Presets are instantiated per connection: GREASE values, the browser's extension
// permutation and the GREASE ECH payload are drawn anew each time.

#include <memory>
#include <span>

#include "common/error.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/hello.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {

// The spec of an identity, with GREASE values and permutation drawn from the context's
// random source. Fails for an identity without a preset.
Result<ClientHelloSpec> PresetSpec(const HelloIdentity& identity, const HelloContext& context);
// The hello of connections that imitate no browser, from the settings.
ClientHelloSpec PlainSpec(const TlsSettings& settings);
// The randomized spec of a seed and weights; the same seed gives the same spec.
ClientHelloSpec RandomizedSpec(std::span<const uint8_t, 32> seed, const RandomizedWeights& weights);
// Every (client, version) pair with a preset, randomized excluded.
std::vector<std::pair<std::string, std::string>> PresetIdentities();

// A spec as QUIC carries it (RFC 9001): TLS 1.3 alone (its suites, versions, key share and PSK
// modes added when a randomized spec lacks them), without what only TLS records or TLS 1.2
// give a meaning to (point formats, renegotiation, extended master secret, session tickets,
// record size limit, padding: QUIC pads its packets), without a legacy session ID, ALPN set
// to `alpn` and application settings kept only for protocols in it. The browser's order of
// what is left stays; the caller adds the transport parameters and any PSK or early data.
void AdaptSpecForQuic(ClientHelloSpec& spec, const std::vector<std::string>& alpn);

// The hello context of settings: server name, ALPN list, versions and random source.
HelloContext HelloContextFor(const TlsSettings& settings);

// Fills `hello` from the identity's spec when it has none yet, encodes it, and binds a cached
// session's ticket when the spec asks for one.
Status BuildHello(const TlsSettings& settings, const HelloIdentity& identity,
                  const HelloContext& context, const std::shared_ptr<ClientSessionCache>& cache,
                  ClientHelloState& hello);

}  // namespace tessik::tls::engine
