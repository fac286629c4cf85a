// The listen helpers of the inbounds: address preparation, groups of listeners and of datagram
// sockets on one port, the shared switches, closing from another thread, batched datagram reads
// and sends, the REST
// controller's local socket and its descriptor check.

#include "adapter/inbound/listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/inbound/sddl.h"
#include "common/net/host_port.h"
#include "common/net/platform_dialer.h"
#include "common/net/socket_conn.h"
#include "component/keepalive/keepalive.h"
#include "context/context.h"
#include "testing/coro_assert.h"
#include "testing/raw_client.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::inbound {
namespace {

TEST(InboundListen, PreparesAddresses) {
  struct Case {
    const char* network;
    const char* address;
    const char* host;  // the bound host, or the error text
    bool ok;
  };
  std::vector<Case> cases = {
      {"tcp", "localhost:0", "127.0.0.1", true},
      {"tcp6", "localhost:0", "::1", true},
      {"tcp", "127.0.0.1:0", "127.0.0.1", true},
      {"tcp", "[::1]:0", "::1", true},
      {"tcp", ":0", "::", true},
      {"tcp4", ":0", "0.0.0.0", true},
      {"tcp", "example.com:7890", "invalid network address: example.com:7890", false},
      {"tcp4", "[::1]:0", "listen tcp4 [::1]:0: no suitable address found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto l = Listen(c.network, c.address);
    ASSERT_EQ(l.has_value(), c.ok) << (l ? "" : l.error().Text());
    if (!c.ok) {
      EXPECT_EQ(l.error().Text(), c.host);
      continue;
    }
    auto addr = (*l)->Addr();
    EXPECT_EQ(addr.Ip().String(), c.host);
    EXPECT_NE(addr.Port(), 0);
  }
  auto udp = ListenPacket("udp", "localhost:0");
  ASSERT_TRUE(udp) << udp.error().Text();
  EXPECT_EQ((*udp)->LocalAddr().Ip().String(), "127.0.0.1");
  EXPECT_FALSE(ListenPacket("udp", "nowhere.example:53"));
}

// An accepted connection takes its peer from the accept and, on a listener bound to one
// address, its own address from the listener; on a wildcard listener the kernel says which.
// Either way both ends must agree with what the dialled side sees.
TEST(InboundListen, AcceptedAndDialledEndsAgreeOnAddresses) {
  struct Case {
    const char* network;
    const char* listen;
    const char* dialHost;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:0", "127.0.0.1"},
      {"tcp", "[::1]:0", "::1"},
      {"tcp", ":0", "127.0.0.1"},  // dual-stack wildcard, an IPv4 client
      {"tcp", ":0", "::1"},
      {"tcp4", ":0", "127.0.0.1"},
  };
  auto same = [](const net::Addr& a, const net::Addr& b) {
    return a.Ip().Unmap() == b.Ip().Unmap() && a.Port() == b.Port();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.listen + " <- " + c.dialHost);
    auto l = Listen(c.network, c.listen);
    ASSERT_TRUE(l) << l.error().Text();
    std::string target = net::JoinHostPort(c.dialHost, (*l)->Addr().Port());
    StreamListener* listener = l->get();
    auto run = [&]() -> Task<void> {
      net::PlatformDialer dialer;
      auto dialled = co_await dialer.DialContext(context::Background(), "tcp", target);
      if (!dialled) ADD_FAILURE() << dialled.error().Text();
      CO_ASSERT_TRUE(dialled.has_value());
      auto accepted = co_await listener->Accept();
      if (!accepted) ADD_FAILURE() << accepted.error().Text();
      CO_ASSERT_TRUE(accepted.has_value());
      const net::Addr dialledRemote = (*dialled)->RemoteAddr();
      EXPECT_EQ(dialledRemote.Ip().String(), c.dialHost);
      EXPECT_EQ(dialledRemote.Port(), listener->Addr().Port());
      EXPECT_TRUE(same((*accepted)->LocalAddr(), dialledRemote))
          << (*accepted)->LocalAddr().String() << " vs " << dialledRemote.String();
      EXPECT_TRUE(same((*accepted)->RemoteAddr(), (*dialled)->LocalAddr()))
          << (*accepted)->RemoteAddr().String() << " vs " << (*dialled)->LocalAddr().String();
      EXPECT_NE((*dialled)->LocalAddr().Port(), 0);
      // Both sockets are made non-blocking and close-on-exec by the calls that create them,
      // and the library knows it: its own operations must neither block nor set the mode.
      for (net::Conn* conn : {dialled->get(), accepted->get()}) {
        auto* tcp = dynamic_cast<net::TcpConn*>(conn);
        CO_ASSERT_TRUE(tcp != nullptr);
        int fd = tcp->NativeHandle();
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_TRUE(tcp->Socket().non_blocking());
      }
    };
    BlockOn(Workers::Default().Next(), run());
  }
}

// Accepted connections take the configured keep-alive from their listener, its times too, and
// none when it is switched off.
TEST(InboundListen, AcceptedConnectionsCarryTheKeepAliveAndNoDelay) {
  using namespace std::chrono_literals;
  auto option = [](int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
  };
  keepalive::SetTCPKeepAliveIdle(37s);
  keepalive::SetTCPKeepAliveInterval(11s);
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    keepalive::SetDisableKeepAlive(disabled);
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    std::string target = net::JoinHostPort("127.0.0.1", (*l)->Addr().Port());
    StreamListener* listener = l->get();
    auto run = [&]() -> Task<void> {
      net::PlatformDialer dialer;
      auto dialled = co_await dialer.DialContext(context::Background(), "tcp", target);
      CO_ASSERT_TRUE(dialled.has_value());
      auto accepted = co_await listener->Accept();
      CO_ASSERT_TRUE(accepted.has_value());
      auto* socket = net::FindCapability<net::SocketReadiness>(accepted->get());
      CO_ASSERT_TRUE(socket != nullptr);
      int fd = socket->NativeHandle();
      EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), disabled ? 0 : 1);
      EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
      if (!disabled) {
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 37);
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 11);
      }
    };
    BlockOn(Workers::Default().Next(), run());
  }
  keepalive::SetDisableKeepAlive(false);
  keepalive::SetTCPKeepAliveIdle(0s);
  keepalive::SetTCPKeepAliveInterval(0s);
}

