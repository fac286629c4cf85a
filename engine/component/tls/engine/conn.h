#pragma once
// TLS connections of the engine over any stream: the browser-like client (TLS 1.3, and TLS
// 1.2 when a server insists) and the TLS 1.3 server role, over one record layer.
//
// Before the handshake the client hello can be built without being sent, inspected and
// edited: `BuildHandshakeState` encodes it from the identity's preset (or the plain hello),
// `HandshakeState` gives the spec (extension list), the raw bytes, the random, the session ID
// and the key-share private keys; edits to the spec take effect with the next
// `BuildHandshakeState`, edits to the raw bytes are sent as they stand. After the handshake
// `Agreed` tells what the server chose (its key-share group among others) and `State` gives
// the connection state as hooks see it.
//
// Like every Conn it belongs to the worker that drives it; one read and one write may be
// pending at once. It owns the connection beneath (Close closes it) and reports it as
// Upstream; it changes the bytes, so it is neither reader- nor writer-replaceable.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/hello.h"
#include "component/tls/engine/server_handshake.h"
#include "component/tls/secure_layer.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {

struct ClientConfig {
  std::shared_ptr<const TlsSettings> settings;
  // The hello to imitate; the empty identity sends the engine's plain hello.
  HelloIdentity identity{};
  // Where tickets are kept between connections; none: no resumption.
  std::shared_ptr<ClientSessionCache> sessionCache{};
  // See ClientOptions::extraVerifySchemes.
  std::vector<uint16_t> extraVerifySchemes{};
};

// The record layer and what both roles share; see ClientConn and ServerConn.
class RecordConn : public net::Conn, public net::WriteCloser, public SecureLayer {
 public:
  ~RecordConn() override;

  // Runs the handshake once (the client builds its hello first if needed); later calls give
  // its outcome.
  Task<Status> Handshake();
  bool HandshakeComplete() const;

  // What the handshake agreed on (partly filled while it runs).
  const Negotiated& Agreed() const;
  ConnectionState State() const;
  std::string NegotiatedProtocol() const;
  net::Conn* NetConn() const;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // The parts' bytes in shared records.
  net::Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts) override;
  Status Close() override;
  // Sends close_notify in the background; later writes fail.
  Status CloseWrite() override;
  // Sends close_notify and waits until it was written.
  Task<Status> CloseNotify();

  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  net::Layer* Upstream() const override;

  // SecureLayer: the record layer decrypts one record at a time into its input buffer, so the
  // undelivered plaintext and the bytes after it are both there to take.
  net::Conn* RawConn() const override { return NetConn(); }
  bool SecureHandshakeComplete() const override { return HandshakeComplete(); }
  uint16_t SecureVersion() const override;
  Result<std::vector<uint8_t>> TakeDecrypted() override;
  Result<std::vector<uint8_t>> TakeUndecrypted() override;

  struct Shared;

 protected:
  explicit RecordConn(std::shared_ptr<Shared> state) : state_(std::move(state)) {}
  // Shared with background sends (close_notify).
  std::shared_ptr<Shared> state_;
};

class ClientConn final : public RecordConn {
 public:
  static Result<std::unique_ptr<ClientConn>> New(std::unique_ptr<net::Conn> conn,
                                                 ClientConfig config);

  // Builds the client hello without sending it; again after the spec was edited.
  Status BuildHandshakeState();
  // The built hello (null before BuildHandshakeState); editable until the handshake starts.
  ClientHelloState* HandshakeState();
  // Drops the built hello, so that the next build draws a fresh one (before the handshake).
  void ResetHandshakeState();
  const HelloIdentity& Identity() const;
  const TlsSettings& Settings() const;

 private:
  using RecordConn::RecordConn;
};

// The server role over a stream: the engine's own listeners and the tests' peers.
class ServerConn final : public RecordConn {
 public:
  static Result<std::unique_ptr<ServerConn>> New(std::unique_ptr<net::Conn> conn,
                                                 ServerOptions options);
  // The client hello that was answered (the inner one after ECH), once it arrived.
  const ParsedClientHello* ClientHello() const;

 private:
  using RecordConn::RecordConn;
};

}  // namespace tessik::tls::engine
