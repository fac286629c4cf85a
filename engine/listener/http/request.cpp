#include "listener/http/request.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>

namespace tessik::listener::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The last chunk of a chunked body without extensions, all that is buffered.
bool IsBareLastChunk(std::span<const uint8_t> bytes) {
  return bytes.size() == 3 && bytes[0] == '0' && bytes[1] == '\r' && bytes[2] == '\n';
}

Error ParseError(const beast::error_code& ec) {
  return Errorf("malformed HTTP message: {}", ec.message());
}

// What the body reader needs of a parser of either direction.
struct AnyParser {
  virtual ~AnyParser() = default;
  virtual size_t Put(std::span<const uint8_t> bytes, beast::error_code& ec) = 0;
  virtual bool Done() const = 0;
  std::string body;  // decoded body bytes not yet taken
};

// Parses one message: the head in one piece, then the body as it arrives.
template <bool isRequest>
struct Parser final : bhttp::basic_parser<isRequest>, AnyParser {
  std::string method;  // request
  std::string target;  // request
  int status = 0;      // response
  std::string reason;  // response
  int version = 11;
  httpclient::Header fields;
  std::string host;
  bool hasHost = false;

  size_t Put(std::span<const uint8_t> bytes, beast::error_code& ec) override {
    return this->put(asio::buffer(bytes.data(), bytes.size()), ec);
  }
  bool Done() const override { return this->is_done(); }

  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int ver,
                       beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = ver;
  }
  void on_response_impl(int code, beast::string_view text, int ver, beast::error_code&) override {
    status = code;
    reason.assign(text.data(), text.size());
    version = ver;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    std::string canonical = httpclient::CanonicalHeaderKey({name.data(), name.size()});
    if (isRequest && canonical == "Host") {
      // The first Host line counts, as the request's host.
      if (!hasHost) host.assign(value.data(), value.size());
      hasHost = true;
      return;
    }
    fields.Add(canonical, std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                 beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Takes one message head from `conn` up to its blank line and no further: what follows is the
// body, a pipelined request or, after CONNECT, the tunnelled stream.
Task<Result<std::string>> ReadHeadBytes(net::BufferedConn& conn) {
  auto reader = conn.Reader();
  if (!reader) co_return Fail(ErrNetClosing());
  std::string head;
  for (;;) {
    if (reader->Buffered() == 0) {
      auto more = co_await reader->Peek(1);
      if (!more) {
        if (Is(more.error(), ErrEOF()) && !head.empty()) co_return Fail("unexpected EOF");
        co_return Fail(more.error());
      }
    }
    auto bytes = reader->BufferedBytes();
    size_t before = head.size();
    head.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end != std::string::npos) {
      head.resize(end + 4);
      (void)co_await reader->Discard(head.size() - before);
      co_return head;
    }
    (void)co_await reader->Discard(bytes.size());
    if (head.size() > kMaxHeaderBytes) co_return Fail("malformed HTTP message: header too large");
  }
}

template <bool isRequest>
Status ParseHead(Parser<isRequest>& parser, const std::string& head) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 4));
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code ec;
  size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done() || used != head.size()) {
    return Fail(ParseError(ec ? ec : bhttp::error::bad_line_ending));
  }
  parser.eager(true);
  return {};
}

}  // namespace

// The body of one message, read from the connection through the message's parser.
struct BodyParser {
  std::shared_ptr<void> owner;  // keeps `conn` alive
  net::BufferedConn* conn = nullptr;
  std::unique_ptr<AnyParser> parser;
  size_t offset = 0;  // bytes of parser->body already delivered
  std::optional<Error> err;

  Task<Result<size_t>> Read(std::span<uint8_t> out) {
    for (;;) {
      if (err) co_return Fail(*err);
      std::string& pending = parser->body;
      if (offset < pending.size()) {
        size_t n = std::min(out.size(), pending.size() - offset);
        std::memcpy(out.data(), pending.data() + offset, n);
        offset += n;
        if (offset == pending.size()) {
          pending.clear();
          offset = 0;
        }
        co_return n;
      }
      if (parser->Done()) co_return Fail(ErrEOF());
      auto reader = conn->Reader();
      if (!reader) co_return Fail(ErrNetClosing());
      size_t buffered = reader->Buffered();
      if (buffered > 0) {
        beast::error_code ec;
        size_t used = parser->Put(reader->BufferedBytes(), ec);
        if (ec && ec != bhttp::error::need_more) {
          err = ParseError(ec);
          co_return Fail(*err);
        }
        if (used > 0) {
          (void)co_await reader->Discard(used);
          continue;
        }
        if (buffered >= reader->Size()) {
          err = Error::New("malformed HTTP message: chunk header too long");
          co_return Fail(*err);
        }
      }
      // More bytes are needed to make progress: read at least one beyond what is buffered. Once
      // it has read a bare last chunk the parser takes the next call to hold the two bytes after
      // it as well (it asserts so); a body that ends whole always has them, so they are awaited
      // together.
      size_t want = buffered + 1;
      if (IsBareLastChunk(reader->BufferedBytes())) want = buffered + 2;
      auto more = co_await reader->Peek(want);
      if (!more) {
        // A body that ends with the stream is complete at its end.
        if (Is(more.error(), ErrEOF())) {
          beast::error_code ec;
          if (auto* p = dynamic_cast<Parser<false>*>(parser.get())) {
            p->put_eof(ec);
            if (!ec) continue;
          }
          err = Error::New("unexpected EOF");
        } else {
          err = more.error();
        }
        co_return Fail(*err);
      }
    }
  }
};

