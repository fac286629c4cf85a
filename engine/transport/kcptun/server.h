#pragma once
// The KCP tunnel's server: KCP sessions accepted on a UDP socket, each carrying a stream
// multiplexer (behind the compression stream unless "nocomp"), every stream handed to a handler
// in a task of its own. Runs on the worker that calls Serve.

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/kcptun/config.h"

namespace tessik::kcptun {

class Server {
 public:
  using Handler = std::function<Task<void>(std::unique_ptr<net::Conn>)>;
  explicit Server(Config config);
  // Serves on `pc` (the caller keeps it) until reading it fails; returns that error.
  Task<Status> Serve(net::PacketConn& pc, Handler handler);

 private:
  Config config_;
  std::shared_ptr<BlockCrypt> block_;
};

}  // namespace tessik::kcptun
