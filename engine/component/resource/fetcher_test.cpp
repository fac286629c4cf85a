#include "component/resource/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/read_file.h"
#include "common/sync/semaphore.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/resource/vehicle.h"
#include "testing/log_capture.h"
#include "testing/nginx_peer.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::resource {
namespace {

using namespace std::chrono_literals;

// A clock whose waits are recorded and pass only when the test lets one through.
struct FakeClock {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  std::shared_ptr<sync::Semaphore> gate = std::make_shared<sync::Semaphore>(0);
  std::atomic<int64_t> nowSeconds{1700000000};

  Clock Make() {
    return Clock{
        [this] {
          return std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds.load()));
        },
        [this](context::ContextPtr ctx, std::chrono::nanoseconds d) -> Task<Status> {
          {
            std::lock_guard lock(mu);
            waits.push_back(d);
          }
          auto gate = this->gate;
          co_return co_await context::RunWithContext(ctx, gate->Acquire());
        }};
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return waits.size();
  }
  std::chrono::nanoseconds Last() {
    std::lock_guard lock(mu);
    return waits.back();
  }
};

// A vehicle whose reads fail until told otherwise.
class StubVehicle final : public constant::provider::Vehicle {
 public:
  std::atomic<bool> fail{true};
  std::atomic<int> reads{0};
  std::string path;
  std::string Path() const override { return path; }
  std::string Proxy() const override { return {}; }
  constant::provider::VehicleType Type() const override {
    return constant::provider::VehicleType::HTTP;
  }
  std::string Url() const override { return {}; }
  Task<Status> Write(std::span<const uint8_t>) override { co_return Status{}; }
  Task<Result<ReadResult>> Read(context::ContextPtr, utils::HashType) override {
    ++reads;
    if (fail) co_return Fail("503 Service Unavailable");
    ReadResult r;
    r.content = std::vector<uint8_t>{'o', 'k'};
    r.hash = utils::MakeHash(std::string_view("ok"));
    co_return r;
  }
};

Result<std::string> Parse(std::span<const uint8_t> bytes) {
  std::string s(bytes.begin(), bytes.end());
  if (s.starts_with("bad")) return Fail("bad content");
  return s;
}

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

TEST(Fetcher, BackoffDoublesFromTheShorterOfIntervalAndTenSeconds) {
  FakeClock clock;
  auto vehicle = std::make_unique<StubVehicle>();
  StubVehicle* stub = vehicle.get();
  stub->path = testing::TempDir().path() + "/absent";
  Fetcher<std::string> fetcher("stub", 3600s, std::move(vehicle), Parse, {}, clock.Make());
  testing::LogCapture log;
  auto first = Await(fetcher.Initial());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "503 Service Unavailable");
  // The loop pulls at once (nothing loaded yet), fails again, and waits 40 s.
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Count() == 1; }));
  EXPECT_EQ(stub->reads.load(), 2);
  EXPECT_EQ(clock.Last(), 40s);
  for (auto expected : {80s, 160s, 320s, 640s, 1280s, 2560s, 3600s, 3600s}) {
    const size_t before = clock.Count();
    clock.gate->Release();
    ASSERT_TRUE(testing::WaitUntil([&] { return clock.Count() == before + 1; }));
    EXPECT_EQ(clock.Last(), expected);
  }
  EXPECT_TRUE(log.Contains("[Provider] stub pull error: 503 Service Unavailable"));
  stub->fail = false;
  const size_t before = clock.Count();
  clock.gate->Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Count() == before + 1; }));
  EXPECT_EQ(clock.Last(), 3600s);
  EXPECT_EQ(fetcher.Attempts(), 0u);
  EXPECT_TRUE(log.Contains("[Provider] stub's content update"));

  // A short interval never shortens: minimum and maximum are both the interval.
  FakeClock shortClock;
  auto shortVehicle = std::make_unique<StubVehicle>();
  shortVehicle->path = stub->path;
  Fetcher<std::string> quick("quick", 5s, std::move(shortVehicle), Parse, {}, shortClock.Make());
  (void)Await(quick.Initial());
  ASSERT_TRUE(testing::WaitUntil([&] { return shortClock.Count() == 1; }));
  EXPECT_EQ(shortClock.Last(), 5s);
  quick.Close();
  fetcher.Close();
}

class HttpFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::NginxPeer::Start(dir);
    ASSERT_TRUE(started) << started.error().Text();
    nginx = std::move(*started);
    SetETag(true);
  }
  testing::TempDir dir;
  std::unique_ptr<testing::NginxPeer> nginx;
};

