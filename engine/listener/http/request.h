#pragma once
// The server side of HTTP/1.x as the proxy reads it: one request head at a time from a client
// connection, and its body (Content-Length or chunked) as a stream. Only request.cpp compiles
// the HTTP parser.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/httpclient/header.h"
#include "common/httpclient/message.h"
#include "common/httpclient/url.h"
#include "common/net/stream_wrappers.h"
#include "common/runtime.h"

namespace tessik::listener::http {

struct BodyParser;

struct Request {
  std::string Method;
  std::string RequestURI;  // as on the request line
  httpclient::Url URL;     // a CONNECT target is the URL's host alone
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  httpclient::Header Header;  // without "Host"
  std::string Host;           // the URL's host, else the "Host" header
  std::string HostHeader;     // the "Host" header as sent
  int64_t ContentLength = 0;  // -1: chunked
  std::string RemoteAddr;

  // Reads the body from the connection; present when the request has one.
  std::shared_ptr<BodyParser> body;
  bool HasBody() const { return body != nullptr; }
};

// The largest request head accepted.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// Reads one request head from `conn`; bytes after it stay buffered in `conn`. Fails on a
// malformed request, a head above kMaxHeaderBytes, or the connection's read error (ErrEOF()
// when the client closed before a new request began). The body reader of the request keeps
// `owner` (what keeps `conn` alive) while it exists.
Task<Result<Request>> ReadRequest(net::BufferedConn& conn, std::shared_ptr<void> owner);

// The head of a response read from a stream the proxy wrote a request to (an upgrade).
struct ResponseHead {
  int StatusCode = 0;
  std::string Reason;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  httpclient::Header Header;
  int64_t ContentLength = -1;  // -1: unknown (chunked, or up to the end of the stream)
  bool Chunked = false;
  bool KeepAlive = true;             // the server keeps the connection after this answer
  std::shared_ptr<BodyParser> body;  // present when a body follows
};

// Reads one response head from `conn` (1xx answers other than 101 are skipped).
Task<Result<ResponseHead>> ReadResponseHead(net::BufferedConn& conn, std::shared_ptr<void> owner,
                                            bool headRequest);
// The decoded body of a response as a reader.
std::unique_ptr<httpclient::Reader> ResponseBodyReader(const ResponseHead& head);

// The body of `req` as a reader that reads the client connection (which it keeps alive) until
// the body's end; `onEOF` runs once, when a read first reports that end.
std::unique_ptr<httpclient::Reader> BodyReader(const Request& req, std::function<void()> onEOF);

// The status text of a code ("Proxy Authentication Required"); "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace tessik::listener::http
