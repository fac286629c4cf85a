#pragma once
// The XHTTP client: one `Client` per configured proxy turns each `Dial` into a stream carried
// by the HTTP requests of its mode, through round-trippers that the adapter's makers build
// (`NewTransport`) from its own dial, TLS and QUIC steps.
//
// Threads: a Client is read-only after New and dials from any worker; a connection may be read
// by one task and written by another at once, and closed from any.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/httpclient/transport.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/quic/quic.h"
#include "context/context.h"
#include "transport/xhttp/xhttp.h"

namespace tessik::xhttp {

using Duration = std::chrono::steady_clock::duration;
using TransportMaker = std::function<std::shared_ptr<httpclient::RoundTripper>()>;
using DialRawFunc = std::function<Task<Result<std::unique_ptr<net::Conn>>>(context::ContextPtr)>;
// TLS on `raw` (offering only "h2" when `forH2`), or `raw` unchanged without TLS.
using WrapTLSFunc = std::function<Task<Result<std::unique_ptr<net::Conn>>>(
    context::ContextPtr, std::unique_ptr<net::Conn> raw, bool forH2)>;
using DialQUICFunc = std::function<Task<Result<std::shared_ptr<quic::Connection>>>(
    context::ContextPtr, quic::Config)>;

// HTTP/3 for exactly ["h3"], HTTP/1.1 for exactly ["http/1.1"], HTTP/2 otherwise. keepAlive:
// HTTP/2 read-idle probe (0: 45 s) or QUIC keep-alive (0: 10 s); negative: none.
std::shared_ptr<httpclient::RoundTripper> NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS,
                                                       DialQUICFunc dialQUIC,
                                                       std::vector<std::string> alpn,
                                                       Duration keepAlive);

class Client {
 public:
  // Fails for a mode other than "auto", "stream-one", "stream-up" and "packet-up" ("xhttp mode
  // <mode> is not implemented yet") and for bad post ranges.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const Config> cfg,
                                             TransportMaker makeTransport,
                                             TransportMaker makeDownloadTransport, bool reality);
  ~Client();

  // A stream over the mode's requests; it is returned once the first request has its
  // connection, before any answer. Later failures come from the stream's reads.
  Task<Result<std::unique_ptr<net::Conn>>> Dial();
  // Aborts every request still running; later dials fail.
  Status Close();

  const std::string& Mode() const { return mode_; }

  struct State;

 private:
  Client() = default;
  std::shared_ptr<State> state_;
  std::string mode_;
};

// 32 lowercase hexadecimal characters from the cryptographic source.
std::string NewSessionID();

}  // namespace tessik::xhttp
