#include "listener/stream/server.h"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include "adapter/inbound/access.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "component/tls/tls_conn.h"
#include "listener/reality/server_tls.h"
#include "transport/gun/gun.h"
#include "transport/vmess/websocket_server.h"
#include "transport/xhttp/server.h"

namespace tessik::listener::stream {

struct Acceptor::State {
  tessik::inbound::StreamListeners listeners;
  AdmitFunc admit;
  std::atomic<bool> closed{false};
};

struct PacketServer::State {
  struct Reader {
    std::shared_ptr<tessik::inbound::PacketSocket> socket;
    PacketServer::Handler handle;
  };
  std::vector<Reader> readers;
  TunnelPtr tunnel;
  std::atomic<bool> closed{false};
};

namespace {

// A socket's accept loop. It runs on the listening socket's own worker, where an accept starts
// and completes without a lock or a wake-up shared with other workers (loops on several workers
// contended for one socket and crossed threads twice per connection). A lone socket hands each
// connection to the next worker in turn, where it is admitted, and its worker does every accept
// of the port besides its share. Of several sockets sharing a port, each admits what it accepts
// on its own worker: the accepts are shared and no connection crosses to another thread (a
// neighbour's HelpLoop may take some of a socket's connections, on the neighbour's worker).
Task<void> AcceptLoop(std::shared_ptr<Acceptor::State> state, size_t index) {
  tessik::inbound::StreamListener& listener = *state->listeners[index];
  auto own = co_await asio::this_coro::executor;
  const bool spread = state->listeners.size() == 1;
  auto& workers = Workers::Default();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto executor = spread ? workers.Next() : own;
    // A connection already queued is taken without a task; only an empty queue is awaited.
    auto conn = listener.AcceptNow(executor);
    if (!conn) conn = co_await listener.AcceptAfterNone(executor);
    if (!*conn) {
      if (state->closed.load()) co_return;
      // Out of descriptors and the like: accept again, but not in a tight loop.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      (void)co_await SleepFor(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (executor == own) {
      state->admit(std::move(**conn), executor);
      continue;
    }
    asio::post(executor, [state, executor, conn = std::move(**conn)]() mutable {
      state->admit(std::move(conn), executor);
    });
  }
}

// A worker's help with the socket of the next worker of its group: it takes what is queued
// there as the owner's loop does, and serves it on its own worker for the connection's whole
// life. The system gives each new connection to a socket of the group regardless of load, so
// one worker may sleep while another has a queue: equal over seconds, idle in the moment. The
// help waits on the neighbour's socket as its worker's poller does on its own socket, so
// whichever of the two is free first takes the connection. One neighbour each, not all: an
// arrival wakes at most two sleeping workers. What the help fails to take (out of descriptors)
// stays queued for the owner's loop and its back-off; the help tries again at the next arrival.
Task<void> HelpLoop(std::shared_ptr<Acceptor::State> state, size_t index,
                    std::unique_ptr<tessik::inbound::StreamListener::QueueWatch> watch) {
  tessik::inbound::StreamListener& listener = *state->listeners[index];
  auto own = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = listener.AcceptNow(own);
    if (conn && *conn) {
      state->admit(std::move(**conn), own);
      continue;
    }
    if (auto st = co_await watch->Wait(); !st) co_return;
  }
}

// A lone socket hands each packet to its flow's worker. Of several sockets sharing a port, the
// system gives each one every datagram of its own clients, so a flow runs on the worker that
// reads it, with no queue or wake-up between workers and its order kept.
Task<void> ReadLoop(std::shared_ptr<PacketServer::State> state, size_t index) {
  PacketServer::State::Reader& reader = state->readers[index];
  const bool here = state->readers.size() > 1;
  for (;;) {
    auto d = co_await reader.socket->Receive();
    if (!d) {
      if (state->closed.load()) co_return;
      continue;
    }
    auto handOff = reader.handle(std::move(*d));
    if (!handOff) continue;
    if (here) {
      co_await state->tunnel->HandOffUDPPacketHere(std::move(handOff->packet),
                                                   std::move(handOff->metadata));
    } else {
      co_await state->tunnel->HandOffUDPPacket(std::move(handOff->packet),
                                               std::move(handOff->metadata));
    }
  }
}

