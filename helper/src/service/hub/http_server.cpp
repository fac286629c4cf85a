#include "service/hub/http_server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/hub/core_copy.h"
#include "service/hub/diagnostics.h"
#include "service/hub/routes.h"
#include "service/hub/runtime.h"
#include "service/hub/secret.h"

namespace tessik::helper::hub {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;
// A client that stops sending in the middle of a request must not hold the service's stop
// forever.
constexpr auto kDrainDeadline = std::chrono::seconds(30);

using Duration = std::chrono::steady_clock::duration;

class Server;
class Connection;

// The open connections. Shared by the server and each connection, so a connection that ends
// after the server has gone touches nothing freed.
struct Registry {
  std::mutex mutex;  // guards the two below; taken by the accept loop, the stop and connections
                     // as they end
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool draining = false;
  int drainedFd = -1;    // written once the last connection has gone after the stop
  int drainedError = 0;  // why there is no drainedFd

  Registry() : drainedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (drainedFd < 0) drainedError = errno;
  }
  ~Registry() {
    if (drainedFd >= 0) ::close(drainedFd);
  }

  void remove(Connection* connection) {
    bool last;
    {
      std::lock_guard lock(mutex);
      connections.erase(connection);
      last = draining && connections.empty();
    }
    if (last) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(drainedFd, &one, sizeof(one));
    }
  }
};

// One accepted connection; all of it runs on its worker's thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, Server& server, std::shared_ptr<Registry> registry,
             Duration drainDeadline)
      : socket_(std::move(socket)),
        drainTimer_(socket_.get_executor()),
        server_(server),
        registry_(std::move(registry)),
        drainDeadline_(drainDeadline) {}

  asio::io_context::executor_type get_executor() { return socket_.get_executor(); }
  asio::awaitable<void> run();
  // The server is stopping: an idle connection closes now, a busy one after its reply, one that
  // has ended already is left alone.
  void beginDrain();

 private:
  // Serves one request; false when the connection must close.
  asio::awaitable<bool> serveOne();
  asio::awaitable<Reply> startRoute(http::request_parser<http::string_body>& parser,
                                    bool& bodyRead);
  asio::awaitable<bool> write(const Reply& reply, bool headRequest, bool keepAlive,
                              unsigned version);

  Socket socket_;
  beast::flat_buffer buffer_;
  asio::steady_timer drainTimer_;
  Server& server_;  // not touched once the connection has left the registry
  std::shared_ptr<Registry> registry_;
  Duration drainDeadline_;
  bool busy_ = false;
  bool draining_ = false;
  // The stop asks every connection it finds open, and the request may arrive after the
  // connection has ended: a deadline armed then would hold its worker, and so the service's
  // exit, for the whole deadline.
  bool ended_ = false;
};

class Server {
 public:
  Server(asio::io_context& context, tcp::acceptor acceptor, Runtime& runtime, RouteTable table,
         Duration drainDeadline)
      : context_(context),
        acceptor_(std::move(acceptor)),
        pauseTimer_(context),
        shutdownSignal_(context),
        drained_(context),
        runtime_(runtime),
        table_(std::move(table)),
        drainDeadline_(drainDeadline) {}

  const RouteTable& table() const { return table_; }

  // Runs `work` on the blocking pool; awaiting the result resumes the caller with its reply.
  // Not a coroutine itself: a closure held as a coroutine's parameter is destroyed twice by
  // GCC 12, so the closure goes straight into co_spawn, which keeps it alive.
  template <typename Work>
  asio::awaitable<Reply> offload(Work work) {
    auto task = [work = std::move(work)]() -> asio::awaitable<Reply> { co_return work(); };
    return asio::co_spawn(runtime_.blockingPool(), std::move(task), asio::use_awaitable);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      asio::io_context& worker = runtime_.nextWorker();
      auto [error, socket] = co_await acceptor_.async_accept(worker, kTuple);
      if (stopping_) co_return;
      if (error) {
        if (error == asio::error::operation_aborted) co_return;
        // Failures of one connection only: go on at once.
        if (error == asio::error::connection_aborted || error == asio::error::connection_reset ||
            error == asio::error::connection_refused) {
          continue;
        }
        // Anything else (out of descriptors, memory): pause rather than spin.
        pauseTimer_.expires_after(std::chrono::seconds(1));
        co_await pauseTimer_.async_wait(kTuple);
        if (stopping_) co_return;
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection =
          std::make_shared<Connection>(std::move(socket), *this, registry_, drainDeadline_);
      {
        std::lock_guard lock(registry_->mutex);
        registry_->connections.emplace(connection.get(), connection);
      }
      asio::co_spawn(
          worker, [connection]() -> asio::awaitable<void> { co_await connection->run(); },
          asio::detached);
    }
  }

