#include "transport/tuic/server.h"

#include <atomic>
#include <random>

#include "common/run_on.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/types/stream_conn.h"
#include "transport/tuic/v4/server.h"
#include "transport/tuic/v5/server.h"

namespace tessik::tuic {

struct Server::State {
  ServerOption option;
  asio::any_io_executor executor;
  std::unique_ptr<quic::Listener> listener;
  std::shared_ptr<const v4::ServerOption> v4;
  std::shared_ptr<const v5::ServerOption> v5;
  std::vector<asio::any_io_executor> workers;
  std::atomic<size_t> next{0};

  // The next of the workers (round-robin) other than `home`; `home` when there is none.
  asio::any_io_executor NextWorkerBeside(const asio::any_io_executor& home) {
    for (size_t i = 0; i < workers.size(); ++i) {
      const auto& worker = workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()];
      if (!SameWorker(worker, home)) return worker;
    }
    return home;
  }
};

namespace {

struct Handlers {
  std::unique_ptr<ServerHandler> v4;
  std::unique_ptr<ServerHandler> v5;
  ServerHandler* For(uint8_t version) const {
    if (version == v4::kVersion) return v4.get();
    if (version == v5::kVersion) return v5.get();
    return nullptr;
  }
};

std::string RandomUuid() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  v5::Uuid u{};
  for (size_t i = 0; i < u.size(); i += 8) {
    const uint64_t r = rng();
    for (size_t j = 0; j < 8; ++j) u[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  return v5::UuidText(u);
}

Task<void> StreamLoop(ConnPtr conn, std::shared_ptr<Handlers> handlers,
                      asio::any_io_executor executor) {
  for (;;) {
    auto stream = co_await conn->AcceptStream();
    if (!stream) co_return;
    auto wrapped = net::NewBufferedConn(std::make_unique<StreamConn>(
        executor, std::move(*stream), conn->LocalAddr(), conn->RemoteAddr(), nullptr));
    Spawn(executor, [handlers, c = std::move(wrapped)]() mutable -> Task<void> {
      auto* buffered = dynamic_cast<net::BufferedConn*>(c.get());
      auto first = co_await buffered->Peek(1);
      if (!first) {
        (void)c->Close();
        co_return;
      }
      ServerHandler* handler = handlers->For((*first)[0]);
      if (handler == nullptr) {
        // A version not served here: reset at once rather than left open.
        if (auto* stream = dynamic_cast<StreamConn*>(buffered->UpstreamConn())) stream->Reset(0);
        co_return;
      }
      (void)co_await handler->HandleStream(std::move(c));
    });
  }
}

Task<void> UniStreamLoop(ConnPtr conn, std::shared_ptr<Handlers> handlers,
                         asio::any_io_executor executor) {
  for (;;) {
    auto stream = co_await conn->AcceptUniStream();
    if (!stream) co_return;
    Spawn(executor, [handlers, s = std::move(*stream)]() mutable -> Task<void> {
      net::BufReader reader(s.get());
      auto first = co_await reader.Peek(1);
      if (first) {
        if (ServerHandler* handler = handlers->For((*first)[0])) {
          (void)co_await handler->HandleUniStream(reader);
        }
      }
      s->CancelRead(0);
    });
  }
}

Task<void> DatagramLoop(ConnPtr conn, std::shared_ptr<Handlers> handlers,
                        asio::any_io_executor executor) {
  // Queued datagrams are taken in place, each into the storage the one before it held; only an
  // empty queue is waited for.
  std::vector<uint8_t> datagram;
  for (;;) {
    if (!conn->TryReceiveDatagram(datagram)) {
      auto received = co_await conn->ReceiveDatagram();
      if (!received) co_return;
      datagram = std::move(*received);
    }
    if (datagram.empty()) continue;
    ServerHandler* handler = handlers->For(datagram[0]);
    if (handler == nullptr) continue;
    // Once authenticated a packet is queued for its association without waiting: here, in
    // order, without a task of its own. Before that it waits in a task, and the packets behind
    // it go on.
    if (handler->AuthOk()) {
      if (!handler->HandleMessageNow(datagram)) {
        (void)co_await handler->HandleMessage(std::exchange(datagram, {}));
      }
      continue;
    }
    Spawn(executor, [handlers, handler, d = std::exchange(datagram, {})]() mutable -> Task<void> {
      (void)co_await handler->HandleMessage(std::move(d));
    });
  }
}

Task<void> Handle(std::shared_ptr<Server::State> state, ConnPtr conn) {
  const ServerOption& option = state->option;
  SetCongestionController(*conn, option.congestionController, option.cwnd, option.bbrProfile);
  auto handlers = std::make_shared<Handlers>();
  const std::string uuid = RandomUuid();
  // Everything of the connection runs on its own worker.
  const auto executor = conn->Executor();
  if (state->v4) handlers->v4 = v4::NewServerHandler(state->v4, conn, executor, uuid);
  if (state->v5) handlers->v5 = v5::NewServerHandler(state->v5, conn, executor, uuid);
  // Each association is drained beside the connection, on a worker of its own when the server
  // has others: its packets then reach their flow while the connection reads on.
  auto nextWorker = [state, executor]() { return state->NextWorkerBeside(executor); };
  for (auto* handler : {handlers->v4.get(), handlers->v5.get()}) {
    if (handler != nullptr) handler->Attach(handlers, nextWorker);
  }
  Spawn(executor, UniStreamLoop(conn, handlers, executor));
  Spawn(executor, StreamLoop(conn, handlers, executor));
  Spawn(executor, DatagramLoop(conn, handlers, executor));
  // Whatever still waits for the authentication when the connection ends gives up then.
  Spawn(executor, [conn, handlers]() -> Task<void> {
    (void)co_await conn->Done();
    if (handlers->v4) handlers->v4->Settle();
    if (handlers->v5) handlers->v5->Settle();
  });
  if (auto st = co_await conn->HandshakeComplete(); !st) co_return;
  (void)co_await SleepFor(option.authenticationTimeout);
  if (handlers->v4 && handlers->v4->AuthOk()) co_return;
  if (handlers->v5 && handlers->v5->AuthOk()) co_return;
  if (handlers->v4) handlers->v4->HandleTimeout();
  if (handlers->v5) handlers->v5->HandleTimeout();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(ServerOption option, asio::any_io_executor executor,
                                            std::unique_ptr<net::PacketConn> conn,
                                            std::vector<asio::any_io_executor> workers) {
  auto listener =
      quic::Listener::Listen(executor, std::move(conn), option.tls, option.quic, true, workers);
  if (!listener) return Fail(listener.error());
  auto server = std::unique_ptr<Server>(new Server());
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->listener = std::move(*listener);
  state->workers = std::move(workers);
  if (!option.tokens.empty()) {
    state->v4 = std::make_shared<v4::ServerOption>(v4::ServerOption{
        option.handleTcp, option.handleUdp, option.tokens, option.maxUdpRelayPacketSize});
  }
  if (!option.users.empty()) {
    state->v5 = std::make_shared<v5::ServerOption>(v5::ServerOption{
        option.handleTcp, option.handleUdp, option.users, option.maxUdpRelayPacketSize});
  }
  state->option = std::move(option);
  server->state_ = std::move(state);
  return server;
}

Server::~Server() {
  (void)Close();
}

namespace {

Task<Status> ServeLoop(std::shared_ptr<Server::State> state) {
  for (;;) {
    auto conn = co_await state->listener->Accept();
    if (!conn) co_return Fail(conn.error());
    Spawn((*conn)->Executor(), Handle(state, *conn));
  }
}

}  // namespace

Task<Status> Server::Serve() {
  return ServeLoop(state_);
}

Status Server::Close() {
  return state_->listener->Close();
}

net::Addr Server::Addr() const {
  return state_->listener->Addr();
}

}  // namespace tessik::tuic
