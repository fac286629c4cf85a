#pragma once
// The Snappy framing format on a stream connection: a stream identifier chunk, then chunks of
// at most 65,536 input bytes, compressed or stored, each with the masked CRC-32C of its input.
// Every `Write` leaves at once as whole chunks.

#include <memory>
#include <vector>

#include "common/net/conn.h"

namespace tessik::kcptun {

// The masked CRC-32C (Castagnoli) the framing format puts in each chunk.
uint32_t MaskedCrc32c(std::span<const uint8_t> bytes);

class CompStream final : public net::Conn {
 public:
  explicit CompStream(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // Closes the wrapped connection without writing anything further.
  Status Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return conn_.get(); }
  net::Conn* Wrapped() const { return conn_.get(); }

 private:
  std::unique_ptr<net::Conn> conn_;
  bool headerWritten_ = false;
  bool headerRead_ = false;
  std::vector<uint8_t> decoded_;
  size_t decodedAt_ = 0;
};

}  // namespace tessik::kcptun
