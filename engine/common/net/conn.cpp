#include "common/net/conn.h"

namespace tessik::net {

Awaitable<Status> Conn::ReadBuffer(buf::IOBuffer& buffer) {
  if (buffer.FreeLen() == 0) co_return Fail(ErrShortBuffer());
  auto n = co_await Read(buffer.FreeBytes());
  if (!n) co_return Fail(n.error());
  buffer.Extend(*n);
  co_return Status{};
}

Awaitable<Status> Conn::WriteBuffer(buf::IOBuffer buffer) {
  if (buffer.IsEmpty()) co_return Status{};
  auto n = co_await Write(buffer.Bytes());
  buffer.Release();
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

Awaitable<Result<size_t>> Conn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    auto n = co_await Write(part);
    if (!n) co_return Fail(n.error());
    total += part.size();
  }
  co_return total;
}

}  // namespace tessik::net