  // Takes `signalFd` and makes now all that the stop needs: the stop may come when descriptors
  // have run out, and must not fail then. The error number when this cannot be done.
  int prepareStop(int signalFd) {
    boost::system::error_code error;
    shutdownSignal_.assign(signalFd, error);
    if (error) {
      ::close(signalFd);
      return error.value();
    }
    if (registry_->drainedFd < 0) return registry_->drainedError;
    int drainedFd = ::dup(registry_->drainedFd);
    if (drainedFd < 0) return errno;
    drained_.assign(drainedFd, error);
    if (error) {
      ::close(drainedFd);
      return error.value();
    }
    return 0;
  }

  asio::awaitable<void> watchShutdown() {
    co_await shutdownSignal_.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pauseTimer_.cancel();
    bool wait;
    {
      std::lock_guard lock(registry_->mutex);
      for (auto& [raw, weak] : registry_->connections) {
        if (auto connection = weak.lock()) {
          asio::post(connection->get_executor(), [connection] { connection->beginDrain(); });
        }
      }
      registry_->draining = true;
      wait = !registry_->connections.empty();
    }
    if (wait) co_await drained_.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
  }

 private:
  asio::io_context& context_;
  tcp::acceptor acceptor_;
  asio::steady_timer pauseTimer_;
  asio::posix::stream_descriptor shutdownSignal_;
  asio::posix::stream_descriptor drained_;  // a duplicate of the registry's drainedFd
  Runtime& runtime_;
  const RouteTable table_;
  const Duration drainDeadline_;
  bool stopping_ = false;  // touched on the server's thread only
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

asio::awaitable<void> Connection::run() {
  for (;;) {
    if (buffer_.size() == 0) {
      busy_ = false;
      if (draining_) break;
      // Idle until the next request's first bytes; a stop closes the connection here.
      auto [error] = co_await socket_.async_wait(Socket::wait_read, kTuple);
      if (error || draining_) break;
    }
    busy_ = true;
    if (!co_await serveOne() || draining_) break;
  }
  ended_ = true;
  drainTimer_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
  registry_->remove(this);
}

void Connection::beginDrain() {
  if (ended_) return;
  draining_ = true;
  if (!busy_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  drainTimer_.expires_after(drainDeadline_);
  drainTimer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (error) return;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

asio::awaitable<bool> Connection::serveOne() {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // The body's size is checked once the route is known: a refusal must not depend on it.
  parser.body_limit(boost::none);
  auto [error, bytes] = co_await http::async_read_header(socket_, buffer_, parser, kTuple);
  if (error) co_return false;
  const auto& request = parser.get();
  RequestHead head{view(request.method_string()), view(request.target()), std::nullopt,
                   std::nullopt};
  if (auto it = request.find(http::field::content_type); it != request.end()) {
    head.contentType = view(it->value());
  }
  if (auto it = request.find(http::field::authorization); it != request.end()) {
    head.authorization = view(it->value());
  }
  bool headRequest = request.method() == http::verb::head;
  bool keepAlive = request.keep_alive();
  unsigned version = request.version();

  const RouteTable& table = server_.table();
  Reply reply;
  bool bodyRead = parser.is_done();
  auto routed = table.routeRequests(head);
  if (auto* refusal = std::get_if<Reply>(&routed)) {
    reply = std::move(*refusal);
  } else {
    switch (std::get<Route>(routed)) {
      case Route::ping:
        reply = table.ping();
        break;
      case Route::logs:
        reply = table.logs();
        break;
      case Route::shutdown:
        reply = table.shutdown();
        break;
      case Route::stop: {
        auto work = [&table] { return table.stop(); };
        reply = co_await server_.offload(std::move(work));
        break;
      }
      case Route::start:
        reply = co_await startRoute(parser, bodyRead);
        if (!socket_.is_open()) co_return false;
        break;
    }
  }
  // A body left unread would be taken for the next request.
  if (!bodyRead || draining_) keepAlive = false;
  co_return co_await write(reply, headRequest, keepAlive, version) && keepAlive;
}

asio::awaitable<Reply> Connection::startRoute(http::request_parser<http::string_body>& parser,
                                              bool& bodyRead) {
  constexpr std::string_view kTooLarge = "length limit exceeded";
  if (auto length = parser.content_length(); length && *length > kBodyLimit) {
    co_return RouteTable::bodyReadRefusal(true, kTooLarge);
  }
  if (!parser.is_done()) {
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
    }
    parser.body_limit(kBodyLimit);
    auto [error, bytes] = co_await http::async_read(socket_, buffer_, parser, kTuple);
    if (error == http::error::body_limit) co_return RouteTable::bodyReadRefusal(true, kTooLarge);
    bool malformed =
        error && error.category() == http::make_error_code(http::error::body_limit).category();
    if (error && (!malformed || error == http::error::end_of_stream ||
                  error == http::error::partial_message)) {
      // The peer went away or the connection failed: nobody to answer.
      boost::system::error_code ignored;
      socket_.close(ignored);
      co_return Reply{};
    }
    if (error) co_return RouteTable::bodyReadRefusal(false, error.message());
  }
  bodyRead = true;
  auto parsed = RouteTable::parseStartBody(parser.get().body());
  if (auto* refusal = std::get_if<Reply>(&parsed)) co_return std::move(*refusal);
  const RouteTable& table = server_.table();
  auto work = [&table, params = std::get<StartParams>(std::move(parsed))] {
    return table.start(params);
  };
  co_return co_await server_.offload(std::move(work));
}

asio::awaitable<bool> Connection::write(const Reply& reply, bool headRequest, bool keepAlive,
                                        unsigned version) {
  std::string header =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                  view(http::obsolete_reason(static_cast<http::status>(reply.status))));
  if (!reply.contentType.empty())
    fmt::format_to(std::back_inserter(header), "content-type: {}\r\n", reply.contentType);
  fmt::format_to(std::back_inserter(header), "content-length: {}\r\n", reply.body.size());
  if (!keepAlive) {
    header += "connection: close\r\n";
  } else if (version < 11) {
    header += "connection: keep-alive\r\n";
  }
  header += "\r\n";
  // A reply to HEAD carries the length of the body it leaves out.
  if (headRequest) {
    auto [error, bytes] = co_await asio::async_write(socket_, asio::buffer(header), kTuple);
    co_return !error;
  }
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(reply.body)};
  auto [error, bytes] = co_await asio::async_write(socket_, buffers, kTuple);
  co_return !error;
}

