#include "common/net/io.h"

namespace tessik::net {

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::Sentinel("unexpected EOF"));
  return e;
}

Awaitable<Status> ReadFull(Conn& conn, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await conn.Read(out.subspan(got));
    if (!n) {
      if (got > 0 && Is(n.error(), ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    // A read that returns nothing without an error would spin here forever.
    if (*n == 0) co_return Fail(got > 0 ? ErrUnexpectedEOF() : ErrEOF());
    got += *n;
  }
  co_return Status{};
}

}  // namespace tessik::net
