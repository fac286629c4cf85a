// The Hysteria 2 client against our server on loopback, without the engine's tunnel: the
// connection keeps working while it hops between the ports of a relay that stands in for a
// port redirect, and a refused stream reports the server's message.

#include "transport/hysteria2/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "testing/netns.h"
#include "testing/quic_pair.h"
#include "testing/wait.h"
#include "transport/hysteria/core/client.h"
#include "transport/hysteria2/pumped_stream.h"
#include "transport/hysteria2/server.h"

namespace tessik::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;

// Several UDP ports in front of one server port, as a redirect of a port range would be: the
// server always sees the relay's one address, and its answers go back through the port the
// client last sent to.
class HopRelay {
 public:
  HopRelay(uint16_t server, size_t ports) {
    for (size_t i = 0; i < ports; ++i) fronts_.push_back(Bind(0));
    upstream_ = Bind(0);
    sockaddr_in to = Loopback(server);
    (void)::connect(upstream_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    thread_ = std::thread([this] { Run(); });
  }
  ~HopRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : fronts_) ::close(fd);
    ::close(upstream_);
  }
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> out;
    for (int fd : fronts_) out.push_back(PortOf(fd));
    return out;
  }
  size_t PortsUsed() {
    std::lock_guard lock(mu_);
    return used_.size();
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int Bind(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Run() {
    std::vector<pollfd> fds;
    for (int fd : fronts_) fds.push_back({fd, POLLIN, 0});
    fds.push_back({upstream_, POLLIN, 0});
    std::vector<uint8_t> buffer(65536);
    int last = -1;
    sockaddr_in client{};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fronts_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        socklen_t len = sizeof client;
        ssize_t n = ::recvfrom(fronts_[i], buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&client), &len);
        if (n < 0) continue;
        last = fronts_[i];
        {
          std::lock_guard lock(mu_);
          used_.insert(PortOf(last));
        }
        (void)::send(upstream_, buffer.data(), static_cast<size_t>(n), 0);
      }
      if (fds.back().revents & POLLIN) {
        ssize_t n = ::recv(upstream_, buffer.data(), buffer.size(), 0);
        if (n >= 0 && last >= 0) {
          (void)::sendto(last, buffer.data(), static_cast<size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    }
  }

  std::vector<int> fronts_;
  int upstream_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<uint16_t> used_;
};

// A loopback UDP socket of `executor`, made inside `ns` when one is given: the socket keeps
// the namespace it was made in, and the workers that serve it can stay the process's own.
std::unique_ptr<net::PacketConn> Udp(asio::any_io_executor executor,
                                     const testing::NetNs* ns = nullptr) {
  std::unique_ptr<net::PacketConn> made;
  auto make = [&] {
    boost::asio::ip::udp::socket socket(executor);
    socket.open(boost::asio::ip::udp::v4());
    socket.bind({boost::asio::ip::address_v4::loopback(), 0});
    made = net::NewUdpConn(std::move(socket));
  };
  if (ns == nullptr) {
    make();
  } else {
    std::thread inside([&] {
      if (ns->EnterOnThisThread()) make();
    });
    inside.join();
  }
  return made;
}

Task<void> Echo(std::unique_ptr<net::Conn> conn) {
  std::vector<uint8_t> buffer(16384);
  for (;;) {
    auto n = co_await conn->Read(buffer);
    if (!n) break;
    if (!co_await conn->Write(std::span(buffer.data(), *n))) break;
  }
  (void)conn->Close();
}

// What a stream to port 10 carried before its end: the byte count, or nothing when it failed.
using Counted = sync::Channel<std::optional<size_t>>;

Task<void> Count(std::unique_ptr<net::Conn> conn, std::shared_ptr<Counted> counted) {
  std::vector<uint8_t> buffer(16384);
  size_t total = 0;
  for (;;) {
    auto n = co_await conn->Read(buffer);
    if (!n) {
      (void)co_await counted->Send(Is(n.error(), ErrEOF()) ? std::optional(total) : std::nullopt);
      break;
    }
    total += *n;
  }
  (void)conn->Close();
}

struct Pair {
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::shared_ptr<Counted> counted = std::make_shared<Counted>(4);
  // Streams handed over, and those of them that named a worker other than the connection's
  // for their relay.
  std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> besideHome = std::make_shared<std::atomic<int>>(0);
};

Pair StartServer(asio::any_io_executor executor, const testing::NetNs* ns = nullptr) {
  Pair p;
  auto counted = p.counted;
  ServerOptions options;
  options.tls = testing::QuicServerTls({"h3"});
  options.users = std::make_shared<const Users>(std::map<std::string, std::string>{{"u", "pw"}});
  options.handleTcp = [executor, counted, streams = p.streams, beside = p.besideHome](
                          std::unique_ptr<net::Conn> conn, socks5::Addr target, std::string) {
    ++*streams;
    auto* placed = net::FindCapability<net::HomeWorker>(conn.get());
    if (placed != nullptr && !SameWorker(placed->HomeExecutor(), executor)) ++*beside;
    if (target.ToSocksAddress().Port() == 9) {
      (void)conn->Close();  // "discard": nothing comes back
      return;
    }
    if (target.ToSocksAddress().Port() == 10) {
      Spawn(executor, Count(std::move(conn), counted));
      return;
    }
    Spawn(executor, Echo(std::move(conn)));
  };
  options.handleUdp = [](socks5::Addr, std::unique_ptr<constant::UDPPacket>,
                         std::string) -> Task<void> { co_return; };
  auto server = Server::New(std::move(options), executor, Udp(executor, ns));
  EXPECT_TRUE(server) << server.error().Text();
  p.port = (*server)->Addr().Port();
  Spawn(executor,
        [serve = (*server)->Serve()]() mutable -> Task<void> { (void)co_await std::move(serve); });
  p.server = std::move(*server);
  return p;
}

ClientOptions Options(asio::any_io_executor executor, uint16_t port,
                      const testing::NetNs* ns = nullptr) {
  ClientOptions o;
  o.home = executor;
  o.serverAddress = "127.0.0.1:" + std::to_string(port);
  o.password = "pw";
  std::shared_ptr<const tls::TlsSettings> tls = testing::QuicClientTls({"h3"}, "quic.test");
  o.dial = [executor, tls, ns](context::ContextPtr, std::string address,
                               quic::Config config) -> Task<Result<ConnPtr>> {
    auto to = net::SocksAddress::Parse(address);
    co_return co_await quic::Dial(Udp(executor, ns), to->ToUdpAddr(), tls, config);
  };
  return o;
}

bool Echoes(asio::any_io_executor executor, net::Conn& conn, size_t size) {
  std::vector<uint8_t> out(size, 0x5a);
  if (!BlockOn(executor, conn.Write(out))) return false;
  std::vector<uint8_t> back(size);
  (void)conn.SetReadDeadline(net::DeadlineAfter(10s));
  return BlockOn(executor, net::ReadFull(conn, back)).has_value() && back == out;
}

TEST(Hysteria2ClientTest, TheConnectionFollowsItsHopsAcrossThePorts) {
  auto executor = Workers::Default().Next();
  auto pair = StartServer(executor);
  HopRelay relay(pair.port, 3);
  auto options = Options(executor, 0);
  options.serverPorts = relay.Ports();
  options.hopIntervalMin = options.hopIntervalMax = 1s;
  auto client = Client::New(options);
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1:7"));
  ASSERT_TRUE(conn) << conn.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (relay.PortsUsed() < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(Echoes(executor, **conn, 4096));
  }
  EXPECT_EQ(relay.PortsUsed(), 3u);
  EXPECT_TRUE(Echoes(executor, **conn, 64 * 1024));
  (void)(*conn)->Close();
  client->Close(Error::New("done"));
}

// The issue's own set-up: nftables redirects a range of ports to the server, and the client
// hops between them; the rule's counters show the ports it used.
TEST(Hysteria2ClientTest, HopsThroughAnNftablesRedirectOfAPortRange) {
  std::string why;
  auto ns = testing::NetNs::Create("hy2hop", why);
  if (!ns) GTEST_SKIP() << why;
  if (!testing::HaveProgram("nft")) GTEST_SKIP() << "nft missing";
  auto executor = Workers::Default().Next();
  auto pair = StartServer(executor, ns.get());
  auto nft = [&](const std::string& rule) { return ns->Exec({"nft", rule}); };
  ASSERT_EQ(nft("add table ip hop"), 0);
  ASSERT_EQ(nft("add chain ip hop out { type nat hook output priority -100; }"), 0);
  std::vector<uint16_t> ports;
  for (uint16_t port = 20000; port <= 20004; ++port) {
    ports.push_back(port);
    ASSERT_EQ(nft("add rule ip hop out udp dport " + std::to_string(port) +
                  " counter redirect to :" + std::to_string(pair.port)),
              0);
  }
  auto used = [&] {
    std::string listing;
    (void)ns->Exec({"nft", "list chain ip hop out"}, &listing);
    size_t count = 0;
    for (size_t at = listing.find("counter packets "); at != std::string::npos;
         at = listing.find("counter packets ", at + 1)) {
      if (listing.compare(at + 16, 2, "0 ") != 0) ++count;
    }
    return count;
  };
  auto options = Options(executor, 0, ns.get());
  options.serverPorts = ports;
  options.hopIntervalMin = options.hopIntervalMax = 1s;
  auto client = Client::New(options);
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1:7"));
  ASSERT_TRUE(conn) << conn.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (used() < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(Echoes(executor, **conn, 4096));
  }
  EXPECT_GE(used(), 3u);
  EXPECT_TRUE(Echoes(executor, **conn, 64 * 1024));
  (void)(*conn)->Close();
  client->Close(Error::New("done"));
}

// A relay on another worker than the connection's gets the stream through the tasks that move
// its bytes: everything arrives in order both ways (also through the relay's buffer forms), a
// close right after the last write still delivers it all before the end, and reads keep their
// deadline and wake at a close.
TEST(Hysteria2ClientTest, AStreamUsedFromAnotherWorker) {
  auto executor = Workers::Default().Next();
  Workers elsewhere(1);
  auto other = elsewhere.At(0).get_executor();
  auto pair = StartServer(executor);
  auto client = Client::New(Options(executor, pair.port));
  auto dial = [&](const char* to) {
    return BlockOn(other, client->DialTCP(context::Background(), to));
  };

  auto echo = dial("127.0.0.1:7");
  ASSERT_TRUE(echo) << echo.error().Text();
  ASSERT_NE(dynamic_cast<PumpedStream*>(echo->get()), nullptr);
  std::vector<uint8_t> out(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  std::vector<uint8_t> back(out.size());
  (void)(*echo)->SetReadDeadline(net::DeadlineAfter(20s));
  auto both = [&]() -> Task<bool> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto write = [&]() -> Task<bool> { co_return (co_await (*echo)->Write(out)).has_value(); };
    auto read = [&]() -> Task<bool> {
      co_return (co_await net::ReadFull(**echo, back)).has_value();
    };
    auto [wrote, read_all] = co_await (write() && read());
    co_return wrote&& read_all;
  };
  EXPECT_TRUE(BlockOn(other, both()));
  EXPECT_TRUE(back == out);
  // A block taken by small reads comes out whole and in order.
  auto bytewise = [&]() -> Task<bool> {
    if (!co_await (*echo)->Write(std::span(out).first(100))) co_return false;
    for (size_t i = 0; i < 100; ++i) {
      uint8_t b = 0;
      auto n = co_await (*echo)->Read(std::span(&b, 1));
      if (!n || *n != 1 || b != out[i]) co_return false;
    }
    co_return true;
  };
  EXPECT_TRUE(BlockOn(other, bytewise()));

  // The relay's buffer forms hand blocks over rather than copying them: a pooled buffer joins
  // the queue as it is, a view over the caller's storage is copied before the write returns
  // (the caller may reuse it at once), and blocks read ahead come out whole, or with the room a
  // reader asks around them and no larger than its MTU.
  auto* pumped = dynamic_cast<PumpedStream*>(echo->get());
  const size_t half = 100 * 1024;
  auto writeBuffers = [&]() -> Task<bool> {
    buf::IOBuffer pooled = buf::IOBuffer::New(half);
    pooled.Write(std::span(out).first(half));
    if (!co_await pumped->WriteBuffer(std::move(pooled))) co_return false;
    std::vector<uint8_t> mine(out.begin() + static_cast<ptrdiff_t>(half),
                              out.begin() + static_cast<ptrdiff_t>(2 * half));
    if (!co_await pumped->WriteBuffer(buf::IOBuffer::View(mine))) co_return false;
    std::fill(mine.begin(), mine.end(), uint8_t{0});
    co_return true;
  };
  auto readBuffers = [&](net::ReadWaitOptions room) -> Task<std::vector<uint8_t>> {
    EXPECT_FALSE(pumped->InitializeReadWaiter(room));
    std::vector<uint8_t> got;
    while (got.size() < 2 * half) {
      auto chunk = co_await pumped->WaitReadBuffer();
      if (!chunk) {
        ADD_FAILURE() << chunk.error().Text();
        break;
      }
      EXPECT_GE(chunk->HeadRoom(), room.front_headroom);
      if (room.mtu != 0) {
        EXPECT_LE(chunk->Len(), room.mtu);
      }
      got.insert(got.end(), chunk->Bytes().begin(), chunk->Bytes().end());
    }
    co_return got;
  };
  auto throughBuffers = [&](net::ReadWaitOptions room) -> Task<bool> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto [wrote, got] = co_await (writeBuffers() && readBuffers(room));
    co_return wrote&& std::ranges::equal(got, std::span(out).first(2 * half));
  };
  EXPECT_TRUE(BlockOn(other, throughBuffers({})));
  EXPECT_TRUE(
      BlockOn(other, throughBuffers({.front_headroom = 16, .rear_headroom = 8, .mtu = 1000})));

  // Reads time out at their deadline, and a close wakes one that waits.
  std::vector<uint8_t> one(1);
  (void)(*echo)->SetReadDeadline(net::DeadlineAfter(50ms));
  auto late = BlockOn(other, (*echo)->Read(one));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrTimeout()));
  (void)(*echo)->SetReadDeadline(net::kNoDeadline);
  auto closedWhileWaiting = [&]() -> Task<bool> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto read = [&]() -> Task<Result<size_t>> { co_return co_await (*echo)->Read(one); };
    auto close = [&]() -> Task<void> {
      (void)co_await SleepFor(50ms);
      (void)(*echo)->Close();
    };
    auto got = co_await (read() && close());
    co_return !got && Is(got.error(), ErrNetClosing());
  };
  EXPECT_TRUE(BlockOn(other, closedWhileWaiting()));
  auto afterClose = BlockOn(other, pumped->WaitReadBuffer());
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(Is(afterClose.error(), ErrNetClosing()));

  // Everything written before the close reaches the server, then the end.
  auto counted = dial("127.0.0.1:10");
  ASSERT_TRUE(counted) << counted.error().Text();
  std::vector<uint8_t> big(2 * 1024 * 1024, 0x42);
  ASSERT_TRUE(BlockOn(other, (*counted)->Write(big)));
  (void)(*counted)->Close();
  auto total = BlockOn(executor, [&]() -> Task<std::optional<std::optional<size_t>>> {
    co_return co_await pair.counted->Receive();
  }());
  ASSERT_TRUE(total && *total);
  EXPECT_EQ(**total, big.size());
  EXPECT_FALSE(BlockOn(other, (*counted)->Write(one)));

  // A peer that takes nothing more (an echo whose answers are never read) fills the windows and
  // the queue; a write waiting for room there gives up at its deadline.
  auto stalled = dial("127.0.0.1:7");
  ASSERT_TRUE(stalled) << stalled.error().Text();
  std::vector<uint8_t> mega(1024 * 1024, 0x17);
  (void)(*stalled)->SetWriteDeadline(net::DeadlineAfter(1s));
  auto fill = [&]() -> Task<Result<size_t>> {
    size_t total = 0;
    for (;;) {
      auto n = co_await (*stalled)->Write(mega);
      if (!n) co_return Fail(n.error());
      total += *n;
    }
  };
  auto filled = BlockOn(other, fill());
  ASSERT_FALSE(filled);
  EXPECT_TRUE(Is(filled.error(), ErrTimeout())) << filled.error().Text();
  (void)(*stalled)->Close();
  client->Close(Error::New("done"));
  // Once the client closed, nothing of its streams is left running on the connection's worker
  // (work left there would still run while the process exits).
  for (const auto* conn : {echo->get(), counted->get(), stalled->get()}) {
    const auto* stream = dynamic_cast<const PumpedStream*>(conn);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(testing::WaitUntil([stream] { return !stream->Pumping(); }, 10s));
  }
}