// A group of listeners shares one port: every member reports the port the first was given,
// each accepts on a worker of its own, the system spreads new connections over them, and
// closing them all frees the port. With Fast Open on (on a multipath socket, where the system
// has one) as without.
TEST(InboundListen, PortGroupSharesOnePortAndSpreadsItsConnections) {
  struct Case {
    const char* network;
    const char* listen;
    const char* dialHost;
    bool tfo;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:0", "127.0.0.1", false},
      {"tcp", "127.0.0.1:0", "127.0.0.1", true},
      {"tcp", "[::1]:0", "::1", false},
      {"tcp", ":0", "127.0.0.1", false},  // dual-stack wildcard: every member takes IPv4 too
      {"tcp", ":0", "::1", false},
      {"tcp4", ":0", "127.0.0.1", false},
  };
  constexpr size_t kMembers = 3;
  constexpr int kClients = 48;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.listen + " <- " + c.dialHost +
                 (c.tfo ? " fast open" : ""));
    SetTfo(c.tfo);
    auto group = ListenContextShared(context::Background(), c.network, c.listen, kMembers);
    SetTfo(false);
    ASSERT_TRUE(group) << group.error().Text();
    ASSERT_EQ(group->size(), kMembers);
    const net::Addr addr = group->front()->Addr();
    for (size_t i = 0; i < kMembers; ++i) {
      EXPECT_EQ((*group)[i]->Addr().String(), addr.String());
      for (size_t j = 0; j < i && Workers::Default().Size() >= kMembers; ++j) {
        EXPECT_NE((*group)[i]->Executor(), (*group)[j]->Executor()) << i << " " << j;
      }
    }
    std::array<std::atomic<int>, kMembers> accepted{};
    std::atomic<size_t> ended{0};
    for (size_t i = 0; i < kMembers; ++i) {
      StreamListener* member = (*group)[i].get();
      Spawn(member->Executor(), [member, &count = accepted[i], &ended]() -> Task<void> {
        for (;;) {
          auto conn = co_await member->AcceptOn(member->Executor());
          if (!conn) break;
          count.fetch_add(1);
        }
        ended.fetch_add(1);
      });
    }
    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int n = 0; n < kClients; ++n) {
      clients.push_back(std::make_unique<testing::RawClient>(c.dialHost, addr.Port()));
      ASSERT_TRUE(clients.back()->Ok()) << n;
    }
    auto total = [&] {
      int sum = 0;
      for (auto& a : accepted) sum += a.load();
      return sum;
    };
    EXPECT_TRUE(testing::WaitUntil([&] { return total() == kClients; })) << total();
    // All on one member would leave a core's share on one worker: with 48 clients the chance
    // of that is 3^-47.
    EXPECT_GE(std::count_if(accepted.begin(), accepted.end(), [](auto& a) { return a > 0; }), 2);
    for (auto& member : *group) EXPECT_TRUE(member->Close());
    EXPECT_TRUE(testing::WaitUntil([&] { return ended.load() == kMembers; }));
    EXPECT_TRUE(Listen(c.network, addr.String())) << "a member still holds the port";
  }
}

