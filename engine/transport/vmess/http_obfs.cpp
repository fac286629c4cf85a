// The HTTP-obfuscation stream transport: an HTTP/1.1 request and response header around the
// first bytes of each direction.

#include "common/httpclient/h1_codec.h"
#include "common/net/first_write_conn.h"
#include "common/net/stream_wrappers.h"
#include "common/utils/uuid.h"
#include "transport/vmess/h2.h"

namespace tessik::vmess {

namespace {

// A response header longer than this is not a disguise but an attack on our memory.
constexpr size_t kMaxResponseHeader = 64 * 1024;

template <typename T>
const T& Pick(const std::vector<T>& values) {
  return values[utils::FastIntn(values.size())];
}

class HTTPObfsConn final : public net::FirstWriteConn {
 public:
  HTTPObfsConn(std::unique_ptr<net::Conn> conn, HTTPConfig config)
      : FirstWriteConn(std::move(conn)), config_(std::move(config)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (!reader_) {
      reader_ = std::make_unique<net::BufReader>(inner_.get());
      if (auto skipped = co_await SkipResponseHead(); !skipped) {
        headErr_ = skipped.error();
      } else {
        headSkipped_ = true;
      }
    }
    if (headErr_) co_return Fail(*headErr_);
    co_return co_await reader_->Read(out);
  }

  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    auto n = co_await Read(buffer.FreeBytes());
    if (!n) co_return Fail(n.error());
    buffer.Extend(*n);
    co_return Status{};
  }

  bool ReaderReplaceable() const override { return headSkipped_ && reader_->Buffered() == 0; }

 private:
  // The request head announces the first write as its body.
  Result<std::vector<uint8_t>> FirstMessage(std::span<const uint8_t> payload) const override {
    auto head = RequestHead(payload.size());
    if (!head) return Fail(head.error());
    std::vector<uint8_t> message(head->begin(), head->end());
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
  }

  Result<std::string> RequestHead(size_t length) const {
    httpclient::Request req;
    req.Method = config_.Method.empty() ? "GET" : config_.Method;
    std::string host = config_.Host;
    if (auto it = config_.Headers.find("Host");
        it != config_.Headers.end() && !it->second.empty()) {
      host = Pick(it->second);
    }
    req.URL.Scheme = "http";
    req.URL.Host = host;
    req.URL.EncodedPath = config_.Path.empty() ? "/" : Pick(config_.Path);
    req.Host = host;
    for (const auto& [name, values] : config_.Headers) {
      if (values.empty()) continue;
      req.Header.Set(name, Pick(values));
    }
    if (!req.Header.Has("User-Agent")) req.Header.Set("User-Agent", kHTTPObfsUserAgent);
    // Only the head is written here; the body object makes the writer announce the length.
    req.Body = httpclient::StringReader("");
    req.ContentLength = static_cast<int64_t>(length);
    auto head = httpclient::detail::WriteRequestHead(req, false);
    if (!head) return Fail(head.error());
    return std::move(head->bytes);
  }

  // The status line and the header lines up to the empty one; their content is ignored.
  net::Awaitable<Status> SkipResponseHead() {
    size_t total = 0;
    size_t lineLength = 0;
    for (;;) {
      auto byte = co_await reader_->ReadByte();
      if (!byte) co_return Fail(byte.error());
      if (++total > kMaxResponseHeader) {
        co_return Fail(Error::New("net/http: server response headers exceeded the limit"));
      }
      if (*byte == '\n') {
        // The status line counts as a line even when empty; an empty line after it ends.
        if (lineLength == 0 && seenStatus_) co_return Status{};
        seenStatus_ = true;
        lineLength = 0;
      } else if (*byte != '\r') {
        ++lineLength;
      }
    }
  }

  HTTPConfig config_;
  std::unique_ptr<net::BufReader> reader_;
  bool seenStatus_ = false;
  bool headSkipped_ = false;
  std::optional<Error> headErr_;
};

}  // namespace

std::unique_ptr<net::Conn> StreamHTTPConn(std::unique_ptr<net::Conn> conn,
                                          const HTTPConfig& config) {
  return std::make_unique<HTTPObfsConn>(std::move(conn), config);
}

}  // namespace tessik::vmess