// No relay shares the connection's worker while another is there, on either end: a stream
// dialled from another worker is relayed where it was dialled, one dialled from the connection's
// own worker names another worker (where the relay moves its socket), and every stream the server
// hands over names a worker beside its connection's.
TEST(Hysteria2ClientTest, RelaysRunBesideTheConnectionsWorker) {
  ASSERT_GE(Workers::Default().Size(), 2u);
  auto executor = Workers::Default().Next();
  Workers elsewhere(1);
  asio::any_io_executor other = elsewhere.At(0).get_executor();
  auto pair = StartServer(executor);
  auto client = Client::New(Options(executor, pair.port));
  for (int round = 0; round < 3; ++round) {
    for (const auto& caller : {executor, other}) {
      auto conn = BlockOn(caller, client->DialTCP(context::Background(), "127.0.0.1:7"));
      ASSERT_TRUE(conn) << conn.error().Text();
      auto* placed = net::FindCapability<net::HomeWorker>(conn->get());
      ASSERT_NE(placed, nullptr);
      EXPECT_FALSE(SameWorker(placed->HomeExecutor(), executor));
      if (SameWorker(caller, other)) {
        EXPECT_TRUE(SameWorker(placed->HomeExecutor(), other));
      }
      EXPECT_TRUE(Echoes(caller, **conn, 70 * 1024));
      (void)(*conn)->Close();
    }
  }
  EXPECT_EQ(pair.streams->load(), 6);
  EXPECT_EQ(pair.besideHome->load(), 6);
  client->Close(Error::New("done"));
}

