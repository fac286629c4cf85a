#include "common/net/stream_wrappers.h"

#include <algorithm>
#include <cstring>

#include "common/net/socket_conn.h"

namespace tessik::net {

const Error& ErrBufferFull() {
  static const Error& e = *new Error(Error::New("bufio: buffer full"));
  return e;
}

// ---------------------------------------------------------------- BufReader

BufReader::BufReader(Conn* source, size_t size) : source_(source), size_(size) {}

BufReader::~BufReader() = default;

std::optional<Error> BufReader::TakeError() {
  return std::exchange(err_, std::nullopt);
}

void BufReader::Acquire() {
  if (buf_.data != nullptr) return;
  storage_ = pool::ScopedSlice(size_);
  buf_ = storage_.Raw();
  r_ = w_ = 0;
}

void BufReader::ReleaseIfDrained() {
  if (r_ != w_ || buf_.data == nullptr) return;
  storage_.Reset();
  buf_ = {};
  r_ = w_ = 0;
}

Awaitable<void> BufReader::Fill() {
  if (buf_.data == nullptr && source_ != nullptr) {
    // Connections that are many and quiet (a peek for early data that never comes) should not
    // each hold a buffer while they wait.
    if (auto* socket = dynamic_cast<SocketReadiness*>(source_)) {
      if (auto ready = co_await socket->WaitReadable(); !ready) {
        err_ = ready.error();
        co_return;
      }
    }
  }
  Acquire();
  if (r_ > 0) {
    std::memmove(buf_.data, buf_.data + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= size_ || source_ == nullptr) co_return;
  auto n = co_await source_->Read({buf_.data + w_, size_ - w_});
  if (!n) {
    err_ = n.error();
    ReleaseIfDrained();
    co_return;
  }
  w_ += *n;
}

Awaitable<Result<size_t>> BufReader::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return 0;
  if (r_ == w_) {
    if (auto e = TakeError()) co_return Fail(*e);
    if (out.size() >= size_) {
      // Nothing buffered and a large read: skip the copy.
      auto n = co_await source_->Read(out);
      if (n && *n > 0) last_byte_ = out[*n - 1];
      co_return n;
    }
    r_ = w_ = 0;
    co_await Fill();
    if (r_ == w_) {
      if (auto e = TakeError()) co_return Fail(*e);
      co_return 0;
    }
  }
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data + r_, n);
  r_ += n;
  last_byte_ = out[n - 1];
  ReleaseIfDrained();
  co_return n;
}

Awaitable<Result<uint8_t>> BufReader::ReadByte() {
  while (r_ == w_) {
    if (auto e = TakeError()) co_return Fail(*e);
    co_await Fill();
  }
  uint8_t b = buf_.data[r_++];
  last_byte_ = b;
  co_return b;
}

Status BufReader::UnreadByte() {
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Fail("bufio: invalid use of UnreadByte");
  Acquire();
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;
  }
  buf_.data[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  return {};
}

Awaitable<Result<std::span<const uint8_t>>> BufReader::Peek(size_t n) {
  if (n > size_) co_return Fail(ErrBufferFull());
  while (w_ - r_ < n && !err_) co_await Fill();
  if (w_ - r_ < n) co_return Fail(*TakeError());
  last_byte_ = -1;
  co_return std::span<const uint8_t>(buf_.data + r_, n);
}

Awaitable<Result<size_t>> BufReader::Discard(size_t n) {
  size_t left = n;
  for (;;) {
    size_t skip = std::min(left, w_ - r_);
    r_ += skip;
    left -= skip;
    if (left == 0) {
      ReleaseIfDrained();
      co_return n;
    }
    if (auto e = TakeError()) co_return Fail(*e);
    co_await Fill();
  }
}

size_t BufReader::DiscardBuffered(size_t n) {
  size_t skip = std::min(n, w_ - r_);
  r_ += skip;
  ReleaseIfDrained();
  return skip;
}

