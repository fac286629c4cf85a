#pragma once
// A stream multiplexer (protocol versions 1 and 2): many byte streams over one connection, in
// frames of version (1 byte), command (open 0, close 1, data 2, no-op 3, and in version 2
// window update 4), data length (2 bytes, little-endian), stream id (4 bytes, little-endian)
// and the data. The client opens odd ids starting at 3, the server even ids starting at 2.
// In both versions the session stops reading the connection while the data received and not
// yet read by any stream reaches its receive buffer, and goes on as streams read. Version 2
// adds a window per stream: a window update carries the bytes its reader has consumed so far
// and its buffer (4 bytes each, little-endian), and a writer keeps what it has sent beyond the
// peer's consumed count within the peer's window (256 KiB until the first update).
//
// A session and its streams belong to the worker that made the session: its receive task runs
// there, and its streams are used from coroutines there. A frame with another version or an
// unknown command ends the session. With keep-alive on, a no-op frame leaves every interval and
// the session ends when nothing arrives within the time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::smux {

struct Config {
  int Version = 1;
  bool KeepAliveDisabled = false;
  std::chrono::milliseconds KeepAliveInterval{10000};
  std::chrono::milliseconds KeepAliveTimeout{30000};
  size_t MaxFrameSize = 32768;
  size_t MaxReceiveBuffer = 4194304;
  size_t MaxStreamBuffer = 65536;
};

Status VerifyConfig(const Config& config);

// "smux: invalid protocol": a frame this version does not know.
const Error& ErrInvalidProtocol();
// "smux: broken pipe": the session has ended.
const Error& ErrGoAway();
// "smux: keepalive timeout": with keep-alive on, nothing arrived within the time-out.
const Error& ErrKeepAliveTimeout();

class Session {
 public:
  // A session over `conn` (owned), its receive task started on the calling coroutine's worker.
  static Task<Result<std::shared_ptr<Session>>> Client(std::unique_ptr<net::Conn> conn,
                                                       Config config);
  static Task<Result<std::shared_ptr<Session>>> Server(std::unique_ptr<net::Conn> conn,
                                                       Config config);
  ~Session();

  // A new stream; its open frame is sent before this returns.
  Task<Result<std::unique_ptr<net::Conn>>> OpenStream();
  // The next stream the peer opened; fails once the session has ended. At most 1024 of the
  // peer's streams wait here; one opened beyond them is closed at once, its data dropped.
  Task<Result<std::unique_ptr<net::Conn>>> AcceptStream();
  // Ends the session: streams fail from now on, the connection is closed once the frames
  // already queued (a stream's close) have been written, within five seconds.
  Status Close();
  bool IsClosed() const;
  size_t NumStreams() const;

  struct Core;

 private:
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tessik::smux
