#include "common/httpclient/message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tessik::httpclient {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      if (i + 2 < in.size()) return std::nullopt;
      break;
    }
    const char* pos = std::strchr(kBase64, c);
    if (c == '\0' || pos == nullptr) return std::nullopt;
    acc = acc << 6 | uint32_t(pos - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

bool ValidMethod(std::string_view method) {
  return ValidHeaderFieldName(method);
}

class EmptyBodyImpl final : public Body {
 public:
  explicit EmptyBodyImpl(Header trailer) { trailer_ = std::move(trailer); }
  void Close() override {}

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t>) override { co_return Fail(ErrEOF()); }
};

}  // namespace

const Error& ErrBodyTooLarge() {
  static const Error& e = *new Error(Error::New("http: response body too large"));
  return e;
}

Task<Result<size_t>> BytesReader::Read(std::span<uint8_t> buffer) {
  if (offset_ >= bytes_->size()) co_return Fail(ErrEOF());
  size_t n = std::min(buffer.size(), bytes_->size() - offset_);
  std::memcpy(buffer.data(), bytes_->data() + offset_, n);
  offset_ += n;
  co_return n;
}

std::unique_ptr<Reader> StringReader(std::string bytes) {
  return std::make_unique<BytesReader>(std::move(bytes));
}

Task<Result<std::string>> ReadAll(Reader& reader, size_t limit) {
  std::string out;
  std::vector<uint8_t> chunk(32 * 1024);
  for (;;) {
    auto n = co_await reader.Read(chunk);
    if (!n) {
      if (Is(n.error(), ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    if (*n > limit - out.size()) co_return Fail(ErrBodyTooLarge());
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

Task<Result<size_t>> Body::Read(std::span<uint8_t> buffer) {
  if (delivered_ >= limit_ && !buffer.empty()) {
    // One more read tells a body of exactly `limit_` bytes from a longer one.
    uint8_t probe[1];
    auto n = co_await ReadSome(probe);
    if (!n) co_return n;
    Close();
    co_return Fail(ErrBodyTooLarge());
  }
  uint64_t room = limit_ - delivered_;
  if (buffer.size() > room) buffer = buffer.first(static_cast<size_t>(room));
  auto n = co_await ReadSome(buffer);
  if (n) delivered_ += *n;
  co_return n;
}

std::unique_ptr<Body> EmptyBody(Header trailer) {
  return std::make_unique<EmptyBodyImpl>(std::move(trailer));
}

void Request::SetBasicAuth(std::string_view username, std::string_view password) {
  std::string credentials(username);
  credentials += ':';
  credentials += password;
  Header.Set("Authorization", "Basic " + Base64(credentials));
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string value = Header.Get("Authorization");
  constexpr std::string_view kPrefix = "basic ";
  if (value.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kPrefix[i]) return std::nullopt;
  }
  auto decoded = Unbase64(std::string_view(value).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

Result<std::unique_ptr<Request>> NewRequest(context::ContextPtr ctx, std::string_view method,
                                            std::string_view url, std::unique_ptr<Reader> body) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return Fail(Errorf("net/http: invalid method \"{}\"", method));
  if (!ctx) return Fail("net/http: nil Context");
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  auto req = std::make_unique<Request>();
  req->Method = std::string(method);
  req->URL = std::move(*parsed);
  req->Ctx = std::move(ctx);
  if (body) {
    if (auto* bytes = dynamic_cast<BytesReader*>(body.get())) {
      req->ContentLength = static_cast<int64_t>(bytes->Len());
      std::shared_ptr<const BytesReader> again = bytes->Again();
      req->GetBody = [again]() -> Result<std::unique_ptr<Reader>> { return again->Again(); };
      // An empty body is no body: nothing to send, nothing to announce.
      if (bytes->Len() == 0) body.reset();
    } else {
      req->ContentLength = -1;
    }
  }
  req->Body = std::move(body);
  return req;
}

}  // namespace tessik::httpclient