// What the first read at admission takes at most: the size of the protocols' read buffer.
constexpr size_t kFirstRead = 4096;

struct ServerState : boost::intrusive_ref_counter<ServerState> {
  reality::ServerTLS tls;  // none of its parts: plain
  auth::AuthStorePtr store;
  bool defaultServer = false;
  ConnHandler handler;
};
using ServerStatePtr = boost::intrusive_ptr<ServerState>;

Task<void> ServeConn(ServerStatePtr state, std::unique_ptr<net::Conn> conn,
                     auth::AuthStorePtr store) {
  if (state->tls.Secured()) {
    auto secured = co_await reality::AcceptTLS(state->tls, std::move(conn));
    if (!secured) co_return;
    conn = std::move(*secured);
  }
  co_await state->handler(std::move(conn), std::move(store));
}

// What a plain client has sent so far, read into the buffer the protocols read through: one
// system call instead of a readiness probe and a read. A client that has gone already (the end
// of its stream, a reset) is closed here, before it costs a task and a read buffer: thousands
// of silent clients that leave wake their admissions together. One that has spoken gets the
// handshake `deadline` on its connection; one still silent stays without, as the queue of
// silent clients keeps its deadline.
enum class FirstBytes { kRead, kNone, kGone };
FirstBytes ReadFirst(std::unique_ptr<net::Conn>& conn, net::TcpConn& socket,
                     net::Deadline deadline) {
  std::array<uint8_t, kFirstRead> first;
  auto n = socket.ReadNow(first);
  if (!n) {
    (void)conn->Close();
    return FirstBytes::kGone;
  }
  if (*n == 0) return FirstBytes::kNone;
  (void)socket.SetDeadline(deadline);
  conn = net::BufferedConn::New(std::move(conn));
  (void)static_cast<net::BufferedConn*>(conn.get())->AppendData({first.data(), *n});
  return FirstBytes::kRead;
}

// A place in a worker's queue of silent clients; out of it, a link points to itself.
struct Link {
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  bool Linked() const { return next != this; }
  void InsertBefore(Link& at) {
    prev = at.prev;
    next = &at;
    at.prev->next = this;
    at.prev = this;
  }
  void Unlink() {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
  Link* prev = this;
  Link* next = this;
};

// A plain or TLS client on its socket that has sent nothing yet. It waits for its first bytes
// without a task, a buffer or a timer of its own: its worker's queue (SilentClients) keeps its
// handshake deadline, and its connection gets that deadline once it has spoken. The wait owns
// it; so it is as small as it can be, and leaves the queue when it goes.
class Silent final : public net::TcpConn::ReadableWaiter, public Link {
 public:
  Silent(std::unique_ptr<net::Conn> conn, ServerStatePtr state, net::Deadline deadline,
         bool skipAuth)
      : conn_(std::move(conn)),
        state_(std::move(state)),
        deadline_(deadline),
        skipAuth_(skipAuth) {}
  ~Silent() override { Unlink(); }

  net::Deadline Deadline() const { return deadline_; }
  // The queue's deadline passed: the client is closed, which ends its wait.
  void Expire() {
    Unlink();
    (void)conn_->Close();
  }
  void Ready(std::unique_ptr<ReadableWaiter> self, Status ready) override;

 private:
  std::unique_ptr<net::Conn> conn_;
  ServerStatePtr state_;
  net::Deadline deadline_;
  bool skipAuth_;
};

// The silent clients of one worker, of all servers, in the order of their deadlines, and the
// one timer that closes each when its deadline passes. Every client gets the same time from its
// accept, so arrivals come in deadline order and join at the back; only a client admitted
// after the time was shortened goes further forward. A client's deadline from accept is the
// same as it would be on its own connection: the timer fires for the front at its deadline,
// and a client whose deadline passed before the timer ran is closed when it speaks.
class SilentClients final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit SilentClients(asio::execution_context& context) : service(context) {}

