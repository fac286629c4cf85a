#pragma once
// One step of an outbound handshake (TLS, a WebSocket upgrade, a proxy's request) bounded by
// the dial's context.

#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::net {

// Runs `step` on `conn` under `ctx`: the step's own result when it ends first. When the context
// ends first, `conn` is closed, which ends whatever read or write the step waits in at any
// layer below it (a per-operation cancellation does not reach a read the TLS layer makes on
// its socket), and the step fails with the context's error wrapped as "<name> timed out" (its
// deadline passed) or "<name>" (it was cancelled), so the error says which step the dial
// time-out caught. `conn` must outlive the call.
Task<Status> BoundedStep(context::ContextPtr ctx, Conn& conn, std::string name, Task<Status> step);

}  // namespace tessik::net