namespace {

class BodyStreamReader final : public httpclient::Reader {
 public:
  BodyStreamReader(std::shared_ptr<BodyParser> body, std::function<void()> onEOF)
      : body_(std::move(body)), onEOF_(std::move(onEOF)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (!body_) co_return Fail(ErrEOF());
    auto n = co_await body_->Read(buffer);
    if (!n && Is(n.error(), ErrEOF()) && onEOF_) {
      auto fn = std::move(onEOF_);
      onEOF_ = nullptr;
      fn();
    }
    co_return n;
  }

 private:
  std::shared_ptr<BodyParser> body_;
  std::function<void()> onEOF_;
};

}  // namespace

Task<Result<Request>> ReadRequest(net::BufferedConn& conn, std::shared_ptr<void> owner) {
  auto head = co_await ReadHeadBytes(conn);
  if (!head) co_return Fail(head.error());
  auto parser = std::make_unique<Parser<true>>();
  if (auto st = ParseHead(*parser, *head); !st) co_return Fail(st.error());

  Request req;
  req.Method = parser->method;
  req.RequestURI = parser->target;
  req.ProtoMajor = parser->version / 10;
  req.ProtoMinor = parser->version % 10;
  req.Header = std::move(parser->fields);
  req.HostHeader = parser->host;
  if (req.Method == "CONNECT" && !req.RequestURI.starts_with("/")) {
    auto url = httpclient::ParseUrl("http://" + req.RequestURI);
    if (!url || url->Host.empty()) co_return Fail("malformed HTTP message: bad CONNECT target");
    req.URL.Host = url->Host;
  } else if (req.RequestURI == "*") {
    req.URL.EncodedPath = "*";
  } else {
    auto url = httpclient::ParseUrl(req.RequestURI);
    if (!url) co_return Fail(url.error());
    req.URL = std::move(*url);
  }
  req.Host = req.URL.Host.empty() ? req.HostHeader : req.URL.Host;
  if (parser->chunked()) {
    req.ContentLength = -1;
  } else if (auto length = parser->content_length()) {
    req.ContentLength = static_cast<int64_t>(*length);
  }
  if (!parser->is_done()) {
    auto body = std::make_shared<BodyParser>();
    body->owner = std::move(owner);
    body->conn = &conn;
    body->parser = std::move(parser);
    req.body = std::move(body);
  }
  co_return req;
}

Task<Result<ResponseHead>> ReadResponseHead(net::BufferedConn& conn, std::shared_ptr<void> owner,
                                            bool headRequest) {
  for (;;) {
    auto head = co_await ReadHeadBytes(conn);
    if (!head) co_return Fail(head.error());
    auto parser = std::make_unique<Parser<false>>();
    parser->skip(headRequest);
    if (auto st = ParseHead(*parser, *head); !st) co_return Fail(st.error());
    if (parser->status >= 100 && parser->status < 200 && parser->status != 101) continue;
    ResponseHead out;
    out.StatusCode = parser->status;
    out.Reason = parser->reason;
    out.ProtoMajor = parser->version / 10;
    out.ProtoMinor = parser->version % 10;
    out.Header = std::move(parser->fields);
    if (auto length = parser->content_length(); length && !parser->chunked()) {
      out.ContentLength = static_cast<int64_t>(*length);
    }
    out.Chunked = parser->chunked();
    out.KeepAlive = parser->keep_alive();
    if (!parser->is_done() && parser->status != 101) {
      auto body = std::make_shared<BodyParser>();
      body->owner = std::move(owner);
      body->conn = &conn;
      body->parser = std::move(parser);
      out.body = std::move(body);
    }
    co_return out;
  }
}

std::unique_ptr<httpclient::Reader> ResponseBodyReader(const ResponseHead& head) {
  return std::make_unique<BodyStreamReader>(head.body, nullptr);
}

std::unique_ptr<httpclient::Reader> BodyReader(const Request& req, std::function<void()> onEOF) {
  return std::make_unique<BodyStreamReader>(req.body, std::move(onEOF));
}

std::string_view StatusText(int code) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

}  // namespace tessik::listener::http