  // The queue of `executor`'s worker.
  static SilentClients& Of(const asio::any_io_executor& executor) {
    return asio::use_service<SilentClients>(asio::query(executor, asio::execution::context));
  }

  void Add(Silent& client, const asio::any_io_executor& executor) {
    if (!timer_)
      timer_.emplace(asio::prefer(executor, asio::execution::outstanding_work.untracked));
    Link* at = &queue_;
    while (at->prev != &queue_ && static_cast<Silent*>(at->prev)->Deadline() > client.Deadline()) {
      at = at->prev;
    }
    client.InsertBefore(*at);
    Arm();
  }

 private:
  // The timer goes before the timers' service, which may have come after the queue.
  void shutdown() override { timer_.reset(); }

  // The timer runs for the front's deadline. One that leaves the front early lets the timer
  // fire for nothing once, which is cheaper than moving it each time.
  void Arm() {
    if (!queue_.Linked()) return;
    net::Deadline due = static_cast<Silent*>(queue_.next)->Deadline();
    if (armed_ && due >= armedFor_) return;
    armed_ = true;
    armedFor_ = due;
    timer_->expires_at(due);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      armed_ = false;
      Expire();
    });
  }

  void Expire() {
    const auto now = net::Clock::now();
    while (queue_.Linked()) {
      auto* front = static_cast<Silent*>(queue_.next);
      if (front->Deadline() > now) break;
      front->Expire();
    }
    Arm();
  }

  Link queue_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  net::Deadline armedFor_;
};

// Waits for the client to send something (a TLS hello or its protocol's greeting); a client
// that stays silent costs its socket and the wait alone.
void Wait(std::unique_ptr<Silent> client, net::TcpConn& socket,
          const asio::any_io_executor& executor) {
  SilentClients::Of(executor).Add(*client, executor);
  socket.AsyncWaitReadable(std::move(client));
}

// Its task starts once the client has spoken, with what is left of its handshake deadline. What
// a plain client has sent is read at once: a readiness without bytes or an end waits for the
// next. A TLS handshake reads the socket itself, so a TLS server's connection starts at
// readiness.
void Silent::Ready(std::unique_ptr<ReadableWaiter> self, Status ready) {
  auto& socket = static_cast<net::TcpConn&>(*conn_);
  if (!ready || deadline_ <= net::Clock::now()) {
    (void)conn_->Close();
    return;
  }
  if (state_->tls.context != nullptr || state_->tls.engine != nullptr) {
    (void)socket.SetDeadline(deadline_);
  } else {
    switch (ReadFirst(conn_, socket, deadline_)) {
      case FirstBytes::kGone:
        return;
      case FirstBytes::kNone:
        // Still queued: the queue keeps the deadline while the client waits again.
        socket.AsyncWaitReadable(std::move(self));
        return;
      case FirstBytes::kRead:
        break;
    }
  }
  Unlink();
  auto executor = socket.Socket().get_executor();
  auth::AuthStorePtr store = skipAuth_ ? auth::NilAuthStore() : state_->store;
  SpawnDetached(executor, ServeConn(std::move(state_), std::move(conn_), std::move(store)));
}

