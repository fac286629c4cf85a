#include "dns/client_plain.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/host_port.h"
#include "common/sync/channel.h"
#include "dns/exchange.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

using Holder = ReplyHolder;

// The exchange proper, in a task of its own so that the caller can leave at once when its
// context ends; closing the connection then ends this task too.
Task<void> RunExchange(std::shared_ptr<net::Conn> conn, std::vector<uint8_t> wire, uint16_t id,
                       size_t receiveSize, bool udp, context::ContextPtr ctx,
                       tunnel::DNSDialerPtr dialer, std::string host, std::string port,
                       std::string question, std::shared_ptr<Holder> holder) {
  auto reply = co_await ExchangeWire(*conn, wire, id, udp, receiveSize);
  if (udp && reply && reply->truncated) {
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port,
                 question);
    std::string target = net::JoinHostPort(host, port);
    auto tcp = co_await dialer->DialContext(ctx, "tcp", target);
    if (!tcp) {
      holder->TrySend(Fail(tcp.error()));
      co_return;
    }
    auto full = co_await ExchangeWire(**tcp, wire, id, false, receiveSize);
    holder->TrySend(std::move(full));
    (*tcp)->Close();
    co_return;
  }
  holder->TrySend(std::move(reply));
}

}  // namespace

std::string client::Address() {
  return fmt::format("{}://{}", schema_, net::JoinHostPort(host_, port_));
}

Task<Result<Msg>> client::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  bool udp = schema_ == "udp";
  auto wire = query.Pack();
  if (!wire) co_return Fail(wire.error());
  uint16_t id = query.id;
  size_t receiveSize = UdpReceiveSize(query);
  std::string question = query.question.empty() ? std::string() : query.question.front().String();

  std::string network = udp ? "udp" : "tcp";
  std::string target = net::JoinHostPort(host_, port_);
  auto dialed = co_await dialer_->DialContext(ctx, network, target);
  if (!dialed) co_return Fail(dialed.error());
  std::shared_ptr<net::Conn> conn = std::move(*dialed);

  auto holder = std::make_shared<Holder>(1);
  auto executor = co_await asio::this_coro::executor;
  Spawn(executor, RunExchange(conn, std::move(*wire), id, receiveSize, udp, ctx, dialer_, host_,
                              port_, std::move(question), holder));
  auto result = co_await AwaitReply(ctx, holder);
  conn->Close();
  co_return result;
}

std::shared_ptr<client> newClient(std::string_view address, resolver::ResolverPtr bootstrap,
                                  std::string_view net, const std::map<std::string, std::string>&,
                                  std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                  std::string proxyName) {
  auto hp = splitAddress(address);
  auto dialer =
      tunnel::NewDNSDialer(std::move(bootstrap), std::move(proxyAdapter), std::move(proxyName));
  return std::make_shared<client>(std::move(hp.host), std::move(hp.port), std::move(dialer),
                                  net.starts_with("tcp") ? "tcp" : "udp");
}

}  // namespace tessik::dns