TEST_F(HttpFetch, EntityTagsUnchangedChangedAndFailedPulls) {
  nginx->Serve("list.txt", "first version\n");
  const std::string cache = dir.path() + "/cache/list";
  FakeClock clock;
  std::atomic<int> hooks{0};
  auto vehicle = std::make_unique<HTTPVehicle>(nginx->Url("/list.txt?key=hidden-token"), cache, "",
                                               http::HeaderMap{}, 20s, 0);
  auto tags = cachefile::CacheFile::Open(dir.path() + "/cache.db");
  ASSERT_TRUE(tags->HasStore());
  vehicle->UseCacheFile(tags.get());
  Fetcher<std::string> fetcher(
      "rules-a", 3600s, std::move(vehicle), Parse, [&](const std::string&) { ++hooks; },
      clock.Make());
  testing::LogCapture log;
  auto first = Await(fetcher.Initial());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(**first, "first version\n");
  EXPECT_EQ(*ReadSmallFile(cache), "first version\n");
  EXPECT_EQ(hooks.load(), 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Count() == 1; }));
  EXPECT_EQ(clock.Last(), 3600s);

  auto pull = [&] {
    const size_t before = clock.Count();
    clock.gate->Release();
    ASSERT_TRUE(testing::WaitUntil([&] { return clock.Count() == before + 1; }));
  };
  pull();
  EXPECT_TRUE(log.Contains("[Provider] rules-a's content doesn't change"));
  EXPECT_NE(nginx->AccessLog().find("\" 304 "), std::string::npos);

  nginx->Serve("list.txt", "second, longer version\n");
  pull();
  EXPECT_TRUE(log.Contains("[Provider] rules-a's content update"));
  EXPECT_EQ(*ReadSmallFile(cache), "second, longer version\n");
  EXPECT_EQ(hooks.load(), 2);

  nginx->Serve("list.txt", "bad content\n");
  pull();
  EXPECT_TRUE(log.Contains("[Provider] rules-a pull error: bad content"));
  std::filesystem::remove(nginx->htdocs + "/list.txt");
  pull();
  EXPECT_TRUE(log.Contains("[Provider] rules-a pull error: 404 Not Found"));
  EXPECT_EQ(*ReadSmallFile(cache), "second, longer version\n");
  EXPECT_EQ(clock.Last(), 40s);  // two failures in a row
  EXPECT_EQ(hooks.load(), 2);
  EXPECT_FALSE(log.Contains("hidden-token"));
  fetcher.Close();
}

TEST_F(HttpFetch, SizeLimitStaleCacheAndSideUpdate) {
  nginx->Serve("big.txt", std::string(4096, 'x') + "\n");
  const std::string cache = dir.path() + "/big";
  std::ofstream(cache) << "kept\n";
  // A cache file older than the interval is loaded, then refreshed at once.
  const auto old = std::filesystem::last_write_time(cache) - std::chrono::hours(2);
  std::filesystem::last_write_time(cache, old);
  FakeClock clock;
  clock.nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Fetcher<std::string> fetcher("big", 3600s,
                               std::make_unique<HTTPVehicle>(nginx->Url("/big.txt"), cache, "",
                                                             http::HeaderMap{}, 20s, 1024),
                               Parse, {}, clock.Make());
  testing::LogCapture log;
  auto first = Await(fetcher.Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "kept\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Count() >= 1; }));
  EXPECT_TRUE(log.Contains("[Provider] big not updated for a long time, force refresh"));
  EXPECT_TRUE(log.Contains("[Provider] big pull error: response body exceeds size-limit 1024"));
  EXPECT_EQ(*ReadSmallFile(cache), "kept\n");

  // Side-loaded bytes are written to the cache file; the same bytes again are unchanged.
  const std::string side = "side\n";
  auto loaded = Await(
      fetcher.SideUpdate(std::span(reinterpret_cast<const uint8_t*>(side.data()), side.size())));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(*ReadSmallFile(cache), side);
  auto again = Await(
      fetcher.SideUpdate(std::span(reinterpret_cast<const uint8_t*>(side.data()), side.size())));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  fetcher.Close();
}

TEST(FileFetch, ReloadsAfterAnEditAndFindsItsOwnWriteUnchanged) {
  testing::TempDir dir;
  const std::string path = dir.Write("list.txt", "one\n");
  std::atomic<int> updates{0};
  std::mutex mu;
  std::string last;
  Fetcher<std::string> fetcher("local", 0s, std::make_unique<FileVehicle>(path), Parse,
                               [&](const std::string& v) {
                                 std::lock_guard lock(mu);
                                 last = v;
                                 ++updates;
                               });
  testing::LogCapture log;
  ASSERT_TRUE(Await(fetcher.Initial()));
  EXPECT_EQ(updates.load(), 1);
  testing::ReplaceFile(path, "two\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return updates.load() == 2; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(last, "two\n");
  }
  const std::string side = "three\n";
  ASSERT_TRUE(Await(
      fetcher.SideUpdate(std::span(reinterpret_cast<const uint8_t*>(side.data()), side.size()))));
  EXPECT_EQ(*ReadSmallFile(path), side);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.Contains("[Provider] local's content doesn't change"); }));
  EXPECT_EQ(updates.load(), 3);
  fetcher.Close();
}

TEST(SafeWrite, ReplacesWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/sub/dir/file";
  const std::string a = "first";
  ASSERT_TRUE(SafeWrite(path, std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size())));
  EXPECT_EQ(*ReadSmallFile(path), a);
  // A directory in the way of the rename: the old content stays, no temporary file remains.
  const std::string blocked = dir.path() + "/blocked";
  std::filesystem::create_directories(blocked + "/inner");
  EXPECT_FALSE(SafeWrite(blocked, std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size())));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_EQ(SafeUrl("https://user:pw@example.com:8443/a/b?token=x#frag"),
            "https://example.com:8443/a/b");
  EXPECT_EQ(ScrubUrl(Error::New("Get \"https://example.com/a?token=x\": refused"),
                     "https://example.com/a?token=x")
                .Text(),
            "Get \"https://example.com/a\": refused");
}

}  // namespace
}  // namespace tessik::resource
