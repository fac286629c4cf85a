#include "common/httpclient/h1_codec.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstdio>

#include "component/tls/tls_conn.h"

namespace tessik::httpclient::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Fields the transport writes itself from the request's own values.
bool WrittenByTransport(std::string_view canonical) {
  return canonical == "Host" || canonical == "User-Agent" || canonical == "Content-Length" ||
         canonical == "Transfer-Encoding" || canonical == "Trailer";
}

bool MethodMayHaveBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

Result<RequestHead> WriteRequestHead(const Request& req, bool forceClose) {
  RequestHead head;
  std::string host = req.Host.empty() ? req.URL.Host : req.Host;
  if (!ValidHeaderFieldValue(host) || host.find(' ') != std::string::npos) {
    return Fail(Errorf("http: invalid Host header"));
  }
  std::string& out = head.bytes;
  out.reserve(256);
  out += req.Method;
  out += ' ';
  out += req.URL.RequestURI();
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  if (req.Header.Has("User-Agent")) {
    // A present but empty user agent means: send none.
    std::string agent = req.Header.Get("User-Agent");
    if (!ValidHeaderFieldValue(agent)) {
      return Fail("net/http: invalid header field value for \"User-Agent\"");
    }
    if (!agent.empty()) out += "User-Agent: " + agent + "\r\n";
  }
  bool hasBody = req.Body != nullptr;
  if (hasBody && req.ContentLength >= 0) {
    head.framing = BodyFraming::kLength;
    out += "Content-Length: " + std::to_string(req.ContentLength) + "\r\n";
  } else if (hasBody) {
    head.framing = BodyFraming::kChunked;
    out += "Transfer-Encoding: chunked\r\n";
  } else if (MethodMayHaveBody(req.Method)) {
    out += "Content-Length: 0\r\n";
  }
  bool close = forceClose || req.Close;
  for (const auto& [name, values] : req.Header) {
    if (WrittenByTransport(name)) continue;
    if (!ValidHeaderFieldName(name)) {
      return Fail(Errorf("net/http: invalid header field name \"{}\"", name));
    }
    for (const auto& value : values) {
      if (!ValidHeaderFieldValue(value)) {
        return Fail(Errorf("net/http: invalid header field value for \"{}\"", name));
      }
      if (name == "Connection" && IEquals(value, "close")) close = true;
      if (name == "Expect" && IEquals(value, "100-continue") && hasBody) {
        head.expectContinue = true;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  if (close && !req.Header.Has("Connection")) out += "Connection: close\r\n";
  head.close = close;
  out += "\r\n";
  return head;
}

std::string ChunkPrefix(size_t size) {
  char buffer[24];
  int n = std::snprintf(buffer, sizeof buffer, "%zx\r\n", size);
  return std::string(buffer, static_cast<size_t>(n));
}

struct ResponseParser::Impl final : bhttp::basic_parser<false> {
  int status = 0;
  std::string reason;
  int version = 11;
  Header fields;
  Header trailer;
  std::string body;
  bool headerSeen = false;

  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}

  void on_response_impl(int code, beast::string_view text, int ver, beast::error_code&) override {
    status = code;
    reason.assign(text.data(), text.size());
    version = ver;
  }

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    (headerSeen ? trailer : fields)
        .Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code&) override { headerSeen = true; }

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

namespace {

Error ParseError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return Error::New("net/http: server response headers exceeded the limit");
  }
  return Errorf("net/http: malformed HTTP response: {}", ec.message());
}

}  // namespace

ResponseParser::ResponseParser(bool headRequest, size_t headerLimit)
    : impl_(std::make_unique<Impl>()) {
  impl_->header_limit(static_cast<std::uint32_t>(headerLimit));
  // The caller limits what it reads, not the parser.
  impl_->body_limit(boost::none);
  impl_->eager(true);
  if (headRequest) impl_->skip(true);
}

ResponseParser::~ResponseParser() = default;

Result<size_t> ResponseParser::Put(std::span<const uint8_t> bytes) {
  if (impl_->is_done()) return size_t{0};
  beast::error_code ec;
  size_t used = impl_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more) return used;
  if (ec) return Fail(ParseError(ec));
  return used;
}

Status ResponseParser::PutEof() {
  if (impl_->is_done()) return {};
  if (!impl_->got_some()) return Fail(ErrEOF());
  beast::error_code ec;
  impl_->put_eof(ec);
  if (ec == bhttp::error::partial_message || ec == bhttp::error::need_more) {
    return Fail(impl_->got_some() ? tls::ErrUnexpectedEOF() : ErrEOF());
  }
  if (ec) return Fail(ParseError(ec));
  return {};
}

bool ResponseParser::HeaderDone() const {
  return impl_->is_header_done();
}
bool ResponseParser::Done() const {
  return impl_->is_done();
}
int ResponseParser::StatusCode() const {
  return impl_->status;
}
const std::string& ResponseParser::Reason() const {
  return impl_->reason;
}
int ResponseParser::VersionMajor() const {
  return impl_->version / 10;
}
int ResponseParser::VersionMinor() const {
  return impl_->version % 10;
}
const Header& ResponseParser::Fields() const {
  return impl_->fields;
}
const Header& ResponseParser::Trailer() const {
  return impl_->trailer;
}
std::optional<uint64_t> ResponseParser::ContentLength() const {
  auto length = impl_->content_length();
  if (!length) return std::nullopt;
  return *length;
}
bool ResponseParser::Chunked() const {
  return impl_->chunked();
}
bool ResponseParser::KeepAlive() const {
  return impl_->keep_alive();
}
std::string& ResponseParser::Body() {
  return impl_->body;
}

}  // namespace tessik::httpclient::detail
