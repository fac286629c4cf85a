#pragma once
// TLS over any stream connection. OpenSSL runs the protocol against memory buffers and the
// wrapped `net::Conn` carries the records, so the same code secures sockets, in-memory pipes
// and streams that already travel through a proxy. The header stays free of OpenSSL.
//
// A `TlsConn` is a wrapper in the sense of conn.h: it owns the connection beneath (closing it
// closes that one), passes deadlines down, and reports it as `Upstream` / `NetConn`. It changes
// the bytes, so it is neither reader- nor writer-replaceable. Like every Conn it belongs to the
// worker that drives it; one read and one write may be pending at once (a read may have to
// send records of its own, and the two are kept in order).
//
// The handshake runs on the first read or write, or explicitly with `Handshake`; its first
// failure stays the answer of every later call.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/tls/secure_layer.h"
#include "component/tls/settings.h"

namespace tessik::tls {

// A client or server context built once from settings and shared by many connections (and
// threads). It keeps the settings alive.
class TlsContext {
 public:
  // Fails as the OpenSSL backend does (unsupported settings, no server name while the peer
  // would be verified).
  static Result<std::shared_ptr<const TlsContext>> NewClient(
      std::shared_ptr<const TlsSettings> settings);
  static Result<std::shared_ptr<const TlsContext>> NewServer(
      std::shared_ptr<const TlsSettings> settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const TlsSettings& Settings() const;
  bool IsServer() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TlsConn final : public net::Conn, public net::WriteCloser, public SecureLayer {
 public:
  static Result<std::unique_ptr<TlsConn>> Client(std::unique_ptr<net::Conn> conn,
                                                 std::shared_ptr<const TlsContext> context);
  static Result<std::unique_ptr<TlsConn>> Server(std::unique_ptr<net::Conn> conn,
                                                 std::shared_ptr<const TlsContext> context);
  ~TlsConn() override;

  // Runs the handshake once; later calls (and concurrent ones) give the same outcome.
  Task<Status> Handshake();
  bool HandshakeComplete() const;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // Records filled across the parts' edges.
  net::Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts) override;
  // The buffer forms go through this wrapper's Read and Write, not around it.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  // Closes the connection beneath at once (no close_notify: Close cannot wait for a write;
  // call `CloseNotify` first where the peer should see an orderly end).
  Status Close() override;
  // Queues close_notify and sends it in the background; later writes fail. The connection
  // beneath is not half-closed: the peer learns of the end from the alert.
  Status CloseWrite() override;
  // Sends close_notify and waits until it was written (bounded by the write deadline).
  Task<Status> CloseNotify();

  // What the handshake agreed on, as hooks see it.
  ConnectionState State() const;
  // The ALPN protocol, "" when none was agreed.
  std::string NegotiatedProtocol() const;
  // The network connection beneath the TLS layer.
  net::Conn* NetConn() const;

  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  net::Layer* Upstream() const override;

  // SecureLayer: once bypass is prepared OpenSSL reads one record at a time, so the bytes after
  // the peer's last record stay in this connection's own buffer.
  net::Conn* RawConn() const override { return NetConn(); }
  bool SecureHandshakeComplete() const override { return HandshakeComplete(); }
  uint16_t SecureVersion() const override;
  void PrepareBypass() override;
  Result<std::vector<uint8_t>> TakeDecrypted() override;
  Result<std::vector<uint8_t>> TakeUndecrypted() override;

  struct Shared;

 private:
  explicit TlsConn(std::shared_ptr<Shared> state) : state_(std::move(state)) {}
  // Shared with background sends (close_notify), which keep the connection beneath alive.
  std::shared_ptr<Shared> state_;
};

// "unexpected EOF": the peer ended the stream in the middle of a TLS record.
const Error& ErrUnexpectedEOF();

}  // namespace tessik::tls
