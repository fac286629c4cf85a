#pragma once
// Many byte streams over one Sudoku session connection: frames of type (1 byte: open 1, data 2,
// close 3, reset 4), stream id (4 bytes) and payload length (4 bytes, at most 262144), all
// big-endian, then the payload. A client session only opens streams (ids from 1, 0 skipped
// when the counter wraps), a server session only accepts them; an open frame carries opaque
// bytes for the acceptor (the target address). There is no flow control on the wire and no
// half-close: a stream's close ends both directions.
//
// A session and its streams belong to the worker that made the session; its read task runs
// there. The wire has no window, so a stream holding 1 MiB unread stops the session's reading
// until its reader takes some: a slow reader slows the session instead of growing memory
// without bound, and nothing is lost.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::sudoku::multiplex {

inline constexpr uint8_t kFrameOpen = 1, kFrameData = 2, kFrameClose = 3, kFrameReset = 4;
inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = 262144;
inline constexpr size_t kMaxDataFrame = 32768;
inline constexpr size_t kAcceptQueue = 256;
// Unread bytes one stream may hold before the session stops reading.
inline constexpr size_t kStreamBufferLimit = 1 << 20;

class Session {
 public:
  struct Accepted {
    std::unique_ptr<net::Conn> stream;
    std::vector<uint8_t> payload;  // the open frame's bytes
  };

  // A session over `conn` (owned; closed with the session), its read task started on the
  // calling coroutine's worker. A missing connection fails with "nil conn".
  static Task<Result<std::shared_ptr<Session>>> NewClientSession(std::unique_ptr<net::Conn> conn);
  static Task<Result<std::shared_ptr<Session>>> NewServerSession(std::unique_ptr<net::Conn> conn);
  ~Session();

  bool IsClosed() const;
  // Ends the session with the closed-pipe error; always succeeds.
  Status Close();
  // A new stream, its open frame (with `payload`) sent before this returns.
  Task<Result<std::unique_ptr<net::Conn>>> OpenStream(std::span<const uint8_t> payload);
  // The next stream the peer opened, or the session's end.
  Task<Result<Accepted>> AcceptStream();
  // The error the session ended with (the closed-pipe error when closed here), if it ended.
  std::optional<Error> CloseError() const;

  struct Core;

 private:
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tessik::sudoku::multiplex
