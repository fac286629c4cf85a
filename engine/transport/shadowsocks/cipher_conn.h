#pragma once
// The frame of the Shadowsocks stream wrappers: owns the connection beneath, hands out what it
// decrypts as read-waiter buffers with the room the copy asked for, and copies a whole stream
// out. Subclasses give reading, writing and the read waiter's buffers.

#include <cstdint>
#include <memory>

#include "common/net/conn.h"
#include "common/net/read_waiter.h"

namespace tessik::shadowsocks {

class CipherConn : public net::ConnWrapper,
                   public net::StreamReadWaiter,
                   public net::ReadDeadlineNeed {
 public:
  using ConnWrapper::ConnWrapper;

  // Every wait of a read here is a read or a readiness wait of the connection beneath, and the
  // decoder keeps its place when one fails: over a socket, the socket's own deadlines serve,
  // and no emulating wrapper (with its state on every idle connection) is needed.
  bool NeedAdditionalReadDeadline() const override;

  // Copies the decrypted stream to `destination` until it ends (no error at the end).
  net::Awaitable<Result<int64_t>> WriteTo(net::Conn& destination);

  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
    room_ = options;
    return false;
  }

 protected:
  net::ReadWaitOptions room_;
};

}  // namespace tessik::shadowsocks
