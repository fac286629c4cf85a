#pragma once
// Brutal rate control of a multiplexed session. With it on, the client's session first opens a
// stream to BrutalExchangeHost:MarkerPort (its stream request as for any stream, flags 0) and
// writes its receive rate in bytes per second (8 bytes, big-endian). The server answers with
// the stream response: success followed by its own receive rate (8 bytes, big-endian), or the
// error with its reason; then the stream ends. Each end sends at the lower of its own send rate
// and the other end's receive rate (a zero rate limits nothing) with the congestion control
// "brutal" on the TCP socket beneath the session. That is a kernel module: where the kernel
// lacks it the session runs with the socket's own congestion control.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::mux {

class Session;

inline constexpr std::string_view BrutalExchangeHost = "_BrutalBwExchange";

struct BrutalOptions {
  bool enabled = false;
  uint64_t send = 0;     // bytes per second
  uint64_t receive = 0;  // bytes per second
  // Told, after an exchange, the rate this end sends at and whether the socket took it; may be
  // empty.
  std::function<void(uint64_t rate, const Status& applied)> onRate;
};

// The lower of the two rates, where 0 limits nothing (0 when neither limits).
uint64_t BrutalRate(uint64_t ownSend, uint64_t peerReceive);
// Whether this system's kernel offers the congestion control "brutal".
bool BrutalAvailable();
// Sets "brutal" at `rate` on the TCP socket beneath `layer`. Fails with "brutal congestion
// control is not available on this system", "no TCP socket beneath the session" or the
// system's error.
Status ApplyBrutal(net::Layer* layer, uint64_t rate);

// An onRate that logs "<prefix> brutal at N bytes/s set" (info), or "... not set: <why>": a warning
// where the kernel has the module, else at debug level, since the adapter or listener warned once
// already.
std::function<void(uint64_t, const Status&)> BrutalRateLogger(std::string prefix);

// The client's exchange on `session`; gives the server's receive rate. "remote error: <reason>"
// when the server refuses it.
Task<Result<uint64_t>> ExchangeBrutal(Session& session, uint64_t receive);
// The server's side, on a stream whose request named BrutalExchangeHost: reads the client's
// receive rate, answers with `options` (refused when they are off) and gives the client's rate.
Task<Result<uint64_t>> AnswerBrutal(net::Conn& stream, const BrutalOptions& options);

}  // namespace tessik::mux
