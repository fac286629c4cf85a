#pragma once
// A packet connection that applies an obfuscator to every datagram towards and from the
// server; QUIC reads and writes through it and never sees the disguise. It owns `orig`.

#include <memory>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/mutex.h"
#include "transport/hysteria/obfs/obfs.h"

namespace tessik::transport::hysteria::conns::udp {

// The largest datagram either direction handles.
inline constexpr size_t MaxDatagramSize = 65535;

class ObfsUDPConn : public net::PacketConn {
 public:
  ObfsUDPConn(std::unique_ptr<net::PacketConn> orig,
              std::shared_ptr<const obfs::Obfuscator> obfuscator);
  ~ObfsUDPConn() override;

  // Invalid datagrams are skipped; with a read error they end the call with that error.
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  // Returns the caller's count, not the count on the wire. A datagram whose disguised form
  // exceeds 65535 bytes fails with the short-buffer error.
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override;
  Status Close() override { return orig_->Close(); }
  net::Addr LocalAddr() const override { return orig_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return orig_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return orig_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return orig_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return orig_.get(); }

 protected:
  // Bytes in front of every datagram sent: written by `WriteHeader` under the write lock,
  // ignored on receipt (a datagram no longer than them carries nothing).
  ObfsUDPConn(std::unique_ptr<net::PacketConn> orig,
              std::shared_ptr<const obfs::Obfuscator> obfuscator, size_t headerSize);
  virtual void WriteHeader(std::span<uint8_t>) {}

 private:
  std::unique_ptr<net::PacketConn> orig_;
  std::shared_ptr<const obfs::Obfuscator> obfs_;
  const size_t headerSize_;
  std::vector<uint8_t> readBuf_;
  sync::Mutex readMutex_;  // guards readBuf_ across the read and the decoding
  std::vector<uint8_t> writeBuf_;
  sync::Mutex writeMutex_;  // guards writeBuf_ and what WriteHeader changes
};

}  // namespace tessik::transport::hysteria::conns::udp