// The first member binds without sharing, so a port in use, by a plain socket or by another
// group (a second core), fails with the single socket's error; connections queued on the
// members when they close are refused, not left waiting.
TEST(InboundListen, PortGroupOnABusyPortFailsAsOneSocket) {
  auto plain = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(plain) << plain.error().Text();
  const std::string address = (*plain)->Addr().String();
  auto single = Listen("tcp", address);
  ASSERT_FALSE(single);
  EXPECT_NE(single.error().Text().find("Address already in use"), std::string::npos)
      << single.error().Text();
  for (size_t count : {size_t(1), size_t(3)}) {
    auto group = ListenContextShared(context::Background(), "tcp", address, count);
    ASSERT_FALSE(group) << count;
    EXPECT_EQ(group.error().Text(), single.error().Text());
    auto plainGroup = ListenPlainTCPShared(address, false, count);
    ASSERT_FALSE(plainGroup) << count;
    EXPECT_EQ(plainGroup.error().Text(), single.error().Text());
  }
  ASSERT_TRUE((*plain)->Close());

  auto first = ListenContextShared(context::Background(), "tcp", address, 3);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 3u);
  auto second = ListenContextShared(context::Background(), "tcp", address, 3);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), single.error().Text());
  EXPECT_FALSE(Listen("tcp", address));

  const uint16_t port = (*first)[0]->Addr().Port();
  std::vector<std::unique_ptr<testing::RawClient>> queued;
  for (int n = 0; n < 24; ++n) {
    queued.push_back(std::make_unique<testing::RawClient>("127.0.0.1", port));
    ASSERT_TRUE(queued.back()->Ok()) << n;
  }
  for (auto& member : *first) EXPECT_TRUE(member->Close());
  for (auto& client : queued) {
    client->ReadToEnd();
    EXPECT_TRUE(client->Closed()) << "a queued connection was left open";
  }
  EXPECT_TRUE(Listen("tcp", address));
}

TEST(InboundListen, SwitchDefaults) {
  EXPECT_FALSE(Tfo());
  EXPECT_TRUE(MPTCP());
  SetMPTCP(false);
  EXPECT_FALSE(MPTCP());
  SetMPTCP(true);
}

// Close from another thread while a task waits in accept: the wait ends and the port is free
// again at once, for both kinds of socket.
TEST(InboundListen, CloseFromAnotherThreadFreesThePort) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string address = (*l)->Addr().String();
  StreamListener* raw = l->get();
  std::promise<bool> ended;
  Spawn(Workers::Default().Next(), [raw, &ended]() -> Task<void> {
    auto conn = co_await raw->Accept();
    ended.set_value(!conn && Is(conn.error(), ErrNetClosing()));
  });
  std::thread closer([&] { ASSERT_TRUE(raw->Close()); });
  closer.join();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(Listen("tcp", address)) << "port still bound";

  auto u = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(u);
  std::string udpAddress = (*u)->LocalAddr().String();
  PacketSocket* socket = u->get();
  std::promise<bool> udpEnded;
  Spawn(socket->Executor(), [socket, &udpEnded]() -> Task<void> {
    auto d = co_await socket->Receive();
    udpEnded.set_value(!d && Is(d.error(), ErrNetClosing()));
  });
  std::thread([&] { ASSERT_TRUE(socket->Close()); }).join();
  auto uf = udpEnded.get_future();
  ASSERT_EQ(uf.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(uf.get());
  EXPECT_TRUE(ListenPacket("udp", udpAddress));
}

