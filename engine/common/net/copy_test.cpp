#include "common/net/copy.h"

#include <gtest/gtest.h>

#include <random>

#include "common/pool/alloc.h"
#include "testing/netbuf_test_util.h"

namespace tessik::net {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunTask;
namespace asio = boost::asio;

// A transparent wrapper with byte counters, like the statistics tracker.
class CountingConn : public ConnWrapper, public ByteCounter {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n) read += *n;
    co_return n;
  }
  void CountRead(size_t n) override { read += n; }
  void CountWrite(size_t n) override { written += n; }
  size_t read = 0;
  size_t written = 0;
};

// Holds bytes received out of band; opaque until they are handed over.
class HoldingConn : public ConnWrapper {
 public:
  HoldingConn(std::unique_ptr<Conn> inner, std::string held)
      : ConnWrapper(std::move(inner)), held_(std::move(held)) {}
  bool ReaderReplaceable() const override { return held_.empty(); }
  bool WriterReplaceable() const override { return true; }
  buf::IOBuffer ReadCached() override {
    if (held_.empty()) return {};
    buf::IOBuffer b = buf::NewSize(held_.size());
    b.WriteString(held_);
    held_.clear();
    return b;
  }

 private:
  std::string held_;
};

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct CopyCase {
  const char* name;
  bool splice;
};

class CopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTest, MovesEverythingAndCountsAroundWrappers) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  auto src = std::make_unique<HoldingConn>(std::make_unique<CountingConn>(std::move(in)), "head:");
  auto* counter_src = static_cast<CountingConn*>(src->UpstreamConn());
  auto dst = std::make_unique<CountingConn>(std::move(out));
  const auto payload = RandomBytes(1 << 20);
  std::string received;
  RunTask(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await client->Write(payload));
          EXPECT_TRUE(client->CloseWrite());
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(70000);
          for (;;) {
            auto n = co_await server->Read(buf);
            if (!n) {
              EXPECT_TRUE(Is(n.error(), ErrEOF()));
              break;
            }
            received.append(reinterpret_cast<char*>(buf.data()), *n);
          }
        },
        asio::detached);
    auto n = co_await Copy(*dst, *src, CopyOptions{.allow_splice = GetParam().splice});
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(payload.size() + 5));
    EXPECT_TRUE(FindWriteCloser(dst.get())->CloseWrite());
  }());
  ASSERT_EQ(received.size(), payload.size() + 5);
  EXPECT_EQ(received.substr(0, 5), "head:");
  EXPECT_EQ(0, std::memcmp(received.data() + 5, payload.data(), payload.size()));
  // The held bytes sat above the counting layer, so it never saw them.
  EXPECT_EQ(counter_src->read, payload.size());
  EXPECT_EQ(dst->written, payload.size() + 5);
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyTest,
                         ::testing::Values(CopyCase{"splice", true}, CopyCase{"buffered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Copy, WriteErrorEndsTheCopy) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(out->Close());
    EXPECT_TRUE(co_await client->Write(Bytes("data")));
    auto n = co_await Copy(*out, *in, {.allow_splice = false});
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrNetClosing()));
  }());
}

TEST(Copy, IdleBufferedCopyMakesNoFreshBlocks) {
  asio::io_context io;
  auto [client, in] = testing::TcpConnPair(io);
  auto [out, server] = testing::TcpConnPair(io);
  RunTask(io, [&]() -> asio::awaitable<void> {
    // Warm up, then a long exchange must reuse the same pooled blocks.
    std::vector<uint8_t> chunk(20000, 7);
    uint64_t before = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            if (i == 10) before = pool::FreshAllocations();
            EXPECT_TRUE(co_await client->Write(chunk));
            co_await testing::Sleep(0ms);
          }
          EXPECT_TRUE(client->CloseWrite());
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(65536);
          while (co_await server->Read(buf)) {
          }
        },
        asio::detached);
    auto n = co_await Copy(*out, *in, {.allow_splice = false});
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 200 * 20000);
    EXPECT_LE(pool::FreshAllocations() - before, 2u);
    EXPECT_TRUE(out->CloseWrite());
  }());
}

}  // namespace
}  // namespace tessik::net