// Takes a connection of the server on its worker: the access checks at once; its task starts
// once the client has sent something. From accept on, a client has the handshake deadline to
// get through TLS and its protocol's greeting.
void Admit(const ServerStatePtr& state, std::unique_ptr<net::Conn> conn,
           const asio::any_io_executor& executor) {
  bool skipAuth = false;
  if (state->defaultServer || state->store == auth::DefaultAuthStore()) {
    net::Addr remote = conn->RemoteAddr();
    if (!tessik::inbound::IsRemoteAddrDisAllowed(remote)) {
      (void)conn->Close();
      return;
    }
    skipAuth = tessik::inbound::SkipAuthRemoteAddr(remote);
  }
  auto store = [&] { return skipAuth ? auth::NilAuthStore() : state->store; };
  const net::Deadline deadline = net::DeadlineAfter(tessik::inbound::HandshakeTimeout());
  auto* socket = dynamic_cast<net::TcpConn*>(conn.get());
  if (socket == nullptr) {
    (void)conn->SetDeadline(deadline);
    SpawnDetached(executor, ServeConn(state, std::move(conn), store()));
    return;
  }
  if (state->tls.context == nullptr && state->tls.engine == nullptr) {
    switch (ReadFirst(conn, *socket, deadline)) {
      case FirstBytes::kGone:
        return;
      case FirstBytes::kRead:
        SpawnDetached(executor, ServeConn(state, std::move(conn), store()));
        return;
      case FirstBytes::kNone:
        break;
    }
  }
  Wait(std::make_unique<Silent>(std::move(conn), state, deadline, skipAuth), *socket, executor);
}

}  // namespace

std::unique_ptr<Acceptor> Acceptor::Start(tessik::inbound::StreamListeners listeners,
                                          ServeFunc serve) {
  return Admitting(std::move(listeners),
                   [serve = std::move(serve)](std::unique_ptr<net::Conn> conn,
                                              const asio::any_io_executor& executor) {
                     SpawnDetached(executor, serve(std::move(conn)));
                   });
}

std::unique_ptr<Acceptor> Acceptor::Start(std::unique_ptr<tessik::inbound::StreamListener> listener,
                                          ServeFunc serve) {
  tessik::inbound::StreamListeners one;
  one.push_back(std::move(listener));
  return Start(std::move(one), std::move(serve));
}

std::unique_ptr<Acceptor> Acceptor::Admitting(tessik::inbound::StreamListeners listeners,
                                              AdmitFunc admit) {
  auto state = std::make_shared<State>();
  state->listeners = std::move(listeners);
  state->admit = std::move(admit);
  std::unique_ptr<Acceptor> acceptor(new Acceptor());
  acceptor->state_ = state;
  const size_t n = state->listeners.size();
  for (size_t i = 0; i < n; ++i) {
    Spawn(state->listeners[i]->Executor(), AcceptLoop(state, i));
  }
  for (size_t i = 0; n > 1 && i < n; ++i) {
    auto executor = state->listeners[i]->Executor();
    size_t next = (i + 1) % n;
    if (state->listeners[next]->Executor() == executor) continue;
    auto watch = state->listeners[next]->WatchOn(executor);
    // Without the help (out of descriptors) the owner alone takes that socket's connections.
    if (!watch || !*watch) continue;
    Spawn(executor, HelpLoop(state, next, std::move(*watch)));
  }
  return acceptor;
}

Acceptor::~Acceptor() {
  (void)Close();
}

std::string Acceptor::Address() const {
  return state_->listeners.front()->Addr().String();
}

Status Acceptor::Close() {
  if (state_->closed.exchange(true)) return {};
  Status result;
  for (auto& listener : state_->listeners) {
    if (auto st = listener->Close(); !st && result) result = st;
  }
  return result;
}

std::unique_ptr<PacketServer> PacketServer::Start(
    std::shared_ptr<tessik::inbound::PacketSocket> socket, TunnelPtr tunnel, Handler handle) {
  auto state = std::make_shared<State>();
  state->readers.push_back({std::move(socket), std::move(handle)});
  state->tunnel = std::move(tunnel);
  return Serve(std::move(state));
}

std::unique_ptr<PacketServer> PacketServer::Start(
    std::vector<std::unique_ptr<tessik::inbound::PacketSocket>> sockets, TunnelPtr tunnel,
    const HandlerFor& handlerFor) {
  auto state = std::make_shared<State>();
  for (auto& socket : sockets) {
    std::shared_ptr<tessik::inbound::PacketSocket> shared = std::move(socket);
    auto handle = handlerFor(shared);
    state->readers.push_back({std::move(shared), std::move(handle)});
  }
  state->tunnel = std::move(tunnel);
  return Serve(std::move(state));
}