Task<void> Nothing() {
  co_return;
}

// A watch lets another worker than the listener's own wait for a connection queued since the
// wait began and take it; the watch's descriptor never keeps the port: Close, from another
// thread, ends a wait in flight and frees the port while the watch still exists.
TEST(InboundListen, QueueWatchWakesAnotherWorkerAndNeverHoldsThePort) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  StreamListener* raw = l->get();
  const std::string address = raw->Addr().String();
  auto other = Workers::Default().Next();
  auto watch = raw->WatchOn(other);
  ASSERT_TRUE(watch && *watch);
  StreamListener::QueueWatch* w = watch->get();
  // The waits start before their event: the worker runs its tasks in order, so once a task
  // posted after the waiter has run, the waiter waits.
  auto started = [&] { BlockOn(other, Nothing()); };

  std::promise<bool> took;
  Spawn(other, [w, raw, other, &took]() -> Task<void> {
    auto st = co_await w->Wait();
    auto conn = raw->AcceptNow(other);
    took.set_value(st && conn && *conn);
  });
  started();
  testing::RawClient client("127.0.0.1", raw->Addr().Port());
  ASSERT_TRUE(client.Ok());
  auto tookF = took.get_future();
  ASSERT_EQ(tookF.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(tookF.get());

  std::promise<bool> ended;
  Spawn(other, [w, &ended]() -> Task<void> {
    auto st = co_await w->Wait();
    ended.set_value(!st && Is(st.error(), ErrNetClosing()));
  });
  started();
  std::thread([&] { EXPECT_TRUE(raw->Close()); }).join();
  auto endedF = ended.get_future();
  ASSERT_EQ(endedF.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(endedF.get());
  EXPECT_TRUE(Listen("tcp", address)) << "the watch's descriptor still holds the port";
  watch->reset();
  auto late = raw->WatchOn(other);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrNetClosing()));
}

// A burst is read several datagrams per system call and handed out one at a time: every
// datagram arrives whole (an empty one as a block without storage), with its sender, in each
// sender's order; once drained, the next Receive waits and still gets a late datagram.
TEST(InboundListen, BurstOfDatagramsArrivesWholeAndInOrder) {
  auto u = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(u);
  PacketSocket* socket = u->get();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*u)->LocalAddr().Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int clients[2];
  uint16_t ports[2];
  for (int i = 0; i < 2; ++i) {
    clients[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(clients[i], 0);
    ASSERT_EQ(::connect(clients[i], reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(clients[i], reinterpret_cast<sockaddr*>(&local), &len);
    ports[i] = ntohs(local.sin_port);
  }
  // Sizes cycle through empty, tiny, typical and large; the first byte numbers the datagram.
  const size_t sizes[] = {0, 1, 1200, 4000, 3};
  constexpr int kCount = 40;
  std::vector<uint8_t> payload(4000);
  for (int n = 0; n < kCount; ++n) {
    size_t size = sizes[n % 5];
    for (size_t k = 0; k < size; ++k) payload[k] = uint8_t(n + k);
    ASSERT_EQ(::send(clients[n % 2], payload.data(), size, 0), ssize_t(size));
  }
  auto check = [&](int n, const Datagram& d) {
    size_t size = sizes[n % 5];
    EXPECT_EQ(d.from.Port(), ports[n % 2]) << n;
    if (size == 0) {
      EXPECT_FALSE(d.data.HasStorage()) << n;
      return;
    }
    auto bytes = d.data.Bytes();
    ASSERT_EQ(bytes.size(), size) << n;
    for (size_t k = 0; k < size; ++k) ASSERT_EQ(bytes[k], uint8_t(n + k)) << n << " at " << k;
  };
  auto receive = [&]() {
    return BlockOn(socket->Executor(), [socket]() -> Task<Result<Datagram>> {
      co_return co_await socket->Receive();
    }());
  };
  for (int n = 0; n < kCount; ++n) {
    auto d = receive();
    ASSERT_TRUE(d) << d.error().Text();
    check(n, *d);
  }
  std::thread late([&] {
    size_t size = sizes[kCount % 5];
    for (size_t k = 0; k < size; ++k) payload[k] = uint8_t(kCount + k);
    (void)::send(clients[kCount % 2], payload.data(), size, 0);
  });
  auto d = receive();
  late.join();
  ASSERT_TRUE(d) << d.error().Text();
  check(kCount, *d);
  for (int fd : clients) ::close(fd);
}

// Replies sent as a batch, from an IPv4 socket and from a dual-stack one (which sends to the
// client's mapped address), arrive at the client each on its own, whole and in order: runs of
// one size, ones a shorter or an empty datagram ends, a longer one after them, and more than
// one system call's worth.
TEST(InboundListen, BatchOfRepliesArrivesWholeAndInOrderFromEitherFamily) {
  const std::pair<int, size_t> parts[] = {{70, 1200}, {1, 600}, {1, 0}, {4, 900}, {2, 1400}};
  std::vector<std::vector<uint8_t>> datagrams;
  for (const auto& [count, size] : parts) {
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> d(size);
      for (size_t k = 0; k < size; ++k) d[k] = uint8_t(datagrams.size() + k);
      datagrams.push_back(std::move(d));
    }
  }
  std::vector<std::span<const uint8_t>> batch(datagrams.begin(), datagrams.end());
  for (const char* address : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(address);
    auto u = ListenPacket("udp", address);
    ASSERT_TRUE(u) << u.error().Text();
    int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client, 0);
    int rcvbuf = 4 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval wait{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    const auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), ntohs(local.sin_port));
    EXPECT_EQ((*u)->SendBatch(batch, to), batch.size());
    std::vector<uint8_t> buffer(2048);
    for (size_t n = 0; n < datagrams.size(); ++n) {
      ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
      ASSERT_EQ(got, ssize_t(datagrams[n].size())) << n;
      ASSERT_TRUE(std::equal(datagrams[n].begin(), datagrams[n].end(), buffer.begin())) << n;
    }
    ::close(client);
  }
}

