#pragma once
// The server side of the multiplexing protocol for tests, built from the engine's framing:
// it reads the session request, serves each stream's request by connecting to its destination
// on loopback (streams) or relaying its addressed datagrams (UDP), and records what it saw.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/mux/mux.h"

namespace tessik::testing {

struct MuxServer {
  std::atomic<int> sessions{0};
  std::atomic<int> streams{0};
  std::mutex mu;  // guards the records below
  std::vector<mux::SessionRequest> requests;
  std::vector<std::string> destinations;  // "udp " in front for datagram streams
};

// Serves one underlying connection until it ends. Runs on the calling worker.
Task<void> ServeMux(std::shared_ptr<MuxServer> server, std::unique_ptr<net::Conn> conn);

}  // namespace tessik::testing