// The server lives until both of its loops have ended: the accept loop at the stop, the stop's
// watch once every connection has gone.
std::expected<void, std::string> startServer(asio::io_context& context, tcp::acceptor acceptor,
                                             int shutdownFd, Runtime& runtime, RouteTable table,
                                             Duration drainDeadline) {
  auto server = std::make_shared<Server>(context, std::move(acceptor), runtime, std::move(table),
                                         drainDeadline);
  if (int error = server->prepareStop(shutdownFd)) {
    return std::unexpected(
        fmt::format("helper: cannot prepare the service's stop: {}", osErrorText(error)));
  }
  asio::co_spawn(
      context, [server]() -> asio::awaitable<void> { co_await server->acceptLoop(); },
      asio::detached);
  asio::co_spawn(
      context, [server]() -> asio::awaitable<void> { co_await server->watchShutdown(); },
      asio::detached);
  return {};
}

}  // namespace

std::expected<void, std::string> runHttpServer(windows::ShutdownReceiver shutdown,
                                               Runtime& runtime) {
  std::string stateDir = stateDirectory();
  RouteTable table(loadSecret(stateDir), prepareCoreDirectory(stateDir));

  asio::io_context context(1);
  tcp::acceptor acceptor(context);
  uint16_t chosen = 0;
  std::string lastFailure;
  for (uint16_t port : kHelperPorts) {
    boost::system::error_code error;
    tcp::acceptor probe(context);
    probe.open(tcp::v4(), error);
    // Restarting must not wait for the previous run's connections in TIME_WAIT.
    if (!error) probe.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) probe.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
    if (error) {
      lastFailure = osErrorText(error.value());
      writeErrorLine(fmt::format("helper: bind 127.0.0.1:{} — {}", port, lastFailure));
      continue;
    }
    tcp::endpoint local = probe.local_endpoint(error);
    if (error) {
      lastFailure = osErrorText(error.value());
      break;
    }
    chosen = local.port();
    // The probe stays bound and becomes the listener: no other process can take the port
    // between choosing it and listening on it.
    acceptor = std::move(probe);
    break;
  }
  if (chosen == 0) {
    return std::unexpected(fmt::format("helper: 127.0.0.1 上无可用端口（已试 [{}]）: {}",
                                       fmt::join(kHelperPorts, ", "), lastFailure));
  }
  boost::system::error_code error;
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return std::unexpected(
        fmt::format("helper: http bind 127.0.0.1:{}: error creating server listener: {}", chosen,
                    osErrorText(error.value())));
  }
  auto started = startServer(context, std::move(acceptor), shutdown.release(), runtime,
                             std::move(table), kDrainDeadline);
  if (!started) return started;
  writeErrorLine(fmt::format("helper: listening on 127.0.0.1:{}", chosen));
  context.run();
  return {};
}

std::expected<void, std::string> startHttpServer(boost::asio::io_context& context, int listenerFd,
                                                 int shutdownFd, Runtime& runtime, RouteTable table,
                                                 Duration drainDeadline) {
  tcp::acceptor acceptor(context);
  boost::system::error_code error;
  acceptor.assign(tcp::v4(), listenerFd, error);
  if (error) {
    ::close(listenerFd);
    ::close(shutdownFd);
    return std::unexpected(fmt::format("helper: listener: {}", osErrorText(error.value())));
  }
  return startServer(context, std::move(acceptor), shutdownFd, runtime, std::move(table),
                     drainDeadline);
}

}  // namespace tessik::helper::hub
