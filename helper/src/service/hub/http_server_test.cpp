#include "service/hub/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "service/hub/routes.h"
#include "service/hub/runtime.h"
#include "service/hub/unique_fd.h"
#include "service/windows/shutdown_signal.h"

namespace tessik::helper::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait here is for an event that comes at once; the bound only keeps a fault from hanging
// the run.
constexpr auto kBound = 60s;

struct TcpEntry {
  int state;
  unsigned long sendQueue;     // sent and not yet acknowledged
  unsigned long receiveQueue;  // received and not yet read
};

// The kernel's view of the socket bound to `localPort` and connected to `remotePort` on
// 127.0.0.1, from /proc/net/tcp.
std::optional<TcpEntry> tcpEntry(uint16_t localPort, uint16_t remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port = [](const std::string& address) {
      return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port(local) != localPort || port(remote) != remotePort) continue;
    return TcpEntry{std::stoi(state, nullptr, 16), std::stoul(queues, nullptr, 16),
                    std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)};
  }
  return std::nullopt;
}

bool waitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds a worker's thread inside one handler until released, so that what the worker does next
// follows the order of its queue.
class WorkerHold {
 public:
  explicit WorkerHold(asio::io_context& worker) : running_(state_->running.get_future()) {
    asio::post(worker, [state = state_, release = state_->release.get_future()]() mutable {
      state->running.set_value();
      release.wait();
    });
  }
  ~WorkerHold() { release(); }
  bool running() { return running_.wait_for(kBound) == std::future_status::ready; }
  void release() {
    if (!released_) state_->release.set_value();
    released_ = true;
  }

 private:
  struct State {
    std::promise<void> running;
    std::promise<void> release;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> running_;
  bool released_ = false;
};

uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The stop asks each connection it finds open to finish; a connection may end in the moment
// between the stop finding it and the request reaching it. That request must find nothing to
// do: a drain deadline armed on the ended connection kept its worker, and with it the service's
// exit, waiting for the whole deadline.
TEST(HttpServer, ConnectionThatEndsAsTheStopFindsItHoldsNothing) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime) << runtime.error();
  asio::io_context& worker = (*runtime)->nextWorker();
  asio::io_context context(1);

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  address.sin_port = htons(localPort(listener.get()));
  windows::ShutdownSignal signal;
  ASSERT_EQ(windows::ShutdownSignal::create(signal), 0);
  RouteTable table(std::unexpected(std::string("no secret in this test")),
                   std::unexpected(std::string("no core directory in this test")));
  // A deadline far beyond the test's bound: a connection left waiting for it shows as a hang.
  auto started = startHttpServer(context, listener.release(), signal.receiver.release(), **runtime,
                                 std::move(table), 24h);
  ASSERT_TRUE(started) << started.error();
  context.poll();

  // Closed before the runtime joins its worker, should a step fail: the connection then ends.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  uint16_t serverPort = ntohs(address.sin_port), clientPort = localPort(client.get());
  ASSERT_EQ(context.run_one(), 1u) << "the accept";
  // Half a head: the connection is busy reading the rest when the client goes away.
  constexpr std::string_view kHalfHead = "GET /ping HTTP/1.1\r\n";
  ASSERT_EQ(::send(client.get(), kHalfHead.data(), kHalfHead.size(), 0),
            static_cast<ssize_t>(kHalfHead.size()));
  ASSERT_TRUE(waitUntil([&] {
    auto sent = tcpEntry(clientPort, serverPort);
    auto received = tcpEntry(serverPort, clientPort);
    return sent && sent->sendQueue == 0 && received && received->receiveQueue == 0;
  })) << "the worker reads the half head";

  // The worker's queue, in order: it learns of the client's end, then ends the connection, and
  // only then takes the stop's request for it.
  WorkerHold first(worker);
  ASSERT_TRUE(first.running());
  client.reset();
  constexpr int kCloseWait = 8;
  ASSERT_TRUE(waitUntil([&] {
    auto entry = tcpEntry(serverPort, clientPort);
    return entry && entry->state == kCloseWait;
  })) << "the client's end reaches the server's socket";
  WorkerHold second(worker);
  first.release();
  ASSERT_TRUE(second.running());
  signal.sender.fire();
  ASSERT_EQ(context.run_one(), 1u) << "the stop finds the connection open";
  second.release();
  context.run();

  // The worker has nothing left to do: joining it returns at once.
  std::promise<void> joined;
  std::thread joiner([&] {
    (*runtime)->shutdown();
    joined.set_value();
  });
  if (joined.get_future().wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr,
                 "the worker still waits after the stop: a drain deadline outlived its "
                 "connection\n");
    std::_Exit(1);
  }
  joiner.join();
}

// The stop may come when descriptors have run out (a flood of connections): whatever it needs
// is made at the start, and a start that cannot make it says why and leaves nothing open.
TEST(HttpServer, StartWithoutDescriptorsToSpareSaysWhy) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime) << runtime.error();
  struct Started {
    std::expected<void, std::string> result;
    int listenerFd, shutdownFd;
    windows::ShutdownSignal signal;
  };
  auto start = [&](asio::io_context& context, const std::function<void()>& before) {
    Started started{{}, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), -1, {}};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(started.listenerFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              0);
    EXPECT_EQ(::listen(started.listenerFd, 8), 0);
    EXPECT_EQ(windows::ShutdownSignal::create(started.signal), 0);
    started.shutdownFd = started.signal.receiver.release();
    RouteTable table(std::unexpected(std::string("no secret in this test")),
                     std::unexpected(std::string("no core directory in this test")));
    before();
    started.result = startHttpServer(context, started.listenerFd, started.shutdownFd, **runtime,
                                     std::move(table), 30s);
    return started;
  };

  // A start and a stop with descriptors to spare; it also makes the checks the sanitizer does
  // of each type once, which need descriptors of their own.
  {
    asio::io_context context(1);
    Started started = start(context, [] {});
    ASSERT_TRUE(started.result) << started.result.error();
    started.signal.sender.fire();
    context.run();
  }

  // Every descriptor number below the lowest free one is taken: with that as the limit, nothing
  // new can be opened. The context's own descriptors are made before.
  asio::io_context context(1);
  asio::steady_timer timer(context);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  Started started = start(context, [&saved] {
    int lowestFree = ::dup(STDERR_FILENO);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(started.result);
  EXPECT_EQ(started.result.error(),
            "helper: cannot prepare the service's stop: Too many open files (os error 24)");
  EXPECT_EQ(::fcntl(started.listenerFd, F_GETFD), -1) << "the listener is closed";
  EXPECT_EQ(::fcntl(started.shutdownFd, F_GETFD), -1) << "the shutdown signal is closed";
  EXPECT_EQ(context.poll(), 0u) << "nothing was started";
}

}  // namespace
}  // namespace tessik::helper::hub