// The default workers are never stopped, so a task of theirs may still resume while the process
// runs its exit handlers (a stream whose connection closed just before `main` returned): the
// errors it hands out and copies then must outlive every exit handler. Read again by one
// registered before they were first made, which runs after anything made later is destroyed.
using ErrorOf = const Error& (*)();
constexpr ErrorOf kErrorsOfAStream[] = {quic::ErrIdleTimeout,
                                        quic::ErrHandshakeTimeout,
                                        quic::ErrApplicationClose,
                                        quic::ErrTransportClose,
                                        quic::ErrStatelessReset,
                                        quic::ErrStreamReset,
                                        quic::ErrStreamStopped,
                                        quic::ErrStreamCanceled,
                                        quic::ErrTooManyStreams,
                                        quic::ErrDatagramTooLarge,
                                        quic::ErrDatagramsDisabled,
                                        quic::Err0RttRejected,
                                        hysteria::core::ErrClosed,
                                        ErrNetClosing,
                                        ErrEOF};

void CopyTheErrorsOfAStream() {
  for (ErrorOf error : kErrorsOfAStream) {
    const Error copy = Error::WithCause("copied", error());
    if (!Is(copy, error())) std::_Exit(2);
  }
}

[[noreturn]] void ExitAfterMakingTheErrorsOfAStream() {
  (void)std::atexit([] {
    CopyTheErrorsOfAStream();
    std::fflush(stderr);
  });
  CopyTheErrorsOfAStream();
  std::exit(0);
}