// Sockets sharing one address: every one is bound where the first is (port 0 gives them all
// one port, a dual-stack wildcard stays dual-stack), clients spread over them with each client's
// datagrams in order on one socket, a reply from any of them comes from the shared address, a
// port in use (by a plain socket or by another group) fails as it does for one socket, and
// closing them all frees the port.
TEST(InboundListen, SharedPortSpreadsClientsInOrderAndFailsWhereInUse) {
  constexpr size_t kSockets = 4;
  constexpr int kClients = 16;
  constexpr int kEach = 8;
  for (const char* address : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(address);
    auto group = ListenPlainUDPShared(address, kSockets);
    ASSERT_TRUE(group) << group.error().Text();
    ASSERT_EQ(group->size(), kSockets);
    const net::Addr local = group->front()->LocalAddr();
    ASSERT_NE(local.Port(), 0);
    for (const auto& socket : *group) EXPECT_EQ(socket->LocalAddr(), local);
    const std::string shared = fmt::format("{}:{}", address[0] == ':' ? "" : "127.0.0.1",
                                           local.Port());
    for (size_t count : {kSockets, size_t(1)}) {
      auto held = ListenPlainUDPShared(shared, count);
      ASSERT_FALSE(held);
      EXPECT_NE(held.error().Text().find("already in use"), std::string::npos)
          << held.error().Text();
    }

    std::mutex mu;
    std::vector<std::vector<std::pair<int, int>>> seen(kSockets);  // (client, number) per socket
    int total = 0;
    std::promise<void> all;
    size_t ended = 0;
    std::promise<void> allEnded;
    for (size_t i = 0; i < kSockets; ++i) {
      PacketSocket* socket = (*group)[i].get();
      Spawn(socket->Executor(),
            [socket, i, &mu, &seen, &total, &all, &ended, &allEnded]() -> Task<void> {
        for (;;) {
          auto d = co_await socket->Receive();
          if (!d) {
            // The promise is kept outside the lock: the test's thread, woken by it, ends the
            // scope that holds the mutex, so nothing may touch the mutex after it.
            bool last = false;
            {
              std::lock_guard lock(mu);
              last = ++ended == kSockets;
            }
            if (last) allEnded.set_value();
            co_return;
          }
          auto bytes = d->data.Bytes();
          std::lock_guard lock(mu);
          seen[i].emplace_back(bytes[0], bytes[1]);
          if (++total == kClients * kEach) all.set_value();
        }
      });
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(local.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
      ASSERT_GE(clients.back(), 0);
      ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      timeval wait{2, 0};
      ::setsockopt(clients.back(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    for (int n = 0; n < kEach; ++n) {
      for (int c = 0; c < kClients; ++c) {
        const uint8_t payload[] = {uint8_t(c), uint8_t(n)};
        ASSERT_EQ(::send(clients[c], payload, sizeof payload, 0), 2);
      }
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    size_t used = 0;
    {
      std::lock_guard lock(mu);
      std::vector<int> owner(kClients, -1);
      std::vector<int> next(kClients, 0);
      for (size_t i = 0; i < kSockets; ++i) {
        used += seen[i].empty() ? 0 : 1;
        for (auto [c, n] : seen[i]) {
          if (owner[c] < 0) owner[c] = int(i);
          EXPECT_EQ(owner[c], int(i)) << "client " << c << " read on two sockets";
          EXPECT_EQ(n, next[c]++) << "client " << c;
        }
      }
    }
    EXPECT_GT(used, 1u) << "every client on one socket";

    // Each socket replies to the first client; each reply names the shared address.
    for (const auto& socket : *group) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      ::getsockname(clients[0], reinterpret_cast<sockaddr*>(&me), &len);
      const uint8_t reply[] = {7};
      ASSERT_TRUE(socket->SendTo(reply, net::Addr::Udp(net::IpAddr::V4Loopback(),
                                                       ntohs(me.sin_port))));
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      uint8_t got[4];
      ASSERT_EQ(::recvfrom(clients[0], got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen),
                1);
      EXPECT_EQ(ntohs(from.sin_port), local.Port());
      EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    }
    for (int fd : clients) ::close(fd);
    for (auto& socket : *group) EXPECT_TRUE(socket->Close());
    ASSERT_EQ(allEnded.get_future().wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    auto again = ListenPlainUDP(shared, false);
    EXPECT_TRUE(again) << "port still bound";
    // A port a plain socket holds is in use for a group too.
    auto plainHeld = ListenPlainUDPShared(shared, kSockets);
    ASSERT_FALSE(plainHeld);
    EXPECT_NE(plainHeld.error().Text().find("already in use"), std::string::npos);
  }
}

TEST(InboundListen, NamedPipeIsOwnerOnlyAndChecksTheDescriptor) {
  testing::TempDir dir;
  std::string path = dir.path() + "/controller.sock";
  ::setenv("LISTEN_NAMEDPIPE_SDDL", "", 1);
  auto l = ListenNamedPipe(path);
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*l)->Close());
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket file left behind";

  ::setenv("LISTEN_NAMEDPIPE_SDDL", "D:(A;;GA;;;NOBODY)", 1);
  auto bad = ListenNamedPipe(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid security descriptor: D:(A;;GA;;;NOBODY)");
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a refused descriptor created the socket";
  ::unsetenv("LISTEN_NAMEDPIPE_SDDL");
}

TEST(InboundListen, SecurityDescriptorSyntax) {
  for (const char* good : {"D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)", "O:BAG:SYD:(A;;GA;;;WD)",
                           "D:(A;;0x1f01ff;;;S-1-5-32-544)", "D:P", "S:(AU;SA;FA;;;WD)"}) {
    EXPECT_TRUE(CheckSDDL(good)) << good;
  }
  for (const char* bad : {"", "X:(A;;GA;;;WD)", "D:(A;;GA;;WD)", "D:(Q;;GA;;;WD)", "D:(A;;ZZ;;;WD)",
                          "D:(A;;GA;;;S-1-)", "D:(A;;GA;;;WD", "G:SYO:BA"}) {
    EXPECT_FALSE(CheckSDDL(bad)) << bad;
  }
}

TEST(InboundListen, UnixNetworkTakesThePathAsItIs) {
  testing::TempDir dir;
  std::string path = dir.path() + "/plain.sock";
  auto l = Listen("unix", path);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Addr().String(), path);
}

}  // namespace
}  // namespace tessik::inbound
