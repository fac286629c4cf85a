#pragma once
// The writing half of an HTTP/2 connection on nghttp2, the same for both roles: drains what
// the session wants to send, in batches, to the stream beneath; sleeps on the connection's
// writer timer while there is nothing to send; and ends once the session has nothing more to
// say (closed, or neither reading nor writing), after a TLS close_notify where there is TLS.
//
// `Core` holds (under `mu`) `session`, `closeErr`, `FailStreamsLocked(err)` and `sendBuf` (the
// batch being gathered: send callbacks that copy data themselves append to it); and, touched
// only on its worker, `conn`, `connClosed`, `writerTimer` and `writerWakePending`.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/runtime.h"
#include "component/tls/tls_conn.h"

namespace tessik::h2 {

// How much one write of the stream beneath carries at most (frames are not split).
inline constexpr size_t kWriteBatch = 64 * 1024;

// A connection's watchers (idle, health check) sleep through this: it returns false as soon as
// `ending` closes (the connection is closing), so that no watcher outlives its connection by a
// whole period; true when `until` came first.
inline Task<bool> SleepUnlessEnding(std::shared_ptr<deadline::Signal> ending,
                                    std::chrono::steady_clock::time_point until) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto woke = co_await (ending->Wait() || SleepUntil(until));
  co_return woke.index() == 1 && !ending->IsClosed();
}

// Runs until the session is done; `onWriteFailed` is called (on the worker) when the stream
// beneath refuses a write, and the loop then ends. The caller closes the stream afterwards.
template <typename Core, typename OnWriteFailed>
Task<void> WriterLoop(std::shared_ptr<Core> core, OnWriteFailed onWriteFailed) {
  std::vector<uint8_t> out;
  for (;;) {
    bool finished = false;
    {
      std::lock_guard lock(core->mu);
      auto& batch = core->sendBuf;
      batch.clear();
      while (batch.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(core->session, &data);
        if (n < 0) {
          if (!core->closeErr) core->closeErr = Errorf("http2: {}", nghttp2_strerror(int(n)));
          core->FailStreamsLocked(*core->closeErr);
          finished = true;
          break;
        }
        if (n == 0) break;
        batch.insert(batch.end(), data, data + n);
      }
      // The two buffers take turns, so neither is allocated again once grown.
      out.swap(batch);
      bool idle =
          !nghttp2_session_want_read(core->session) && !nghttp2_session_want_write(core->session);
      finished = finished || (out.empty() && (core->closeErr || idle));
    }
    if (!out.empty()) {
      auto written = co_await core->conn->Write(out);
      if (!written) {
        onWriteFailed();
        break;
      }
      continue;
    }
    if (finished) break;
    if (!core->writerWakePending) {
      core->writerTimer.expires_at(boost::asio::steady_timer::time_point::max());
      (void)co_await core->writerTimer.async_wait(
          boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    core->writerWakePending = false;
  }
  // A polite end of TLS first; the owner's grace timer cuts it short when the peer does not
  // read.
  if (!core->connClosed) {
    if (auto* secured = dynamic_cast<tls::TlsConn*>(core->conn.get())) {
      (void)co_await secured->CloseNotify();
    }
  }
}

}  // namespace tessik::h2
