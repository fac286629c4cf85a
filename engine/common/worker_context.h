#pragma once
// Which worker the calling thread is, for code that must hand work back to the worker that owns
// something (see runtime.h: every coroutine of a connection runs on one worker).

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace tessik {

// The io_context the calling worker thread of any `Workers` runs; null off the workers.
boost::asio::io_context* CurrentWorkerContext();

// Asks the calling worker to poll for a while before it sleeps, until `until`: for work whose
// next event is due sooner than sleeping and being woken costs (a bulk copy between near peers).
// Each idle spell polls at most `kWorkerSpin`, then the worker sleeps as before.
void KeepWorkerAwake(std::chrono::steady_clock::time_point until);
// Until when the calling thread's worker was asked to stay awake.
std::chrono::steady_clock::time_point WorkerAwakeUntil();
inline constexpr std::chrono::microseconds kWorkerSpin{200};

}  // namespace tessik
