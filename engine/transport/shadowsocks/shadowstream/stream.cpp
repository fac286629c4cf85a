#include "transport/shadowsocks/shadowstream/stream.h"

#include <algorithm>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "common/pool/alloc.h"
#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowstream {

namespace {
// Bytes encrypted per write of the connection beneath.
constexpr size_t kWriteBatch = 32768;
}  // namespace

Conn::Conn(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Cipher> method)
    : CipherConn(std::move(inner)), method_(std::move(method)) {}

Conn::~Conn() = default;

Result<std::span<const uint8_t>> Conn::ObtainWriteIV() {
  auto iv = std::span(writeIV_).first(method_->IVSize());
  if (!haveWriteIV_) {
    if (auto s = shadowsocks::RandomBytes(iv); !s) return Fail(s.error());
    haveWriteIV_ = true;
  }
  return iv;
}

net::Awaitable<Result<std::span<const uint8_t>>> Conn::ObtainReadIV() {
  auto iv = std::span(readIV_).first(method_->IVSize());
  if (!haveReadIV_) {
    if (auto s = co_await net::ReadFull(*inner_, iv); !s) co_return Fail(s.error());
    haveReadIV_ = true;
  }
  co_return iv;
}

net::Awaitable<Status> Conn::StartReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return Fail(iv.error());
  auto stream = method_->Decrypter(*iv);
  if (!stream) co_return Fail(stream.error());
  reader_ = std::move(*stream);
  co_return Status{};
}

net::Awaitable<Status> Conn::StartWriter() {
  // The IV stays chosen when a step fails, so a later write sends the same one again.
  auto iv = ObtainWriteIV();
  if (!iv) co_return Fail(iv.error());
  if (auto w = co_await inner_->Write(*iv); !w) co_return Fail(w.error());
  auto stream = method_->Encrypter(*iv);
  if (!stream) co_return Fail(stream.error());
  writer_ = std::move(*stream);
  co_return Status{};
}

net::Awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> out) {
  if (!reader_) {
    if (auto s = co_await StartReader(); !s) co_return Fail(s.error());
  }
  auto n = co_await inner_->Read(out);
  if (!n) co_return Fail(n.error());
  reader_->XORKeyStream(out.data(), out.data(), *n);
  co_return *n;
}

net::Awaitable<Status> Conn::ReadBuffer(buf::IOBuffer& buffer) {
  if (!reader_) {
    if (auto s = co_await StartReader(); !s) co_return Fail(s.error());
  }
  size_t before = buffer.Len();
  if (auto s = co_await inner_->ReadBuffer(buffer); !s) co_return Fail(s.error());
  auto fresh = buffer.Bytes().subspan(before);
  reader_->XORKeyStream(fresh.data(), fresh.data(), fresh.size());
  co_return Status{};
}

net::Awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> bytes) {
  if (!writer_) {
    if (auto s = co_await StartWriter(); !s) co_return Fail(s.error());
  }
  if (bytes.empty()) co_return 0;
  pool::ScopedSlice sealed(std::min(bytes.size(), kWriteBatch));
  for (size_t done = 0; done < bytes.size();) {
    size_t n = std::min(sealed.size(), bytes.size() - done);
    writer_->XORKeyStream(sealed.data(), bytes.data() + done, n);
    if (auto w = co_await inner_->Write({sealed.data(), n}); !w) co_return Fail(w.error());
    done += n;
  }
  co_return bytes.size();
}

net::Awaitable<Status> Conn::WriteBuffer(buf::IOBuffer buffer) {
  if (buffer.IsEmpty()) co_return Status{};
  if (!writer_) {
    if (auto s = co_await StartWriter(); !s) co_return Fail(s.error());
  }
  // The buffer is ours: encrypt it where it is.
  auto bytes = buffer.Bytes();
  writer_->XORKeyStream(bytes.data(), bytes.data(), bytes.size());
  co_return co_await inner_->WriteBuffer(std::move(buffer));
}

net::Awaitable<Result<int64_t>> Conn::ReadFrom(net::Conn& source) {
  if (!writer_) {
    if (auto s = co_await StartWriter(); !s) co_return Fail(s.error());
  }
  int64_t total = 0;
  for (;;) {
    buf::IOBuffer chunk = buf::NewSize(kWriteBatch);
    if (auto s = co_await source.ReadBuffer(chunk); !s) {
      if (Is(s.error(), ErrEOF())) co_return total;
      co_return Fail(s.error());
    }
    size_t n = chunk.Len();
    if (n == 0) continue;
    if (auto s = co_await WriteBuffer(std::move(chunk)); !s) co_return Fail(s.error());
    total += static_cast<int64_t>(n);
  }
}

net::Awaitable<Result<buf::IOBuffer>> Conn::WaitReadBuffer() {
  if (!reader_) {
    if (auto s = co_await StartReader(); !s) co_return Fail(s.error());
  }
  // An idle connection holds no buffer: take one only once bytes are there.
  if (auto* socket = dynamic_cast<net::SocketReadiness*>(inner_.get())) {
    if (auto s = co_await socket->WaitReadable(); !s) co_return Fail(s.error());
  }
  buf::IOBuffer buffer = room_.NewBuffer(net::kStreamChunkSize);
  if (auto s = co_await ReadBuffer(buffer); !s) co_return Fail(s.error());
  room_.PostReturn(buffer);
  co_return buffer;
}

}  // namespace tessik::shadowstream
