#pragma once
// The HTTP/1.1 wire forms of the client: the request head it writes and the incremental
// response parser (Boost.Beast behind a pimpl, so that only h1_codec.cpp compiles Beast).
// Internal to common/httpclient.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/httpclient/header.h"
#include "common/httpclient/message.h"

namespace tessik::httpclient::detail {

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string bytes;
  BodyFraming framing = BodyFraming::kNone;
  bool expectContinue = false;  // the body waits for the server's go-ahead
  bool close = false;           // "Connection: close" was sent
};

// The request line and header of `req` (its URL must be absolute). Fails on a header field
// that would break the framing (invalid name, CR or LF in a value).
Result<RequestHead> WriteRequestHead(const Request& req, bool forceClose);

// Frames one piece of a chunked body ("<hex size>\r\n<bytes>\r\n"); the last chunk is "0\r\n\r\n".
std::string ChunkPrefix(size_t size);

// Parses one response from bytes as they arrive. Body bytes collect in `Body()` until the
// caller takes them; the caller feeds more only after taking what is there, so memory stays
// bounded by one read.
class ResponseParser {
 public:
  ResponseParser(bool headRequest, size_t headerLimit);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // Consumes a prefix of `bytes` (possibly none, when more is needed to make progress).
  Result<size_t> Put(std::span<const uint8_t> bytes);
  // The connection ended: completes a body delimited by the end of the stream, else fails.
  Status PutEof();

  bool HeaderDone() const;
  bool Done() const;
  int StatusCode() const;
  const std::string& Reason() const;
  int VersionMajor() const;
  int VersionMinor() const;
  const Header& Fields() const;
  const Header& Trailer() const;
  std::optional<uint64_t> ContentLength() const;
  bool Chunked() const;
  bool KeepAlive() const;
  std::string& Body();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessik::httpclient::detail
