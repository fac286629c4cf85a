#pragma once
// The UDP sessions of the primary Shadowsocks service: one per client address, ended once the
// client has sent nothing for 300 seconds. The packets of one session share one tunnel flow
// (their source names the session), a client heard again after the idle time starts a new one,
// and replies still on their way to an ended session fail instead of reaching the client.
// Thread-safe.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/net/addr.h"

namespace tessik::listener::shadowsocks {

class UdpSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kIdle{300};

  struct Session {
    // The packets' source as the tunnel sees it: the session's identity over the client's
    // address.
    net::Addr source;
    std::atomic<bool> open{true};
  };

  explicit UdpSessions(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}
  ~UdpSessions();

  // The client's session, a new one when it has none or its own has been idle too long.
  // Sessions idle too long are ended on the way, at most once a minute of the clock.
  std::shared_ptr<const Session> Touch(const net::Addr& client);
  size_t Size();
  // Ends every session (the server closes).
  void Close();

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point last;
  };
  void SweepLocked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mu_;  // guards the two below
  std::unordered_map<std::string, Entry> sessions_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace tessik::listener::shadowsocks
