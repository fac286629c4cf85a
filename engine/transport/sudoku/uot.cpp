#include "transport/sudoku/uot.h"

#include <cstring>

#include "common/net/addr.h"
#include "common/net/io.h"
#include "transport/sudoku/protocol.h"

namespace tessik::sudoku {

net::Awaitable<Status> WriteDatagram(net::Conn& conn, std::string_view target,
                                     std::span<const uint8_t> payload) {
  auto address = EncodeAddress(target);
  if (!address) co_return Fail(address.error());
  if (payload.size() > 65535) co_return Fail(Errorf("payload too large: {}", payload.size()));
  std::vector<uint8_t> frame;
  frame.reserve(4 + address->size() + payload.size());
  frame.push_back(static_cast<uint8_t>(address->size() >> 8));
  frame.push_back(static_cast<uint8_t>(address->size()));
  frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<uint8_t>(payload.size()));
  frame.insert(frame.end(), address->begin(), address->end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (auto n = co_await conn.Write(frame); !n) co_return Fail(n.error());
  co_return Status{};
}

net::Awaitable<Result<Datagram>> ReadDatagram(net::Conn& conn) {
  std::array<uint8_t, 4> head{};
  if (auto st = co_await net::ReadFull(conn, head); !st) co_return Fail(st.error());
  const size_t addrLen = static_cast<size_t>(head[0]) << 8 | head[1];
  const size_t payLen = static_cast<size_t>(head[2]) << 8 | head[3];
  if (addrLen == 0) co_return Fail(Errorf("invalid address length: {}", addrLen));
  std::vector<uint8_t> address(addrLen);
  if (auto st = co_await net::ReadFull(conn, address); !st) co_return Fail(st.error());
  size_t used = 0;
  auto target = DecodeAddressBytes(address, &used);
  if (!target) co_return Fail(target.error());
  Datagram d;
  d.target = std::move(*target);
  d.payload.resize(payLen);
  if (payLen > 0) {
    if (auto st = co_await net::ReadFull(conn, d.payload); !st) co_return Fail(st.error());
  }
  co_return d;
}

net::Awaitable<Result<net::ReadFromResult>> UoTPacketConn::ReadFrom(std::span<uint8_t> buffer) {
  auto guard = co_await readMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  auto d = co_await ReadDatagram(*conn_);
  if (!d) co_return Fail(d.error());
  const size_t n = std::min(buffer.size(), d->payload.size());
  if (n > 0) std::memcpy(buffer.data(), d->payload.data(), n);
  auto from = net::SocksAddress::Parse(d->target);
  co_return net::ReadFromResult{n, from ? from->ToUdpAddr() : net::Addr()};
}

net::Awaitable<Result<size_t>> UoTPacketConn::WriteTo(std::span<const uint8_t> bytes,
                                                      const net::Addr& to) {
  if (!to.IsValid()) co_return Fail("address is nil");
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (auto st = co_await WriteDatagram(*conn_, to.ToSocks().String(), bytes); !st) {
    co_return Fail(st.error());
  }
  co_return bytes.size();
}

}  // namespace tessik::sudoku
