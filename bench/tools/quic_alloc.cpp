// Heap allocations of our QUIC pair in steady state, counted: a server and a client in this
// process, each on a thread of its own, joined over 127.0.0.1; the client downloads WARMUP
// bytes, then BYTES more on the same stream while every operator new and every OpenSSL
// allocation is counted per thread. Prints the allocations of each end per data packet (the
// measured bytes over the stream bytes a full packet carries) and per MB.
// Usage: quic_alloc CERT KEY [BYTES [WARMUP]]   (200 MB after 50 MB)
// With QUIC_ALLOC_STACKS set, the call stacks of the counted allocations (most frequent first)
// follow, as module offsets for addr2line -f -C -e.
// With QUIC_ALLOC_IDLE=N it measures memory instead: N more connections after a few, each with a
// stream whose reader waits at both ends, and prints the heap they hold (malloc's bytes in use)
// per connection.

#include <execinfo.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/quic/quic.h"
#include "component/tls/certificate.h"

namespace {

// Which end a thread counts for: 0 none, 1 server, 2 client.
thread_local int role = 0;
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations[3];

// Stacks of counted allocations, kept when QUIC_ALLOC_STACKS is set (a fixed store: the
// recording itself must not allocate).
constexpr int kDepth = 16;
constexpr size_t kMaxStacks = 1 << 16;
struct Stack {
  void* frames[kDepth];
  int depth;
  size_t size;
};
bool keepStacks = false;
Stack stacks[kMaxStacks];
std::atomic<size_t> stackCount{0};

// A frame of its own: the printed stacks leave out the first two (this and operator new), and
// inlined here the allocating caller would be the one left out.
__attribute__((noinline)) void Count(size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  allocations[role].fetch_add(1, std::memory_order_relaxed);
  thread_local bool inside = false;
  if (!keepStacks || inside) return;
  size_t at = stackCount.fetch_add(1, std::memory_order_relaxed);
  if (at >= kMaxStacks) return;
  inside = true;
  stacks[at].depth = backtrace(stacks[at].frames, kDepth);
  stacks[at].size = size;
  inside = false;
}

// The stacks, most frequent first, each once with its count.
void PrintStacks() {
  const size_t n = std::min(stackCount.load(), kMaxStacks);
  struct Seen {
    int count = 0;
    size_t smallest = SIZE_MAX, largest = 0;
  };
  std::map<std::vector<void*>, Seen> seen;
  for (size_t i = 0; i < n; ++i) {
    auto& s = seen[std::vector<void*>(stacks[i].frames + 2, stacks[i].frames + stacks[i].depth)];
    ++s.count;
    s.smallest = std::min(s.smallest, stacks[i].size);
    s.largest = std::max(s.largest, stacks[i].size);
  }
  std::vector<std::pair<Seen, std::vector<void*>>> order;
  for (auto& [frames, s] : seen) order.emplace_back(s, frames);
  std::sort(order.begin(), order.end(),
            [](auto& a, auto& b) { return a.first.count > b.first.count; });
  for (size_t i = 0; i < order.size() && i < 25; ++i) {
    std::printf("%d allocations of %zu-%zu bytes at:\n", order[i].first.count,
                order[i].first.smallest, order[i].first.largest);
    std::fflush(stdout);
    backtrace_symbols_fd(order[i].second.data(), static_cast<int>(order[i].second.size()), 1);
  }
}

void* CountedMalloc(size_t n, const char*, int) {
  Count(n);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  Count(n);
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) {
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  Count(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, std::align_val_t a) {
  Count(n);
  const auto align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  Count(n);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  Count(n);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

using namespace tessik;
using boost::asio::ip::udp;

namespace {

std::atomic<uint16_t> serverPort{0};

Task<void> Serve(std::shared_ptr<quic::Stream> stream) {
  uint8_t ask[8];
  if (!co_await net::ReadFull(*stream, ask)) co_return;
  uint64_t n = 0;
  for (uint8_t b : ask) n = n << 8 | b;
  std::vector<uint8_t> chunk(256 * 1024);
  while (n > 0) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(n, chunk.size()));
    if (!co_await stream->Write(std::span<const uint8_t>(chunk.data(), part))) co_return;
    n -= part;
  }
  (void)stream->CloseWrite();
}

Task<void> RunServer(boost::asio::io_context& io, std::string cert, std::string key) {
  auto pair = tls::LoadX509KeyPair(cert, key);
  if (!pair) {
    std::fprintf(stderr, "quic_alloc: %s\n", pair.error().Text().c_str());
    std::exit(1);
  }
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  settings->NextProtos = {"bench"};
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  serverPort = socket.local_endpoint().port();
  auto listener =
      quic::Listener::Listen(io.get_executor(), net::NewUdpConn(std::move(socket)), settings);
  if (!listener) std::exit(1);
  std::shared_ptr<quic::Listener> shared = std::move(*listener);
  auto conn = co_await shared->Accept();
  if (!conn) co_return;
  auto stream = co_await (*conn)->AcceptStream();
  if (!stream) co_return;
  co_await Serve(std::move(*stream));
  (void)co_await (*conn)->Done();
}

Task<void> RunClient(boost::asio::io_context& io, uint64_t bytes, uint64_t warmup) {
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->InsecureSkipVerify = true;
  settings->NextProtos = {"bench"};
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto conn = co_await quic::Dial(net::NewUdpConn(std::move(socket)),
                                  net::Addr::Udp(net::IpAddr::V4Loopback(), serverPort.load()),
                                  settings, quic::Config{});
  if (!conn) {
    std::fprintf(stderr, "quic_alloc: %s\n", conn.error().Text().c_str());
    std::exit(1);
  }
  auto s = (*conn)->OpenStream();
  if (!s) std::exit(1);
  const uint64_t total = bytes + warmup;
  uint8_t ask[8];
  for (int i = 0; i < 8; ++i) ask[i] = static_cast<uint8_t>(total >> (8 * (7 - i)));
  (void)co_await (*s)->Write(ask);
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0, measured = 0;
  auto started = std::chrono::steady_clock::now();
  while (true) {
    auto n = co_await (*s)->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
    if (!counting && got >= warmup && got < total) {
      measured = got;
      started = std::chrono::steady_clock::now();
      counting = true;
    }
    if (got >= total) break;
  }
  counting = false;
  measured = got - measured;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A full packet: short header (1 + our 8-byte IDs + up to 4 bytes of packet number), a
  // STREAM frame header (type, stream ID, 8-byte offset, 2-byte length) and the tag.
  const double perPacket = static_cast<double>((*conn)->PacketSize()) - 13 - 12 - 16;
  const double packets = static_cast<double>(measured) / perPacket;
  std::printf("measured %llu bytes in %.3f s, about %.0f data packets of %zu bytes\n",
              static_cast<unsigned long long>(measured), seconds, packets, (*conn)->PacketSize());
  for (int end = 1; end <= 2; ++end) {
    const auto n = static_cast<double>(allocations[end].load());
    std::printf("  %s: %.0f allocations, %.4f per data packet, %.1f per MB\n",
                end == 1 ? "server" : "client", n, packets > 0 ? n / packets : 0,
                measured > 0 ? n * 1e6 / static_cast<double>(measured) : 0);
  }
  std::printf("  other threads: %.0f allocations\n", static_cast<double>(allocations[0].load()));
  std::fflush(stdout);
  if (keepStacks) PrintStacks();
  std::_Exit(0);
}

// Idle mode: every accepted connection's first stream gets a reader that waits for ever.
Task<void> ServeIdle(std::shared_ptr<quic::Connection> conn) {
  auto stream = co_await conn->AcceptStream();
  if (!stream) co_return;
  std::shared_ptr<quic::Stream> s = std::move(*stream);
  uint8_t byte[64];
  while (true) {
    auto n = co_await s->Read(byte);
    if (!n) break;
  }
  (void)co_await conn->Done();
}

std::atomic<size_t> idleServed{0};

Task<void> RunIdleServer(boost::asio::io_context& io, std::string cert, std::string key) {
  auto pair = tls::LoadX509KeyPair(cert, key);
  if (!pair) std::exit(1);
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  settings->NextProtos = {"bench"};
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  serverPort = socket.local_endpoint().port();
  quic::Config config;
  config.maxIdleTimeout = std::chrono::minutes(10);
  auto listener = quic::Listener::Listen(io.get_executor(), net::NewUdpConn(std::move(socket)),
                                         settings, config);
  if (!listener) std::exit(1);
  std::shared_ptr<quic::Listener> shared = std::move(*listener);
  while (true) {
    auto conn = co_await shared->Accept();
    if (!conn) co_return;
    ++idleServed;
    Spawn(io.get_executor(), ServeIdle(std::move(*conn)));
  }
}

// One client connection whose stream's reader waits for ever; `up` counts it once the stream's
// first byte is queued (the server learns of a stream by its bytes).
Task<void> HoldIdle(std::shared_ptr<quic::Connection> conn, std::shared_ptr<std::atomic<int>> up) {
  auto s = conn->OpenStream();
  if (!s) std::exit(1);
  std::shared_ptr<quic::Stream> stream = std::move(*s);
  uint8_t one = 1;
  if (!co_await stream->Write(std::span<const uint8_t>(&one, 1))) std::exit(1);
  ++*up;
  uint8_t byte[64];
  while (true) {
    auto n = co_await stream->Read(byte);
    if (!n) break;
  }
}

size_t HeapInUse() {
  return mallinfo2().uordblks;
}

Task<void> RunIdleClient(boost::asio::io_context& io, size_t count) {
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->InsecureSkipVerify = true;
  settings->NextProtos = {"bench"};
  quic::Config config;
  config.maxIdleTimeout = std::chrono::minutes(10);
  auto up = std::make_shared<std::atomic<int>>(0);
  auto open = [&](size_t n) -> Task<void> {
    for (size_t i = 0; i < n; ++i) {
      udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      auto conn = co_await quic::Dial(net::NewUdpConn(std::move(socket)),
                                      net::Addr::Udp(net::IpAddr::V4Loopback(), serverPort.load()),
                                      settings, config);
      if (!conn) {
        std::fprintf(stderr, "quic_alloc: %s\n", conn.error().Text().c_str());
        std::exit(1);
      }
      Spawn(io.get_executor(), HoldIdle(std::move(*conn), up));
    }
  };
  // Until every reader waits at both ends, and the handshakes' last packets are gone.
  auto settle = [&](size_t n) -> Task<void> {
    while (static_cast<size_t>(up->load()) < n || idleServed.load() < n) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    (void)co_await SleepFor(std::chrono::milliseconds(500));
  };
  constexpr size_t kFirst = 16;
  co_await open(kFirst);
  co_await settle(kFirst);
  const size_t before = HeapInUse();
  co_await open(count);
  co_await settle(kFirst + count);
  const size_t after = HeapInUse();
  std::printf("idle: %zu connections with a waiting reader at both ends hold %.0f heap bytes each\n",
              count, (static_cast<double>(after) - static_cast<double>(before)) /
                         static_cast<double>(count));
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quic_alloc CERT KEY [BYTES [WARMUP]]\n");
    return 2;
  }
  const uint64_t bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200'000'000;
  const uint64_t warmup = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 50'000'000;
  CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree);
  if (const char* idle = std::getenv("QUIC_ALLOC_IDLE")) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    std::thread server([cert = std::string(argv[1]), key = std::string(argv[2])] {
      boost::asio::io_context io;
      Spawn(io.get_executor(), RunIdleServer(io, cert, key));
      io.run();
    });
    server.detach();
    while (serverPort.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    boost::asio::io_context io;
    Spawn(io.get_executor(), RunIdleClient(io, std::strtoull(idle, nullptr, 10)));
    io.run();
    return 1;
  }
  keepStacks = std::getenv("QUIC_ALLOC_STACKS") != nullptr;
  if (keepStacks) {
    // The first call loads the unwinder, which allocates.
    void* frames[2];
    (void)backtrace(frames, 2);
  }
  std::thread server([cert = std::string(argv[1]), key = std::string(argv[2])] {
    role = 1;
    boost::asio::io_context io;
    Spawn(io.get_executor(), RunServer(io, cert, key));
    io.run();
  });
  server.detach();
  while (serverPort.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  role = 2;
  boost::asio::io_context io;
  Spawn(io.get_executor(), RunClient(io, bytes, warmup));
  io.run();
  return 1;
}
