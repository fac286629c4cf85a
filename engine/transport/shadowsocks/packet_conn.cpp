#include "transport/shadowsocks/packet_conn.h"

#include <cstring>

#include "common/pool/alloc.h"

namespace tessik::shadowsocks {

net::Awaitable<Result<size_t>> CodecPacketConn::WriteTo(std::span<const uint8_t> payload,
                                                        const net::Addr& to) {
  pool::ScopedSlice buffer(kPacketBufferSize);
  auto datagram = Seal(buffer.Span(), payload);
  if (!datagram) co_return Fail(datagram.error());
  if (auto w = co_await inner_->WriteTo(*datagram, to); !w) co_return Fail(w.error());
  co_return payload.size();
}

net::Awaitable<Result<net::ReadFromResult>> CodecPacketConn::ReadFrom(std::span<uint8_t> buffer) {
  if (buffer.size() < MinReadBuffer()) co_return Fail(ErrShortBuffer());
  auto got = co_await inner_->ReadFrom(buffer);
  if (!got) co_return Fail(got.error());
  auto plain = Open(buffer.first(got->n));
  if (!plain) co_return Fail(plain.error());
  std::memmove(buffer.data(), plain->data(), plain->size());
  co_return net::ReadFromResult{plain->size(), std::move(got->from)};
}

net::Awaitable<Result<net::WaitReadResult>> CodecPacketConn::WaitReadFrom() {
  auto got = co_await inner_->WaitReadFrom();
  if (!got) co_return Fail(got.error());
  // An empty datagram comes without storage; it opens like any other too short one.
  std::span<uint8_t> bytes = got->data.HasStorage() ? got->data.Bytes() : std::span<uint8_t>{};
  auto plain = Open(bytes);
  if (!plain) {
    got->data.Release();
    co_return Fail(plain.error());
  }
  if (!plain->empty()) {
    got->data.Advance(static_cast<size_t>(plain->data() - bytes.data()));
  } else {
    got->data.Advance(got->data.Len());
  }
  got->data.Truncate(plain->size());
  co_return std::move(*got);
}

}  // namespace tessik::shadowsocks