std::unique_ptr<PacketServer> PacketServer::Serve(std::shared_ptr<State> state) {
  std::unique_ptr<PacketServer> server(new PacketServer());
  server->state_ = state;
  for (size_t i = 0; i < state->readers.size(); ++i) {
    Spawn(state->readers[i].socket->Executor(), ReadLoop(state, i));
  }
  return server;
}

PacketServer::~PacketServer() {
  (void)Close();
}

std::string PacketServer::Address() const {
  return state_->readers.front().socket->LocalAddr().String();
}

Status PacketServer::Close() {
  if (state_->closed.exchange(true)) return {};
  Status result;
  for (auto& reader : state_->readers) {
    if (auto st = reader.socket->Close(); !st && result) result = st;
  }
  return result;
}

Result<std::unique_ptr<Server>> Server::Start(const config::AuthServer& settings, TunnelPtr tunnel,
                                              bool defaultServer, ConnHandler handler) {
  auto listeners = tessik::inbound::ListenContextShared(context::Background(), "tcp",
                                                        settings.Listen, ReaderWorkers());
  if (!listeners) return Fail(listeners.error());
  auto tls = reality::SetupServerTLS(settings.TLS(), std::move(tunnel), true, false);
  if (!tls) {
    for (auto& listener : *listeners) (void)listener->Close();
    return Fail(tls.error());
  }
  ServerStatePtr state(new ServerState());
  state->tls = std::move(*tls);
  state->store = settings.AuthStore ? settings.AuthStore : auth::NilAuthStore();
  state->defaultServer = defaultServer;
  state->handler = std::move(handler);
  std::unique_ptr<Server> server(new Server());
  server->rawAddress_ = settings.Listen;
  server->acceptor_ = Acceptor::Admitting(
      std::move(*listeners),
      [state](std::unique_ptr<net::Conn> c, const asio::any_io_executor& executor) {
        Admit(state, std::move(c), executor);
      });
  return server;
}

Result<std::unique_ptr<Server>> Server::Serve(const config::AuthServer& settings, TunnelPtr tunnel,
                                              tessik::inbound::Additions additions,
                                              std::string_view defaultName,
                                              ProtocolHandler handler) {
  bool isDefault = additions.empty();
  if (isDefault) additions = tessik::inbound::DefaultAdditions(defaultName);
  auto serve = [tunnel, additions = std::move(additions), handler](
                   std::unique_ptr<net::Conn> conn, auth::AuthStorePtr store) -> Task<void> {
    return handler(std::move(conn), tunnel, std::move(store), additions);
  };
  return Start(settings, tunnel, isDefault, std::move(serve));
}

