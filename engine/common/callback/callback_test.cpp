#include "common/callback/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "testing/wait.h"

namespace tessik::callback {
namespace {

using net::Awaitable;

// The chain part of the fakes: fixed values, so forwarding shows.
template <typename Base>
class FixedChains : public Base {
 public:
  FixedChains() {
    chains_.push_back("member");
    providers_.push_back("provider");
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chains_; }
  const constant::Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override { return "server.example:443"; }

 private:
  constant::Chain chains_;
  constant::Chain providers_;
};

// A connection that records what is written to it and fails writes on request.
class RecordingConn final : public FixedChains<constant::Conn> {
 public:
  Awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(ErrEOF()); }
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (fail_next_write) {
      fail_next_write = false;
      co_return Fail(Error::New("write refused"));
    }
    written.append(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  Status Close() override {
    ++closes;
    if (closes > 1) return Fail(ErrNetClosing());
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  bool fail_next_write = false;
  std::string written;
  std::atomic<int> closes{0};
};

class RecordingPacketConn final : public FixedChains<constant::PacketConn> {
 public:
  Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    auto packet = buf::NewPacket();
    packet.WriteString("pooled");
    co_return net::WaitReadResult{std::move(packet), net::Addr::Udp(net::IpAddr::V4Loopback(), 53)};
  }
  Task<Status> ResolveUDP(context::ContextPtr, constant::MetadataPtr) override {
    ++resolves;
    co_return Status{};
  }
  int resolves = 0;
  Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    std::string_view payload = "datagram";
    std::copy(payload.begin(), payload.end(), buffer.begin());
    co_return net::ReadFromResult{payload.size(), net::Addr::Udp(net::IpAddr::V4Loopback(), 53)};
  }
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const net::Addr&) override {
    co_return bytes.size();
  }
  Status Close() override {
    ++closes;
    if (closes > 1) return Fail(ErrNetClosing());
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  std::atomic<int> closes{0};
};

template <typename T>
T RunTask(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FirstWriteCallBackConnTest, CallbackSeesOnlyTheFirstWrite) {
  struct Case {
    const char* name;
    bool first_fails;
    std::string first_payload;
  };
  const Case cases[] = {
      {"first write fails", true, "hello"},
      {"first write succeeds", false, "hello"},
      {"zero bytes count as the first write", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_unique<RecordingConn>();
    RecordingConn* raw = inner.get();
    raw->fail_next_write = c.first_fails;
    std::vector<std::optional<Error>> calls;
    auto conn = NewFirstWriteCallBackConn(std::move(inner),
                                          [&calls](std::optional<Error> e) { calls.push_back(e); });
    EXPECT_FALSE(conn->WriterReplaceable());
    EXPECT_TRUE(conn->ReaderReplaceable());
    EXPECT_EQ(conn->Upstream(), raw);
    EXPECT_EQ(conn->Chains(), raw->Chains());
    EXPECT_EQ(conn->ProviderChains(), raw->ProviderChains());

    auto first = RunTask(conn->Write(Bytes(c.first_payload)));
    EXPECT_EQ(first.has_value(), !c.first_fails);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].has_value(), c.first_fails);
    if (c.first_fails) {
      EXPECT_EQ(calls[0]->Text(), "write refused");
    }
    EXPECT_TRUE(conn->WriterReplaceable());

    // Later writes, failing or not, call nothing.
    raw->fail_next_write = true;
    EXPECT_FALSE(RunTask(conn->Write(Bytes("again"))).has_value());
    EXPECT_TRUE(RunTask(conn->Write(Bytes("more"))).has_value());
    EXPECT_EQ(calls.size(), 1u);
  }
}

TEST(FirstWriteCallBackConnTest, WriteBufferCountsAsTheFirstWrite) {
  auto inner = std::make_unique<RecordingConn>();
  RecordingConn* raw = inner.get();
  int calls = 0;
  auto conn = NewFirstWriteCallBackConn(std::move(inner), [&calls](std::optional<Error> e) {
    EXPECT_FALSE(e.has_value());
    ++calls;
  });
  auto buffer = buf::NewSize(64);
  buffer.WriteString("buffered");
  EXPECT_TRUE(RunTask(conn->WriteBuffer(std::move(buffer))).has_value());
  EXPECT_TRUE(RunTask(conn->Write(Bytes(" plain"))).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(raw->written, "buffered plain");
  // Close is passed through unchanged.
  EXPECT_TRUE(conn->Close().has_value());
  EXPECT_EQ(raw->closes, 1);
}

TEST(CloseCallbackConnTest, CloseFunctionRunsOnceInnerClosedEveryTime) {
  auto inner = std::make_unique<RecordingConn>();
  RecordingConn* raw = inner.get();
  int runs = 0;
  auto conn = NewCloseCallbackConn(std::move(inner), [&runs] { ++runs; });
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_EQ(conn->Upstream(), raw);

  EXPECT_TRUE(conn->Close().has_value());
  auto second = conn->Close();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrNetClosing()));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(raw->closes, 2);
}

TEST(CloseCallbackConnTest, ConcurrentCloseWaitsForTheCloseFunction) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> closing{0};
  auto conn = NewCloseCallbackConn(std::make_unique<RecordingConn>(), [&] {
    ++runs;
    // Runs until every closer is on its way in, then a moment more for them to get there.
    EXPECT_TRUE(testing::WaitUntil([&] { return closing == 4; }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::vector<std::thread> closers;
  std::atomic<int> saw_unfinished{0};
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      ++closing;
      (void)conn->Close();
      if (!finished) ++saw_unfinished;
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(saw_unfinished, 0);
}

TEST(CloseCallbackPacketConnTest, CloseOnceAndForwarding) {
  auto inner = std::make_unique<RecordingPacketConn>();
  RecordingPacketConn* raw = inner.get();
  int runs = 0;
  auto conn = NewCloseCallbackPacketConn(std::move(inner), [&runs] { ++runs; });
  EXPECT_EQ(conn->Upstream(), raw);
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());

  auto packet = RunTask(conn->WaitReadFrom());
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(std::string(packet->data.Bytes().begin(), packet->data.Bytes().end()), "pooled");
  EXPECT_EQ(packet->from.String(), "127.0.0.1:53");
  EXPECT_TRUE(RunTask(conn->ResolveUDP(context::Background(), nullptr)).has_value());
  EXPECT_EQ(raw->resolves, 1);
  EXPECT_EQ(conn->Chains(), raw->Chains());
  EXPECT_EQ(conn->RemoteDestination(), "server.example:443");

  EXPECT_TRUE(conn->Close().has_value());
  EXPECT_FALSE(conn->Close().has_value());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(raw->closes, 2);
}

}  // namespace
}  // namespace tessik::callback
