#pragma once
// The AnyTLS session pool: lends one stream at a time from idle sessions (the most recently
// created of the calling worker's first, then the most recently created of any), makes a
// session when none is idle, takes a session back when its stream
// closes and closes sessions that stay idle past the time-out, keeping the newest
// `minIdleSession` of them. Thread-safe: dials from any worker share the pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"
#include "transport/anytls/session.h"

namespace tessik::anytls::session {

// Yields an authenticated TLS connection to the server.
using DialOutFunc = std::function<Task<Result<std::unique_ptr<net::Conn>>>(context::ContextPtr)>;
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

// 5 seconds or less (zero included) means 30 seconds.
std::chrono::steady_clock::duration EffectiveIdleDuration(std::chrono::steady_clock::duration d);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the idle clean-up every `checkInterval`. `now` is the clock of the idle times.
  static std::shared_ptr<Client> New(DialOutFunc dialOut, std::shared_ptr<PaddingSlot> padding,
                                     std::chrono::steady_clock::duration checkInterval,
                                     std::chrono::steady_clock::duration idleTimeout,
                                     int minIdleSession, NowFunc now = {});
  ~Client();

  // A stream in an idle or a new session. "failed to create session: %w" when the dial
  // fails, "failed to create stream: %w" when the session refuses (it is then closed).
  Task<Result<std::unique_ptr<Stream>>> CreateStream(context::ContextPtr ctx);
  // Closes every session; later streams are refused with the closed-pipe error.
  Status Close();

  // One round of the idle clean-up (the periodic task runs it; the tests call it).
  void IdleCleanup();

  size_t IdleCount() const;
  size_t SessionCount() const;
  std::chrono::steady_clock::duration IdleTimeout() const { return idleTimeout_; }
  std::chrono::steady_clock::duration CheckInterval() const { return checkInterval_; }

 private:
  Client() = default;
  Task<Result<std::shared_ptr<Session>>> createSession(context::ContextPtr ctx);

  std::atomic<bool> die_{false};
  DialOutFunc dialOut_;
  std::atomic<uint64_t> sessionCounter_{0};
  mutable std::mutex idleSessionLock_;
  std::map<uint64_t, std::shared_ptr<Session>> idleSession_;  // key: ~seq, newest first
  mutable std::mutex sessionsLock_;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<PaddingSlot> padding_;
  std::chrono::steady_clock::duration checkInterval_{};
  std::chrono::steady_clock::duration idleTimeout_{};
  int minIdleSession_ = 0;
  NowFunc now_;
};

}  // namespace tessik::anytls::session
