#include "dns/exchange.h"

#include "common/net/io.h"

namespace tessik::dns {

Task<Result<dnsmsg::Msg>> AwaitReply(context::ContextPtr ctx, std::shared_ptr<ReplyHolder> holder) {
  // The end of the caller's context takes the holder's one place first when it comes before
  // the task's result. Cheaper per query than racing two tasks.
  std::weak_ptr<context::Context> weakCtx = ctx;
  auto stop = context::AfterFunc(ctx, [holder, weakCtx] {
    auto ended = weakCtx.lock();
    holder->TrySend(Fail(ended ? ended->Err().value_or(context::ErrCanceled()) : CanceledError()));
  });
  auto result = co_await holder->Receive();
  stop();
  if (!result) co_return Fail(CanceledError());
  co_return std::move(*result);
}

size_t UdpReceiveSize(const dnsmsg::Msg& query) {
  if (const auto* opt = query.IsEdns0(); opt && dnsmsg::OptUdpSize(*opt) >= dnsmsg::MinMsgSize) {
    return dnsmsg::OptUdpSize(*opt);
  }
  return dnsmsg::DefaultMsgSize;
}

Task<Result<dnsmsg::Msg>> ExchangeWire(net::Conn& conn, std::span<const uint8_t> wire, uint16_t id,
                                       bool datagram, size_t receiveSize) {
  conn.SetDeadline(net::DeadlineAfter(kExchangeTimeout));
  if (datagram) {
    if (auto sent = co_await conn.Write(wire); !sent) co_return Fail(sent.error());
    std::vector<uint8_t> buffer(receiveSize);
    for (;;) {
      auto n = co_await conn.Read(buffer);
      if (!n) co_return Fail(n.error());
      auto reply = dnsmsg::Msg::FromWire(std::span(buffer).first(*n));
      if (!reply) co_return Fail(reply.error());
      // A late answer to an earlier query on a reused port, or a spoofing attempt.
      if (reply->id != id) continue;
      co_return std::move(*reply);
    }
  }
  if (wire.size() > dnsmsg::MaxMsgSize) co_return Fail("dns: message too large");
  std::vector<uint8_t> framed(wire.size() + 2);
  framed[0] = static_cast<uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  if (auto sent = co_await conn.Write(framed); !sent) co_return Fail(sent.error());
  uint8_t lengthBytes[2];
  if (auto st = co_await net::ReadFull(conn, lengthBytes); !st) co_return Fail(st.error());
  size_t length = (size_t(lengthBytes[0]) << 8) | lengthBytes[1];
  if (length < dnsmsg::HeaderSize) co_return Fail(dnsmsg::ErrShortRead());
  std::vector<uint8_t> body(length);
  if (auto st = co_await net::ReadFull(conn, body); !st) co_return Fail(st.error());
  auto reply = dnsmsg::Msg::FromWire(body);
  if (!reply) co_return Fail(reply.error());
  if (reply->id != id) co_return Fail(dnsmsg::ErrId());
  co_return std::move(*reply);
}

Task<Result<dnsmsg::Msg>> ExchangeOnConn(net::Conn& conn, const dnsmsg::Msg& query, bool datagram) {
  auto wire = query.Pack();
  if (!wire) co_return Fail(wire.error());
  co_return co_await ExchangeWire(conn, *wire, query.id, datagram, UdpReceiveSize(query));
}

}  // namespace tessik::dns
