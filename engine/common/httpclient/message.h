#pragma once
// Requests, responses and their bodies for the engine's HTTP clients (HTTP/1.1 and HTTP/2).
//
// Bodies stream: a request body is read while it is sent, a response body is read as it
// arrives. A request is bounded by its context from the dial to the end of the response body:
// when the context ends, pending work fails with the context's error and the connection the
// request used is not reused. The clients themselves have no time-out of their own.
//
// A response body may be read from any worker; the client moves the work to the connection's
// worker. It must be closed (or destroyed) once the caller is done with it.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/httpclient/header.h"
#include "common/httpclient/url.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::httpclient {

// A source of bytes read in pieces.
class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte, or ErrEOF() at the end, or an error.
  virtual Task<Result<size_t>> Read(std::span<uint8_t> buffer) = 0;
};

// A reader over bytes it holds; its length is known, so requests send it with a
// Content-Length and can send it again after a redirect. The bytes are shared, read-only, with
// the readers a request makes to send them again, so a large body is never copied for that.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  // A reader of the same bytes from `offset` on.
  BytesReader(std::shared_ptr<const std::string> bytes, size_t offset)
      : bytes_(std::move(bytes)), offset_(offset) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  size_t Len() const { return bytes_->size() - offset_; }
  const std::string& Bytes() const { return *bytes_; }
  // The bytes not read yet, as they are held.
  std::string_view Rest() const { return std::string_view(*bytes_).substr(offset_); }
  // A fresh reader of what this one has not read yet.
  std::unique_ptr<BytesReader> Again() const {
    return std::make_unique<BytesReader>(bytes_, offset_);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t offset_ = 0;
};

std::unique_ptr<Reader> StringReader(std::string bytes);

// Reads `reader` to its end, failing with ErrBodyTooLarge() past `limit` bytes.
Task<Result<std::string>> ReadAll(Reader& reader,
                                  size_t limit = std::numeric_limits<size_t>::max());

// "http: response body too large"
const Error& ErrBodyTooLarge();

// What a request's trace learns when the client has picked the connection for it. The hook
// runs on the connection's worker, before the request is written.
struct GotConnInfo {
  const net::Conn* Conn = nullptr;  // none over HTTP/3, whose connection is no stream
  bool Reused = false;              // the connection served an earlier request
  // The connection's own addresses (the QUIC connection's over HTTP/3).
  net::Addr LocalAddr{};
  net::Addr RemoteAddr{};
};

struct ClientTrace {
  std::function<void(const GotConnInfo&)> GotConn;
};

// A request's context: the cancellation scope that bounds it and the hooks that observe it.
struct RequestContext {
  context::ContextPtr Ctx = context::Background();
  std::shared_ptr<const ClientTrace> Trace;
};

struct Request {
  std::string Method = "GET";
  Url URL;
  httpclient::Header Header;
  // None for a request without body.
  std::unique_ptr<Reader> Body;
  // Bytes of Body; -1 when unknown (then sent chunked over HTTP/1.1). Ignored without a Body.
  int64_t ContentLength = 0;
  // Gives a fresh copy of the body, so that the request can be sent again (after a 307/308
  // redirect, or on a new connection when a reused one had been closed by the server).
  std::function<Result<std::unique_ptr<Reader>>()> GetBody;
  // Overrides the Host header (and the TLS server name's source stays the URL).
  std::string Host;
  // Asks for the connection to be closed after this exchange.
  bool Close = false;

  // Bounds the whole exchange; Background() when none was set.
  context::ContextPtr Ctx = context::Background();
  // Hooks that observe the exchange; none by default.
  std::shared_ptr<const ClientTrace> Trace;

  RequestContext Context() const { return {Ctx, Trace}; }
  void SetContext(RequestContext context) {
    Ctx = std::move(context.Ctx);
    Trace = std::move(context.Trace);
  }

  void SetBasicAuth(std::string_view username, std::string_view password);
  // The user and password of a Basic Authorization header, when there is one.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
};

// A request for `method` (a token) and `url`; a BytesReader body sets ContentLength and
// GetBody. Fails with `net/http: invalid method "<method>"` or the URL's parse error.
Result<std::unique_ptr<Request>> NewRequest(context::ContextPtr ctx, std::string_view method,
                                            std::string_view url,
                                            std::unique_ptr<Reader> body = nullptr);

// A response body. Reads continue where the previous one stopped; ErrEOF() marks the end.
class Body : public Reader {
 public:
  // Further reads fail; the connection is reused only when the body had been read to its end.
  virtual void Close() = 0;
  // Reads past `limit` bytes in total fail with ErrBodyTooLarge(); the connection is then
  // not reused.
  void SetLimit(uint64_t limit) { limit_ = limit; }
  Task<Result<size_t>> Read(std::span<uint8_t> buffer) final;
  // Fields that followed the body; complete once a read reported the end (ErrEOF()).
  const Header& Trailer() const { return trailer_; }

 protected:
  virtual Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) = 0;
  Header trailer_;

 private:
  uint64_t limit_ = std::numeric_limits<uint64_t>::max();
  uint64_t delivered_ = 0;
};

// A body with nothing in it (but possibly a trailer).
std::unique_ptr<Body> EmptyBody(Header trailer = {});

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1", "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  httpclient::Header Header;
  int64_t ContentLength = -1;  // -1 when unknown
  std::vector<std::string> TransferEncoding;
  bool Close = false;  // the server will close the connection after this response
  std::unique_ptr<httpclient::Body> Body;  // never null
  // The request that produced this response (the last one after redirects).
  std::shared_ptr<const httpclient::Request> Request;
};

}  // namespace tessik::httpclient