Task<void> HandOver(TunnelPtr tunnel, std::unique_ptr<net::Conn> conn,
                    constant::MetadataPtr metadata) {
  // The tunnel relays in the task that sets the connection up, so the handshake's frames (their
  // state already let go by the handlers) stay beside the relay for its life: about a kilobyte,
  // against a task's start on every connection if the relay ran in a task of its own.
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

std::vector<std::string> SplitListen(std::string_view listen) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = listen.find(',', start);
    parts.emplace_back(listen.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

Result<std::vector<std::unique_ptr<Server>>> StartEach(std::string_view listen,
                                                       config::TLSOptions tls,
                                                       const std::string& wsPath,
                                                       const std::string& grpcServiceName,
                                                       TunnelPtr tunnel, StreamConsumer consume,
                                                       const xhttp::Config* xhttp) {
  auto transports = HttpTransports(wsPath, grpcServiceName, std::move(consume), tls.ALPN, xhttp);
  if (!transports) return Fail(transports.error());
  ConnHandler serve = [transports = std::move(*transports)](std::unique_ptr<net::Conn> conn,
                                                            auth::AuthStorePtr) -> Task<void> {
    return transports(std::move(conn));
  };
  config::AuthServer settings;
  settings.Certificate = tls.Certificate;
  settings.PrivateKey = tls.PrivateKey;
  settings.ClientAuthType = tls.ClientAuthType;
  settings.ClientAuthCert = tls.ClientAuthCert;
  settings.EchKey = tls.EchKey;
  settings.RealityConfig = tls.Reality;
  settings.ALPN = tls.ALPN;
  std::vector<std::unique_ptr<Server>> servers;
  for (const auto& address : SplitListen(listen)) {
    settings.Enable = true;
    settings.Listen = address;
    auto server = Server::Start(settings, tunnel, false, serve);
    if (!server) {
      (void)CloseEach(servers);
      return Fail(server.error());
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

Result<StreamConsumer> HttpTransports(const std::string& wsPath, const std::string& grpcServiceName,
                                      StreamConsumer consume, std::vector<std::string>& alpn,
                                      const xhttp::Config* xhttp) {
  if (wsPath.empty() && grpcServiceName.empty() && !xhttp) return consume;
  httpserver::Handler handler;
  if (!wsPath.empty()) {
    if (wsPath.front() != '/')
      return Fail(Errorf("invalid ws-path {}: it must begin with /", wsPath));
    alpn.push_back("http/1.1");
    auto notFound = httpserver::NotFoundHandler();
    handler = [wsPath, consume, notFound](httpserver::ResponseWriter& w,
                                          httpserver::Request& r) -> Task<void> {
      if (r.Path() != wsPath) {
        co_await notFound(w, r);
        co_return;
      }
      auto conn = co_await vmess::StreamUpgradedWebsocketConn(w, r);
      if (!conn) {
        const std::string text = conn.error().Text();
        if (co_await w.WriteHeader(500)) {
          (void)co_await w.Write(
              std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        }
        co_return;
      }
      co_await consume(std::move(*conn));
    };
  }
  if (xhttp) {
    if (!grpcServiceName.empty()) {
      alpn.insert(alpn.begin(), "h2");
      handler = gun::NewTunnelHandler(grpcServiceName, consume, handler);
    }
    auto serve = xhttp::NewServerHandler(*xhttp, consume, handler);
    if (!serve) return Fail(serve.error());
    auto has = [&alpn](std::string_view p) {
      return std::find(alpn.begin(), alpn.end(), p) != alpn.end();
    };
    if (!has("http/1.1")) alpn.insert(alpn.begin(), "http/1.1");
    if (!has("h2")) alpn.insert(alpn.begin(), "h2");
    return StreamConsumer([handler = *serve](std::unique_ptr<net::Conn> conn) -> Task<void> {
      // Each XHTTP stream meets its VLESS header deadline on its own.
      (void)conn->SetDeadline(net::kNoDeadline);
      return xhttp::ServeConn(std::move(conn), handler);
    });
  }
  if (!grpcServiceName.empty()) {
    alpn.insert(alpn.begin(), "h2");
    auto serve = gun::NewServerHandler(grpcServiceName, consume, handler);
    return StreamConsumer([serve](std::unique_ptr<net::Conn> conn) -> Task<void> {
      // Streams authenticate one by one; the connection has the HTTP/2 idle time-out instead.
      (void)conn->SetDeadline(net::kNoDeadline);
      return serve(std::move(conn));
    });
  }
  return StreamConsumer([handler](std::unique_ptr<net::Conn> conn) -> Task<void> {
    (void)conn->SetDeadline(net::kNoDeadline);
    return httpserver::ServeConn(std::move(conn), handler);
  });
}

Status CheckRealityAlone(const config::TLSOptions& tls) {
  if (tls.Reality.PrivateKey.empty()) return {};
  if (!tls.Certificate.empty() && !tls.PrivateKey.empty()) {
    return Fail("certificate is unavailable in reality");
  }
  if (!tls.ClientAuthType.empty() || !tls.ClientAuthCert.empty()) {
    return Fail("client-auth is unavailable in reality");
  }
  return {};
}

Status JoinErrors(const std::vector<Error>& errors) {
  if (auto joined = Error::Join(errors)) return Fail(*joined);
  return {};
}

}  // namespace tessik::listener::stream
