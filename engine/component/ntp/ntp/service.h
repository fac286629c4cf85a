#pragma once
// The NTP service: one task per service that measures the offset of the local clock against
// an NTP server at once and then every interval, and publishes it through ntp::SetOffset.
// Optionally it also writes the server's time into the system clock.
//
// The configuration applier calls ReCreateNTPService on every apply; it stops the running
// service and starts the next one. Only the service started last may change the offset, so a
// stopped service's late result or its final reset never overwrites its successor's offset.
// ReCreateNTPService, Start and Stop may be called from any thread; a service's loop runs on a
// strand of the executor it was given.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace tessik::ntp {

class SystemClockWriter;

// A connected datagram path to the time server. Pending operations end when the awaiting
// coroutine is cancelled or when the connection is closed.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual boost::asio::awaitable<Status> Write(std::span<const uint8_t> packet) = 0;
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) = 0;
  virtual void Close() = 0;
};

// Opens datagram connections to "host:port" (an IPv6 host in square brackets).
class DatagramDialer {
 public:
  virtual ~DatagramDialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<DatagramConn>>> DialUDP(
      std::string address) = 0;
};

// Dials straight from this host.
std::shared_ptr<DatagramDialer> NewDirectDialer();
// The dialer through a named proxy; set by the proxy layer. Until one is set, dialing
// through a proxy fails rather than silently going direct.
using ProxyDialerFactory = std::function<std::shared_ptr<DatagramDialer>(const std::string&)>;
void SetProxyDialerFactory(ProxyDialerFactory factory);

// The writer of the system clock that services use unless told otherwise.
void SetSystemClockWriter(std::shared_ptr<SystemClockWriter> writer);

// The Go-style duration text the log lines use ("1.5s", "250ms", "1m30s").
std::string DurationText(std::chrono::nanoseconds d);

struct ServiceOptions {
  std::chrono::nanoseconds exchangeTimeout = std::chrono::seconds(5);
  int attempts = 3;
  // Null means the process-wide writer.
  std::shared_ptr<SystemClockWriter> clockWriter = nullptr;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(const boost::asio::any_io_executor& executor, std::string server,
          std::shared_ptr<DatagramDialer> dialer, std::chrono::nanoseconds period,
          bool syncSystemTime, ServiceOptions options = {});
  ~Service();

  // Logs and runs the loop in its own task; the service now owns the offset.
  void Start();
  // Logs and cancels the loop. The loop ends soon after and, when no later service has
  // started, resets the offset to 0.
  void Stop();

  const std::string& Server() const { return server_; }
  std::chrono::nanoseconds Period() const { return period_; }
  // Cycles finished so far, and whether the loop has ended.
  uint64_t CompletedCycles() const;
  bool Ended() const;

  // One measurement: the offset and the server's transmit time.
  struct Sample;

 private:
  boost::asio::awaitable<void> Loop();
  boost::asio::awaitable<Status> UpdateCycle();
  boost::asio::awaitable<Result<Sample>> Exchange();
  void WriteSystemTime(const Sample& sample);
  bool Stopped() const;
  // Sets the offset unless this service has been stopped or superseded; false when not.
  bool SetOffsetIfCurrent(std::chrono::nanoseconds offset);

  const std::string server_;
  const std::shared_ptr<DatagramDialer> dialer_;
  const std::chrono::nanoseconds period_;
  const ServiceOptions options_;
  const uint64_t generation_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer ticker_;
  boost::asio::cancellation_signal cancel_;  // emitted on the strand only
  // Touched by the loop only.
  bool syncSystemTime_;
  // Written under the process-wide ownership lock, read anywhere.
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> cycles_{0};
  std::atomic<bool> ended_{false};
};

// Stops the current service and, when `server` is not empty and `intervalMinutes` is above
// 0, starts a new one on `executor` that dials `server` directly or, when `dialerProxy` is
// not empty, through that proxy.
void ReCreateNTPService(const boost::asio::any_io_executor& executor, std::string server,
                        int64_t intervalMinutes, std::string dialerProxy, bool syncSystemTime);
// The service started or stopped last (a stopped one stays here until replaced).
std::shared_ptr<Service> CurrentService();

}  // namespace tessik::ntp
