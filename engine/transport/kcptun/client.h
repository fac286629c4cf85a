#pragma once
// The KCP tunnel's client: a pool of `Conn` KCP sessions to one server, each carrying a stream
// multiplexer, one multiplexed stream per outgoing connection, sessions replaced when they die
// or (with "autoexpire") expire, replaced ones closed later by a scavenger.
//
// The sessions live on the worker of the first `OpenStream` (their home); the streams handed
// out may be used from any worker, each operation running on the home worker.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"
#include "transport/kcptun/config.h"
#include "transport/smux/smux.h"

namespace tessik::kcptun {

struct DialResult {
  std::unique_ptr<net::PacketConn> conn;
  net::Addr server;
};
using DialFunc = std::function<Task<Result<DialResult>>(context::ContextPtr)>;

// "kcptun: client closed": OpenStream after Close.
const Error& ErrClientClosed();

// The multiplexer settings of a session: keep-alive time-out 30 s, or three intervals from an
// interval of 30 s on.
smux::Config MuxConfigOf(const Config& config);

// A `Conn` that leaves no usable slot (negative, or a multiple of 65536) is refused.
Status CheckConn(int conn);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // `now` is for tests; by default the steady clock.
  static std::shared_ptr<Client> New(Config config, Now now = {});
  ~Client();

  Task<Result<std::unique_ptr<net::Conn>>> OpenStream(context::ContextPtr ctx, DialFunc dial);
  // Ends the client: the scavenger stops, later OpenStream calls fail. Open streams go on.
  void Close();

  const Config& Settings() const { return config_; }
  // Sessions made so far (tests).
  size_t SessionsMade() const { return made_; }
  // The slot the next OpenStream picks (tests).
  uint16_t NextSlot() const;

  struct State;

 private:
  Client(Config config, Now now);
  Task<Result<std::unique_ptr<net::Conn>>> OpenOnHome(context::ContextPtr ctx, DialFunc dial);

  Config config_;
  std::shared_ptr<BlockCrypt> block_;
  Now now_;
  std::shared_ptr<State> state_;
  size_t made_ = 0;
};

}  // namespace tessik::kcptun
