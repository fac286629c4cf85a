#pragma once
// One DNS exchange on an open connection, as the plain, TLS and system upstreams do it: the
// query out, the reply back, both within 5 seconds of the start. Datagram form: the query is
// one datagram, replies with another id are skipped. Stream form (RFC 1035, 4.2.2): each
// message carries a 2-byte big-endian length, and a reply with another id is an error.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/sync/channel.h"
#include "context/context.h"
#include "dns/msg/msg.h"

namespace tessik::dns {

// The time limit of one exchange, for the write and the read together.
inline constexpr std::chrono::seconds kExchangeTimeout{5};

// The receive buffer of a datagram exchange: the payload size that the query's OPT record
// advertises when it is at least 512, else 4096 bytes.
size_t UdpReceiveSize(const dnsmsg::Msg& query);

// `wire` is the packed query; `id` its id; `receiveSize` the datagram buffer (unused for
// streams). Deadlines of `conn` are set here.
Task<Result<dnsmsg::Msg>> ExchangeWire(net::Conn& conn, std::span<const uint8_t> wire, uint16_t id,
                                       bool datagram, size_t receiveSize);

// Where an exchange running in a task of its own leaves its result (one place).
using ReplyHolder = sync::Channel<Result<dnsmsg::Msg>>;
// The result left in `holder`, or the end of `ctx` when that comes first (the task's result is
// then dropped).
Task<Result<dnsmsg::Msg>> AwaitReply(context::ContextPtr ctx, std::shared_ptr<ReplyHolder> holder);

// Packs `query` and runs ExchangeWire.
Task<Result<dnsmsg::Msg>> ExchangeOnConn(net::Conn& conn, const dnsmsg::Msg& query, bool datagram);

}  // namespace tessik::dns
