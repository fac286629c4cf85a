#pragma once
// Test helpers for the Shadowsocks client against shadowsocks-libev and its plug-in servers on
// loopback: starting a libev program on a free port, dialling a peer that is about to listen,
// and echoing a pattern through a stream.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

// `n` bytes of a pseudo-random pattern from `seed`.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed);

// A shadowsocks-libev program on a free loopback port, stopped by its PID when the value goes.
struct LibevPeer {
  std::unique_ptr<PeerProcess> process;
  uint16_t port = 0;
};

// Starts `program` with `args`, in which "PORT" stands for the free port chosen for it, and
// waits for its "listening at 127.0.0.1:" line; its log is `<dir>/<name>.log`.
Result<LibevPeer> StartLibev(const std::string& program, std::vector<std::string> args,
                             const TempDir& dir, const std::string& name);

// A TCP connection to 127.0.0.1:port. The libev peers print their "listening" line a moment
// before they listen: a refused connection is tried again, for at most five seconds.
Task<Result<std::unique_ptr<net::Conn>>> DialTcp(uint16_t port);

// Writes `data` and reads the same number of bytes back at the same time.
Task<Result<std::vector<uint8_t>>> EchoThrough(net::Conn& conn, std::span<const uint8_t> data);

}  // namespace tessik::testing
