#include "transport/simple-obfs/obfs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "common/base64/base64.h"
#include "common/httpclient/h1_codec.h"
#include "common/net/io.h"
#include "common/pool/alloc.h"
#include "component/ntp/ntp.h"

namespace tessik::obfs {

namespace {

constexpr size_t kReplyBuffer = 32768;
constexpr size_t kRecordMax = 16384;
constexpr size_t kHelloFixed = 217;
constexpr size_t kFirstFlightPrefix = 105;
constexpr size_t kRecordPrefix = 3;

// Sizes and choices only: a fast generator per thread.
uint32_t FastRandom(uint32_t bound) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng);
}

void SecureRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The system source cannot fail on Linux once seeded; never send predictable bytes anyway.
    std::random_device device;
    for (auto& b : out) b = static_cast<uint8_t>(device());
  }
}

class HTTPObfs final : public net::ConnWrapper {
 public:
  // The wrapper's own forms carry the obfuscation; the base would hand these to the socket.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
  HTTPObfs(std::unique_ptr<net::Conn> conn, std::string host, std::string port)
      : ConnWrapper(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (!firstRequest_) co_return co_await inner_->Write(data);
    auto url = httpclient::ParseUrl("http://" + host_ + "/");
    if (!url) co_return Fail(url.error());
    httpclient::Request request;
    request.URL = *url;
    request.Host = port_ == "80" ? host_ : host_ + ":" + port_;
    if (!data.empty()) {
      request.Body = httpclient::StringReader("");
      request.ContentLength = static_cast<int64_t>(data.size());
    }
    uint8_t nonce[16];
    SecureRandom(nonce);
    request.Header.Set("User-Agent", fmt::format("curl/7.{}.{}", FastRandom(54), FastRandom(2)));
    request.Header.Set("Upgrade", "websocket");
    request.Header.Set("Connection", "Upgrade");
    request.Header.Set("Sec-WebSocket-Key",
                       base64::Encode(std::span<const uint8_t>(nonce), base64::URLEncoding));
    auto head = httpclient::detail::WriteRequestHead(request, false);
    firstRequest_ = false;
    if (!head) co_return Fail(head.error());
    pool::ScopedSlice out(head->bytes.size() + data.size());
    std::memcpy(out.data(), head->bytes.data(), head->bytes.size());
    if (!data.empty()) std::memcpy(out.data() + head->bytes.size(), data.data(), data.size());
    auto written = co_await inner_->Write(out.Span());
    if (!written) co_return Fail(written.error());
    co_return data.size();
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (reply_.size() > 0) co_return Drain(out);
    if (!firstResponse_) co_return co_await inner_->Read(out);
    // The reply's header block is dropped unexamined; it may arrive in several pieces.
    pool::ScopedSlice buffer(kReplyBuffer);
    size_t filled = 0;
    for (;;) {
      if (filled == buffer.size()) {
        co_return Fail(Error::New("obfs: reply header exceeds 32768 bytes"));
      }
      auto n = co_await inner_->Read(buffer.Span().subspan(filled));
      if (!n) co_return Fail(n.error());
      size_t from = filled >= 3 ? filled - 3 : 0;
      filled += *n;
      std::string_view seen(reinterpret_cast<const char*>(buffer.data()), filled);
      size_t end = seen.find("\r\n\r\n", from);
      if (end == std::string_view::npos) continue;
      firstResponse_ = false;
      offset_ = end + 4;
      limit_ = filled;
      reply_ = std::move(buffer);
      if (offset_ == limit_) {
        reply_.Reset();
        co_return co_await inner_->Read(out);
      }
      co_return Drain(out);
    }
  }

 private:
  size_t Drain(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), limit_ - offset_);
    std::memcpy(out.data(), reply_.data() + offset_, n);
    offset_ += n;
    if (offset_ == limit_) reply_.Reset();
    return n;
  }

  std::string host_;
  std::string port_;
  bool firstRequest_ = true;   // write side
  bool firstResponse_ = true;  // read side, with the three below
  pool::ScopedSlice reply_;    // the first reply's body bytes not yet delivered
  size_t offset_ = 0;
  size_t limit_ = 0;
};

