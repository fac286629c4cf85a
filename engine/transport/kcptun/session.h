#pragma once
// A KCP session as a stream connection over a packet connection: each datagram is, in this
// order, the cipher header (a 16-byte nonce and the CRC-32 of the rest, when there is a
// cipher), the error-correction header (sequence number 4 bytes, type 2 and, for data, a size
// of 2 that counts itself, when shards are configured) and KCP segments. The whole datagram is
// encrypted after the checksum is written.
//
// A session belongs to the worker that made it: its receive, timer and send tasks run there.

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/kcptun/config.h"

namespace tessik::kcptun {

struct SessionCore;

class Session final : public net::Conn {
 public:
  // A client session towards `remote` on `pc` (owned: closing the session closes it), with a
  // random conversation number and `config`'s settings.
  static Task<Result<std::unique_ptr<Session>>> Dial(std::unique_ptr<net::PacketConn> pc,
                                                     net::Addr remote, const Config& config,
                                                     std::shared_ptr<BlockCrypt> block);
  // Serves KCP sessions on `pc` (not owned, and kept open: the caller owns it), one per peer
  // address, each handed to `accept` when its first packet arrives; returns the socket's
  // error. The sessions end with it.
  using Accept = std::function<void(std::unique_ptr<Session>)>;
  static Task<Status> Serve(net::PacketConn& pc, const Config& config,
                            std::shared_ptr<BlockCrypt> block, Accept accept);
  ~Session() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Status Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

  // Closed here, or its socket failed.
  bool IsDead() const;

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SessionCore> core_;
};

}  // namespace tessik::kcptun
