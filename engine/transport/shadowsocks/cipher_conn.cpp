#include "transport/shadowsocks/cipher_conn.h"

#include "common/net/socket_conn.h"

namespace tessik::shadowsocks {

bool CipherConn::NeedAdditionalReadDeadline() const {
  return !net::HasOwnReadDeadlines(inner_.get());
}

net::Awaitable<Result<int64_t>> CipherConn::WriteTo(net::Conn& destination) {
  int64_t total = 0;
  for (;;) {
    auto chunk = co_await WaitReadBuffer();
    if (!chunk) {
      if (Is(chunk.error(), ErrEOF())) co_return total;
      co_return Fail(chunk.error());
    }
    size_t n = chunk->Len();
    if (auto s = co_await destination.WriteBuffer(std::move(*chunk)); !s) {
      co_return Fail(s.error());
    }
    total += static_cast<int64_t>(n);
  }
}

}  // namespace tessik::shadowsocks