class TLSObfs final : public net::ConnWrapper {
 public:
  // The wrapper's own forms carry the obfuscation; the base would hand these to the socket.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
  TLSObfs(std::unique_ptr<net::Conn> conn, std::string server)
      : ConnWrapper(std::move(conn)), server_(std::move(server)) {}

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    size_t n = data.size();
    if (data.empty()) co_return size_t{0};
    if (firstRequest_) {
      size_t piece = std::min(data.size(), MaxHelloData(server_.size()));
      auto hello = MakeClientHelloMsg(data.first(piece), server_);
      firstRequest_ = false;
      auto written = co_await inner_->Write(hello);
      if (!written) co_return Fail(written.error());
      data = data.subspan(piece);
    }
    while (!data.empty()) {
      size_t piece = std::min(data.size(), kRecordMax);
      pool::ScopedSlice record(5 + piece);
      uint8_t* p = record.data();
      p[0] = 0x17;
      p[1] = 0x03;
      p[2] = 0x03;
      p[3] = static_cast<uint8_t>(piece >> 8);
      p[4] = static_cast<uint8_t>(piece);
      std::memcpy(p + 5, data.data(), piece);
      auto written = co_await inner_->Write(record.Span());
      if (!written) co_return Fail(written.error());
      data = data.subspan(piece);
    }
    co_return n;
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (remain_ > 0) {
        size_t want = std::min(out.size(), remain_);
        if (auto st = co_await ReadRecordPart(out.first(want)); !st) co_return Fail(st.error());
        remain_ -= want;
        co_return want;
      }
      size_t prefix = firstResponse_ ? kFirstFlightPrefix : kRecordPrefix;
      firstResponse_ = false;
      uint8_t head[kFirstFlightPrefix + 2];
      if (auto st = co_await net::ReadFull(*inner_, std::span(head, prefix + 2)); !st) {
        co_return Fail(st.error());
      }
      size_t length = static_cast<size_t>(head[prefix] << 8 | head[prefix + 1]);
      // An empty record carries nothing to deliver; a read returns bytes, so go on.
      if (length == 0) continue;
      if (length > out.size()) {
        auto n = co_await inner_->Read(out);
        if (!n) co_return Fail(Is(n.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : n.error());
        remain_ = length - *n;
        co_return *n;
      }
      if (auto st = co_await ReadRecordPart(out.first(length)); !st) co_return Fail(st.error());
      co_return length;
    }
  }

 private:
  net::Awaitable<Status> ReadRecordPart(std::span<uint8_t> out) {
    auto st = co_await net::ReadFull(*inner_, out);
    if (!st && Is(st.error(), ErrEOF())) co_return Fail(net::ErrUnexpectedEOF());
    co_return st;
  }

  std::string server_;
  bool firstRequest_ = true;   // write side
  bool firstResponse_ = true;  // read side, with remain_
  size_t remain_ = 0;
};

void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

size_t MaxHelloData(size_t serverLen) {
  return kRecordMax > kHelloFixed + serverLen ? kRecordMax - kHelloFixed - serverLen : 0;
}

std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server) {
  const size_t d = data.size();
  const size_t s = server.size();
  std::vector<uint8_t> out;
  out.reserve(kHelloFixed + d + s);
  out.insert(out.end(), {0x16, 0x03, 0x01});
  PutU16(out, 212 + d + s);
  out.push_back(0x01);
  size_t handshake = 208 + d + s;
  out.insert(out.end(), {static_cast<uint8_t>(handshake >> 16),
                         static_cast<uint8_t>(handshake >> 8), static_cast<uint8_t>(handshake)});
  out.insert(out.end(), {0x03, 0x03});
  uint32_t now = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
  out.insert(out.end(), {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                         static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)});
  uint8_t random[28 + 32];
  SecureRandom(random);
  out.insert(out.end(), random, random + 28);
  out.push_back(0x20);
  out.insert(out.end(), random + 28, random + 60);
  static constexpr uint16_t kSuites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B,
                                         0xC02F, 0x009E, 0xC024, 0xC028, 0x006B, 0xC023, 0xC027,
                                         0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013, 0x0033,
                                         0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
  PutU16(out, sizeof kSuites);
  for (uint16_t suite : kSuites) PutU16(out, suite);
  out.insert(out.end(), {0x01, 0x00});
  PutU16(out, 79 + d + s);
  // session ticket: the data itself
  PutU16(out, 0x0023);
  PutU16(out, d);
  out.insert(out.end(), data.begin(), data.end());
  // server name
  PutU16(out, 0x0000);
  PutU16(out, s + 5);
  PutU16(out, s + 3);
  out.push_back(0x00);
  PutU16(out, s);
  out.insert(out.end(), server.begin(), server.end());
  // EC point formats, supported groups, signature algorithms, encrypt-then-MAC, EMS
  out.insert(out.end(), {0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  out.insert(out.end(),
             {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  out.insert(out.end(), {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
  static constexpr uint16_t kSignatures[] = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502,
                                             0x0503, 0x0401, 0x0402, 0x0403, 0x0301,
                                             0x0302, 0x0303, 0x0201, 0x0202, 0x0203};
  for (uint16_t sig : kSignatures) PutU16(out, sig);
  out.insert(out.end(), {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return out;
}

std::unique_ptr<net::Conn> NewHTTPObfs(std::unique_ptr<net::Conn> conn, std::string host,
                                       std::string port) {
  return std::make_unique<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

std::unique_ptr<net::Conn> NewTLSObfs(std::unique_ptr<net::Conn> conn, std::string server) {
  return std::make_unique<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace tessik::obfs
