#include "transport/smux/stream_queue.h"

#include "common/net/io.h"

namespace tessik::smux {

size_t StreamQueue::Take(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !received.empty()) {
    n += received.front().Read(out.subspan(n));
    if (received.front().IsEmpty()) received.pop_front();
  }
  return n;
}

size_t StreamQueue::Drop() {
  size_t unread = 0;
  for (auto& b : received) unread += b.Len();
  received.clear();
  return unread;
}

Task<Result<buf::IOBuffer>> ReadPayload(net::Conn& conn, size_t length) {
  buf::IOBuffer data;
  if (length == 0) co_return data;
  data = buf::NewSize(length);
  auto body = co_await net::ReadFull(conn, data.FreeBytes().first(length));
  if (!body) co_return Fail(Is(body.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : body.error());
  data.Extend(length);
  co_return data;
}

}  // namespace tessik::smux
