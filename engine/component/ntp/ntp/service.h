#pragma once
// The NTP service: one task per service that measures the offset of the local clock against
// an NTP server at once and then every interval, and publishes it through ntp::SetOffset.
// Optionally it also writes the server's time into the system clock.
//
// The configuration applier calls ReCreateNTPService on every apply; it stops the running
// service and starts the next one. Only the service started last may change the offset, so a
// stopped service's late result or its final reset never overwrites its successor's offset.
// ReCreateNTPService, Start and Stop may be called from any thread; a service's loop runs on
// one worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/platform_dialer.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::ntp {

class SystemClockWriter;

// Dials the server as "udp" through the engine's default dialer (its DNS front, interface and
// routing mark apply): a connected datagram socket seen as a stream connection.
std::shared_ptr<net::StreamDialer> NewDirectDialer();
// Makes the dialer through a named proxy; installed by the proxy layer. Until one is set,
// dialing through a proxy fails rather than silently going direct.
using ProxyDialerFactory = std::function<std::shared_ptr<net::StreamDialer>(const std::string&)>;
void SetProxyDialerFactory(ProxyDialerFactory factory);

// The writer of the system clock that services use unless told otherwise.
void SetSystemClockWriter(std::shared_ptr<SystemClockWriter> writer);

struct ServiceOptions {
  std::chrono::nanoseconds exchangeTimeout = std::chrono::seconds(5);
  int attempts = 3;
  // Null means the process-wide writer.
  std::shared_ptr<SystemClockWriter> clockWriter = nullptr;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // `server` is "host:port" (an IPv6 host in square brackets).
  Service(std::string server, std::shared_ptr<net::StreamDialer> dialer,
          std::chrono::nanoseconds period, bool syncSystemTime, ServiceOptions options = {});
  ~Service();

  // Logs and runs the loop in its own task on `executor` (a worker when none is given); the
  // service now owns the offset.
  void Start(asio::any_io_executor executor = {});
  // Logs and cancels the loop. The loop ends soon after and, when no later service has
  // started, resets the offset to 0.
  void Stop();

  const std::string& Server() const { return server_; }
  std::chrono::nanoseconds Period() const { return period_; }
  // Cycles finished so far, and whether the loop has ended.
  uint64_t CompletedCycles() const { return cycles_.load(); }
  bool Ended() const { return ended_.load(); }

  // One measurement: the offset and the server's transmit time.
  struct Sample;

 private:
  Task<void> Loop();
  Task<Status> UpdateCycle();
  Task<Result<Sample>> Exchange();
  void WriteSystemTime(const Sample& sample);
  bool Stopped() const { return stopped_.load(); }
  // Sets the offset unless this service has been stopped or superseded; false when not.
  bool SetOffsetIfCurrent(std::chrono::nanoseconds offset);

  const std::string server_;
  const std::shared_ptr<net::StreamDialer> dialer_;
  const std::chrono::nanoseconds period_;
  const ServiceOptions options_;
  const uint64_t generation_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  // Touched by the loop only.
  bool syncSystemTime_;
  // Written under the process-wide ownership lock, read anywhere.
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> cycles_{0};
  std::atomic<bool> ended_{false};
};

// Stops the current service and, when `server` is not empty and `intervalMinutes` is above
// 0, starts a new one on a worker that dials `server` directly or, when `dialerProxy` is not
// empty, through that proxy.
void ReCreateNTPService(std::string server, int64_t intervalMinutes, std::string dialerProxy,
                        bool syncSystemTime);
// The service started or stopped last (a stopped one stays here until replaced).
std::shared_ptr<Service> CurrentService();

}  // namespace tessik::ntp
