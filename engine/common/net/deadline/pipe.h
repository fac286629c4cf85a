#pragma once
// `Pipe`: a synchronous, in-memory, full-duplex stream connection. Every byte written to one
// end is read from the other, with no buffering in between: a write waits until readers on
// the other end have taken all of it (or close / deadline). Each end has read and write
// deadlines that interrupt blocked calls, addresses ("pipe"), close, and serves as a stream
// read waiter (WaitReadBuffer into a fresh pooled buffer with the configured front and rear
// room). Both ends are safe to use from any threads.
//
// Errors: the closed-pipe and end-of-stream sentinels come back unwrapped; others (the
// deadline, a short buffer) are wrapped as "read pipe: ..." / "write pipe: ...".

#include <memory>
#include <utility>

#include "common/net/conn.h"
#include "common/net/read_waiter.h"

namespace tessik::deadline {

using net::Awaitable;
using net::Deadline;

class PipeEnd final : public net::Conn, public net::StreamReadWaiter {
 public:
  struct Core;
  struct Side;
  PipeEnd(std::shared_ptr<Core> core, int side);
  ~PipeEnd() override;

  Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // Write with the count delivered before a failure (the count a deadline or close cut
  // short; `Write` reports only the error then).
  struct PartialWrite {
    size_t n = 0;
    std::optional<Error> err;
  };
  Awaitable<PartialWrite> WritePartial(std::span<const uint8_t> bytes);
  Status Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(Deadline t) override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;

  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override;
  Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override;

 private:
  std::shared_ptr<Core> core_;
  int side_;
};

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> Pipe();

}  // namespace tessik::deadline
