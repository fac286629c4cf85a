#pragma once
// A DNS-over-QUIC server of ours for the DoQ client's tests: our QUIC listener (ALPN "doq")
// on a free 127.0.0.1 port in a thread of its own, answering every A query with 192.0.2.7
// (or a long TXT answer for names under "long."), counting connections and queries and the
// ids they carried. It can be told to stay silent, or to restart: every connection is closed
// with code 0 and the port served again by a new listener.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "component/quic/quic.h"
#include "testing/quic_pair.h"

namespace tessik::testing {

class DoqPeer {
 public:
  static std::unique_ptr<DoqPeer> Start();
  ~DoqPeer();
  uint16_t port() const { return port_; }
  int Connections() const { return connections_; }
  int Queries() const { return queries_; }
  std::vector<uint16_t> SeenIds() const;
  // Streams are accepted and never answered.
  void SetSilent(bool silent) { silent_ = silent; }
  // Closes every connection with code 0 and listens again on the same port.
  void Restart();

 private:
  DoqPeer() = default;
  void Listen();
  Task<void> Serve(std::shared_ptr<quic::Listener> listener);
  Task<void> ServeConn(std::shared_ptr<quic::Connection> conn);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::shared_ptr<quic::Listener> listener_;
  std::vector<std::shared_ptr<quic::Connection>> conns_;
  std::atomic<int> connections_{0};
  std::atomic<int> queries_{0};
  std::atomic<bool> silent_{false};
  mutable std::mutex mu_;
  std::vector<uint16_t> ids_;
};

}  // namespace tessik::testing
