#include "transport/tuic/pool.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/packet/packet.h"
#include "common/net/stream_wrappers.h"
#include "common/run_on.h"
#include "common/runtime.h"

namespace tessik::tuic {

namespace {
constexpr auto kIdle = std::chrono::minutes(30);
}

std::shared_ptr<PoolClient> PoolClient::NewV4(const v4::ClientOption& option, DialFunc dial) {
  return std::make_shared<PoolClient>(
      [option, dial](bool udp, asio::any_io_executor home) {
        return v4::NewClient(option, udp, dial, std::move(home));
      },
      Now{});
}

std::shared_ptr<PoolClient> PoolClient::NewV5(const v5::ClientOption& option, DialFunc dial) {
  return std::make_shared<PoolClient>(
      [option, dial](bool udp, asio::any_io_executor home) {
        return v5::NewClient(option, udp, dial, std::move(home));
      },
      Now{});
}

PoolClient::PoolClient(Factory factory, Now now)
    : factory_(std::move(factory)),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

std::shared_ptr<Client> PoolClient::NewClient(bool udp, const asio::any_io_executor& home) {
  List& list = ListOf(udp);
  std::lock_guard lock(list.mu);
  auto client = factory_(udp, home);
  client->SetLastVisited(now_());
  list.clients.push_front(client);
  return client;
}

std::shared_ptr<Client> PoolClient::GetClient(bool udp, const asio::any_io_executor& home) {
  List& list = ListOf(udp);
  std::shared_ptr<Client> best;
  {
    std::lock_guard lock(list.mu);
    for (const auto& client : list.clients) {
      if (!best || client->OpenStreams() < best->OpenStreams()) best = client;
    }
    const TimePoint now = now_();
    for (auto it = list.clients.begin(); it != list.clients.end();) {
      const auto& client = *it;
      if (client != best && client->OpenStreams() == 0 && now - client->LastVisited() > kIdle) {
        client->Close();
        it = list.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!best) return NewClient(udp, home);
  best->SetLastVisited(now_());
  return best;
}

size_t PoolClient::Size(bool udp) {
  List& list = ListOf(udp);
  std::lock_guard lock(list.mu);
  return list.clients.size();
}

Task<Result<std::unique_ptr<net::Conn>>> PoolClient::DialContext(context::ContextPtr ctx,
                                                                 constant::MetadataPtr metadata) {
  auto home = co_await asio::this_coro::executor;
  auto conn = co_await GetClient(false, home)->DialContext(ctx, metadata);
  if (!conn && Is(conn.error(), ErrTooManyOpenStreams())) {
    conn = co_await NewClient(false, home)->DialContext(ctx, metadata);
  }
  if (!conn) co_return Fail(conn.error());
  co_return net::NewRefConn(std::move(*conn), shared_from_this());
}

namespace {

// Where a new UDP client's connection runs: another worker than the caller's. Every flow's
// packets meet on that one thread; the first flow, read on its own worker, would otherwise put
// its reading there too, taking that thread's time from all the others' packets.
asio::any_io_executor UdpHome(const asio::any_io_executor& caller) {
  if (!Workers::OnWorkerThread()) return caller;
  auto& workers = Workers::Default();
  auto home = workers.Next();
  if (SameWorker(home, caller)) home = workers.Next();
  return home;
}

}  // namespace

Task<Result<std::unique_ptr<net::PacketConn>>> PoolClient::ListenPacket(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  const auto home = UdpHome(co_await asio::this_coro::executor);
  auto conn = co_await GetClient(true, home)->ListenPacket(ctx, metadata);
  if (!conn && Is(conn.error(), ErrTooManyOpenStreams())) {
    conn = co_await NewClient(true, home)->ListenPacket(ctx, metadata);
  }
  if (!conn) co_return Fail(conn.error());
  co_return std::unique_ptr<net::PacketConn>(
      packet::NewRefPacketConn(std::move(*conn), shared_from_this()));
}

}  // namespace tessik::tuic
