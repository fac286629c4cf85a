#pragma once
// The REST controller: the core's optional HTTP and WebSocket interface for dashboards and
// scripts, beside the action channel. `ReCreateServer` (re)starts it on up to four listeners at
// once (TCP, TLS with HTTP/2, a Unix socket and the named-pipe socket), each serving the same
// route table. It reads and changes the engine state that the actions do, through the same
// operations.
//
// Thread-safe: ReCreateServer and SetUIPath may be called from any thread; each listener kind
// has its own slot, replaced under that slot's lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpserver/server.h"
#include "common/runtime.h"

namespace tessik::core::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Closes the four listener kinds and starts those whose address is set, each in a task of its
// own; returns at once. Failures are logged.
void ReCreateServer(Config cfg);
// Closes every listener kind and waits until they are closed (tests and shutdown).
void CloseAll();
// The directory served under "/ui/"; empty serves none.
void SetUIPath(std::string path);
std::string UIPath();

// The request handler of one listener.
httpserver::Handler router(bool isDebug, std::string secret, std::string dohPath, Cors cors);

// True when the texts have the same length and bytes; the byte comparison takes the same time
// whatever the content.
bool safeEqual(std::string_view a, std::string_view b);

// The header of one unmasked WebSocket frame (final fragment) carrying `length` bytes.
std::string wsFrameHeader(uint8_t opcode, uint64_t length);

// Percent-decoding of one path segment ("+" stays "+"); the raw text when it does not decode.
std::string getEscapeParam(std::string_view raw);

// Whether an origin is allowed by the list ("*" entries, one wildcard per entry, any case).
bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace tessik::core::route