TEST(Hysteria2ExitDeathTest, TheErrorsOfAStreamOutliveTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitAfterMakingTheErrorsOfAStream(), ::testing::ExitedWithCode(0), "");
}

TEST(Hysteria2ClientTest, ClosingEndsStreamsAndLaterDials) {
  auto executor = Workers::Default().Next();
  auto pair = StartServer(executor);
  auto client = Client::New(Options(executor, pair.port));
  auto conn = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1:7"));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(Echoes(executor, **conn, 1000));
  // A destination the server drops at once: the stream opens, then ends.
  auto discarded = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1:9"));
  ASSERT_TRUE(discarded) << discarded.error().Text();
  std::vector<uint8_t> one(1);
  (void)(*discarded)->SetReadDeadline(net::DeadlineAfter(10s));
  EXPECT_FALSE(BlockOn(executor, (*discarded)->Read(one)));
  client->Close(Error::New("proxy removed"));
  std::vector<uint8_t> buffer(16);
  (void)(*conn)->SetReadDeadline(net::DeadlineAfter(10s));
  EXPECT_FALSE(BlockOn(executor, (*conn)->Read(buffer)));
  auto later = BlockOn(executor, client->DialTCP(context::Background(), "127.0.0.1:7"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "proxy removed");
}

}  // namespace
}  // namespace tessik::transport::hysteria2