bool BufReader::AppendData(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  if (n > size_) return false;
  Acquire();
  if ((size_ - w_) + r_ < n) return false;
  if (size_ - w_ < n) {
    std::memmove(buf_.data, buf_.data + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (n > 0) std::memcpy(buf_.data + w_, bytes.data(), n);
  w_ += n;
  return true;
}

// ---------------------------------------------------------------- BufferedConn

BufferedConn::BufferedConn(std::unique_ptr<Conn> conn, std::shared_ptr<BufReader> reader,
                           bool peeked)
    : ConnWrapper(std::move(conn)), reader_(std::move(reader)), peeked_(peeked) {
  if (reader_) reader_->SetSource(inner_.get());
}

std::unique_ptr<Conn> BufferedConn::New(std::unique_ptr<Conn> conn) {
  if (dynamic_cast<BufferedConn*>(conn.get()) != nullptr) return conn;
  auto reader = std::make_shared<BufReader>(conn.get());
  return std::make_unique<BufferedConn>(std::move(conn), std::move(reader), false);
}

std::unique_ptr<Conn> NewBufferedConn(std::unique_ptr<Conn> conn) {
  return BufferedConn::New(std::move(conn));
}

std::unique_ptr<Conn> WarpConnWithBioReader(std::unique_ptr<Conn> conn,
                                            std::shared_ptr<BufReader> reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  if (auto* bc = dynamic_cast<BufferedConn*>(conn.get()); bc && bc->Reader() == reader) {
    return conn;
  }
  return std::make_unique<BufferedConn>(std::move(conn), std::move(reader), true);
}

Awaitable<Result<size_t>> BufferedConn::Read(std::span<uint8_t> out) {
  if (!reader_) return inner_->Read(out);
  return reader_->Read(out);
}

Awaitable<Status> BufferedConn::ReadBuffer(buf::IOBuffer& buffer) {
  if (reader_ && reader_->Buffered() > 0) {
    if (buffer.FreeLen() == 0) co_return Fail(ErrShortBuffer());
    auto n = co_await reader_->Read(buffer.FreeBytes());
    if (!n) co_return Fail(n.error());
    buffer.Extend(*n);
    co_return Status{};
  }
  co_return co_await inner_->ReadBuffer(buffer);
}

Awaitable<Result<uint8_t>> BufferedConn::ReadByte() {
  if (!reader_) co_return Fail("buffered reader is gone");
  co_return co_await reader_->ReadByte();
}

Status BufferedConn::UnreadByte() {
  if (!reader_) return Fail("buffered reader is gone");
  return reader_->UnreadByte();
}

Awaitable<Result<std::span<const uint8_t>>> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  if (!reader_) co_return Fail("buffered reader is gone");
  co_return co_await reader_->Peek(n);
}

std::span<const uint8_t> BufferedConn::PeekBuffered() {
  peeked_ = true;
  if (!reader_) return {};
  return reader_->BufferedBytes();
}

Awaitable<Result<size_t>> BufferedConn::Discard(size_t n) {
  if (!reader_) co_return Fail("buffered reader is gone");
  co_return co_await reader_->Discard(n);
}

bool BufferedConn::AppendData(std::span<const uint8_t> bytes) {
  return reader_ && reader_->AppendData(bytes);
}

buf::IOBuffer BufferedConn::ReadCached() {
  if (reader_ && reader_->Buffered() > 0) {
    auto bytes = reader_->BufferedBytes();
    auto view = buf::As({const_cast<uint8_t*>(bytes.data()), bytes.size()});
    reader_->ConsumeBuffered();
    return view;
  }
  reader_.reset();
  return {};
}

// ---------------------------------------------------------------- CachedConn

CachedConn::CachedConn(std::unique_ptr<Conn> conn, std::vector<uint8_t> data)
    : ConnWrapper(std::move(conn)), data_(std::move(data)) {}

std::unique_ptr<Conn> NewCachedConn(std::unique_ptr<Conn> conn, std::vector<uint8_t> data) {
  return std::make_unique<CachedConn>(std::move(conn), std::move(data));
}

Awaitable<Result<size_t>> CachedConn::Read(std::span<uint8_t> out) {
  if (offset_ < data_.size()) {
    size_t n = std::min(out.size(), data_.size() - offset_);
    std::memcpy(out.data(), data_.data() + offset_, n);
    offset_ += n;
    if (offset_ == data_.size()) {
      data_.clear();
      offset_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->Read(out);
}

buf::IOBuffer CachedConn::ReadCached() {
  if (data_.empty()) return {};
  handed_ = std::move(data_);
  data_.clear();
  std::span<uint8_t> rest(handed_.data() + offset_, handed_.size() - offset_);
  offset_ = 0;
  return buf::As(rest);
}

// ---------------------------------------------------------------- EarlyConn

EarlyConnWrapper::EarlyConnWrapper(std::unique_ptr<Conn> conn, ResponseFunc response)
    : ConnWrapper(std::move(conn)), res_func_(std::move(response)) {}

std::unique_ptr<Conn> NewEarlyConn(std::unique_ptr<Conn> conn, ResponseFunc response) {
  return std::make_unique<EarlyConnWrapper>(std::move(conn), std::move(response));
}

Awaitable<Status> EarlyConnWrapper::Response() {
  if (!done_) {
    auto guard = co_await res_once_.Lock();
    if (!guard) co_return Fail(guard.error());
    if (!done_) {
      Status s = co_await res_func_();
      if (!s) res_err_ = s.error();
      done_ = true;
    }
  }
  if (res_err_) co_return Fail(*res_err_);
  co_return Status{};
}

Awaitable<Result<size_t>> EarlyConnWrapper::Read(std::span<uint8_t> out) {
  if (auto s = co_await Response(); !s) co_return Fail(s.error());
  co_return co_await inner_->Read(out);
}

Awaitable<Status> EarlyConnWrapper::ReadBuffer(buf::IOBuffer& buffer) {
  if (auto s = co_await Response(); !s) co_return Fail(s.error());
  co_return co_await inner_->ReadBuffer(buffer);
}

std::unique_ptr<Conn> NewRefConn(std::unique_ptr<Conn> conn, std::shared_ptr<void> ref) {
  return std::make_unique<RefConn>(std::move(conn), std::move(ref));
}

}  // namespace tessik::net
