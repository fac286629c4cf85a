#include "component/profile/cachefile/cache_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "component/profile/cachefile/fakeip_store.h"
#include "component/profile/profile.h"
#include "constant/path.h"
#include "testing/log_capture.h"
#include "testing/tls_peer.h"  // TempDir

namespace tessik::cachefile {
namespace {

using std::chrono::seconds;
using testing::LogCapture;
using testing::TempDir;

TimePoint At(int64_t sec) {
  return TimePoint(seconds(sec));
}

IpAddr Addr4(uint32_t v) {
  return IpAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000);
  std::function<TimePoint()> Fn() const {
    auto n = now;
    return [n] { return At(n->load()); };
  }
};

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override { profile::StoreSelected = true; }
  void TearDown() override { profile::StoreSelected = true; }

  std::unique_ptr<CacheFile> OpenCache() {
    Options options;
    options.clock = clock.Fn();
    return CacheFile::Open(path, options);
  }

  // Counts the pairs of a bucket through the store itself (the cache must be closed).
  size_t CountBucket(std::string_view bucket) {
    auto store = Store::Open(path);
    EXPECT_TRUE(store.has_value());
    size_t n = 0;
    (void)(*store)->View([&](Tx& tx) {
      return tx.ForEach(bucket, [&](std::string_view, std::string_view) {
        ++n;
        return Status();
      });
    });
    return n;
  }

  TempDir dir;
  std::string path = (dir.path() + "/cache.db");
  ManualClock clock;
};

TEST_F(CacheFileTest, CreatesAPrivateFileAndKeepsDataAcrossReopen) {
  {
    auto cache = OpenCache();
    ASSERT_TRUE(cache->HasStore());
    cache->SetSelected("Proxy", "node-1");
    cache->SetSelected("Auto", "node-2");
    cache->SetSelected("Proxy", "node-3");
    cache->SetSubscriptionInfo("provider", "upload=1; download=2; total=3; expire=4");
    const HashType hash = utils::MakeHash("content");
    cache->SetETagWithHash("https://example.com/a.yaml", hash, "W/\"tag\"", At(1700000000));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto cache = OpenCache();
  auto selected = cache->SelectedMap();
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(*selected,
            (std::map<std::string, std::string>{{"Auto", "node-2"}, {"Proxy", "node-3"}}));
  EXPECT_EQ(cache->GetSubscriptionInfo("provider"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(cache->GetSubscriptionInfo("other"), "");
  auto etag = cache->GetETagWithHash("https://example.com/a.yaml");
  EXPECT_EQ(etag.Hash, utils::MakeHash("content"));
  EXPECT_EQ(etag.ETag, "W/\"tag\"");
  EXPECT_EQ(etag.Time, At(1700000000));
  EXPECT_EQ(cache->GetETagWithHash("https://example.com/missing"), EtagWithHash{});
}

TEST_F(CacheFileTest, SelectionsFollowTheStoreSelectedFlag) {
  auto cache = OpenCache();
  auto empty = cache->SelectedMap();
  ASSERT_TRUE(empty.has_value());  // no bucket yet: an empty map, not none
  EXPECT_TRUE(empty->empty());

  profile::StoreSelected = false;
  cache->SetSelected("Proxy", "node-1");
  EXPECT_FALSE(cache->SelectedMap().has_value());
  profile::StoreSelected = true;
  EXPECT_TRUE(cache->SelectedMap()->empty());

  // Clearing a fixed choice stores the empty name.
  cache->SetSelected("Proxy", "");
  EXPECT_EQ(cache->SelectedMap()->at("Proxy"), "");
}

TEST_F(CacheFileTest, SelectedMapVisitsKeysInByteOrder) {
  auto cache = OpenCache();
  for (const char* name : {"\xff", "b", "\x7f", "B", "\x80"}) cache->SetSelected(name, "x");
  const auto selected = cache->SelectedMap();
  ASSERT_TRUE(selected.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *selected) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "b", "\x7f", "\x80", "\xff"}));
}

TEST_F(CacheFileTest, StorageKeyAndPayloadLimits) {
  auto cache = OpenCache();
  const std::string key64(64, 'k');
  const std::string key65(65, 'k');
  {
    LogCapture log;
    cache->SetStorage(key64, "{}");
    cache->SetStorage(key65, "{}");
    EXPECT_EQ(log.Count("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"), 1);
  }
  EXPECT_EQ(cache->GetStorage(key64), "{}");
  EXPECT_FALSE(cache->GetStorage(key65).has_value());

  cache->SetStorage("small", "[1]");
  const std::string full(kStorageMaxTotalBytes, 'x');
  {
    LogCapture log;
    cache->SetStorage("big", full + "y");
    EXPECT_EQ(log.Count("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"), 1);
  }
  EXPECT_FALSE(cache->GetStorage("big").has_value());
  EXPECT_EQ(cache->GetStorage("small"), "[1]");
  {
    LogCapture log;
    clock.now->fetch_add(1);
    cache->SetStorage("big", full);
    EXPECT_EQ(log.Count("evict storage entry"), 2);  // both others had to go
  }
  EXPECT_EQ(cache->GetStorage("big"), full);
  EXPECT_FALSE(cache->GetStorage("small").has_value());
  EXPECT_FALSE(cache->GetStorage(key64).has_value());

  // Replacing a key does not count its old record against the new one.
  {
    LogCapture log;
    cache->SetStorage("big", full);
    EXPECT_EQ(log.Count("evict storage entry"), 0);
  }
  cache->DeleteStorage("big");
  EXPECT_FALSE(cache->GetStorage("big").has_value());
  cache->DeleteStorage("never-stored");  // nothing to do, nothing logged
}

TEST_F(CacheFileTest, EvictsOldestFirstWithKeyOrderBreakingTies) {
  auto cache = OpenCache();
  const std::string third(kStorageMaxTotalBytes / 3, 'x');
  clock.now->store(2000);
  cache->SetStorage("b", third);
  cache->SetStorage("a", third);  // same time as "b": the smaller key goes first
  clock.now->store(1500);
  cache->SetStorage("old", "1");  // written last but with the oldest time
  clock.now->store(3000);
  {
    LogCapture log;
    cache->SetStorage("new", third + third);
    const std::string& text = log.Text();
    auto posOld = text.find("evict storage entry old to make room for new");
    auto posA = text.find("evict storage entry a to make room for new");
    auto posB = text.find("evict storage entry b to make room for new");
    ASSERT_NE(posOld, std::string::npos) << text;
    ASSERT_NE(posA, std::string::npos) << text;
    EXPECT_LT(posOld, posA);
    EXPECT_EQ(posB, std::string::npos) << text;  // room was made after "a"
  }
  EXPECT_EQ(cache->GetStorage("b"), third);
}

TEST_F(CacheFileTest, EntryLimitEvictsExactlyTheOldest) {
  // Fill the area through the store in one transaction; one SetStorage at a time would visit
  // every entry each time.
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value());
    auto st = (*store)->Update([&](Tx& tx) -> Status {
      for (size_t i = 0; i < kStorageMaxEntries; ++i) {
        auto put = tx.Put(kBucketStorage, fmt::format("k{:05}", i),
                          EncodeStorageData({"1", At(static_cast<int64_t>(100 + i))}));
        if (!put) return put;
      }
      return {};
    });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  {
    auto cache = OpenCache();
    LogCapture log;
    cache->SetStorage("k00005", "2");  // an existing key: replaced, nothing evicted
    cache->SetStorage("fresh", "3");
    EXPECT_EQ(log.Count("evict storage entry"), 1) << log.Text();
    EXPECT_EQ(log.Count("[CacheFile] evict storage entry k00000 to make room for fresh"), 1);
    EXPECT_FALSE(cache->GetStorage("k00000").has_value());
    EXPECT_EQ(cache->GetStorage("k00005"), "2");
    EXPECT_EQ(cache->GetStorage("fresh"), "3");
  }
  EXPECT_EQ(CountBucket(kBucketStorage), kStorageMaxEntries);
}

TEST_F(CacheFileTest, CorruptedStorageRecordsAreDropped) {
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)
                    ->Update([](Tx& tx) -> Status {
                      if (auto st = tx.Put(kBucketStorage, "bad1", "not msgpack"); !st) return st;
                      return tx.Put(kBucketStorage, "bad2", "\x82");
                    })
                    .has_value());
  }
  auto cache = OpenCache();
  {
    LogCapture log;
    EXPECT_FALSE(cache->GetStorage("bad1").has_value());
    EXPECT_EQ(log.Count("[CacheFile] read cache for key bad1 failed: msgpack:"), 1) << log.Text();
  }
  {
    LogCapture log;
    cache->SetStorage("good", "{}");
    EXPECT_EQ(log.Count("[CacheFile] drop corrupted storage entry bad2: msgpack:"), 1)
        << log.Text();
    EXPECT_EQ(log.Count("drop corrupted storage entry bad1"), 0);  // already deleted on read
  }
  cache.reset();
  EXPECT_EQ(CountBucket(kBucketStorage), 1u);
}

TEST_F(CacheFileTest, FakeIpViews) {
  auto cache = OpenCache();
  auto v4 = cache->FakeIpStore();
  auto v6 = cache->FakeIpStore6();
  EXPECT_EQ(v4.BucketName(), "fakeip");
  EXPECT_EQ(v6.BucketName(), "fakeip6");

  const auto a4 = *IpAddr::Parse("198.18.0.7");
  const auto a6 = *IpAddr::Parse("fc00::7");
  const auto mapped = *IpAddr::Parse("::ffff:198.18.0.8");
  v4.PutByHost("example.com", a4);
  v4.PutByIP(a4, "example.com");
  v4.PutByHost("mapped.example", mapped);
  v4.PutByHost("invalid.example", IpAddr());
  v6.PutByHost("example.com", a6);

  EXPECT_EQ(v4.GetByHost("example.com"), a4);
  EXPECT_EQ(v6.GetByHost("example.com"), a6);  // buckets are separate
  auto back = v4.GetByHost("mapped.example");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Is6());  // a mapped address keeps its 16 bytes
  EXPECT_EQ(*back, mapped);
  EXPECT_FALSE(v4.GetByHost("invalid.example").has_value());  // empty value: not found
  EXPECT_FALSE(v4.GetByHost("missing.example").has_value());
  EXPECT_EQ(v4.GetByIP(a4), std::optional<std::string>("example.com"));
  EXPECT_FALSE(v4.GetByIP(*IpAddr::Parse("198.18.0.9")).has_value());
  EXPECT_FALSE(v4.GetByIP(IpAddr()).has_value());

  // Deleting an address without an entry leaves everything else alone.
  v4.DelByIP(*IpAddr::Parse("198.18.0.9"));
  EXPECT_TRUE(v4.GetByHost("example.com").has_value());
  v4.DelByIP(a4);
  EXPECT_FALSE(v4.GetByIP(a4).has_value());
  EXPECT_FALSE(v4.GetByHost("example.com").has_value());
  EXPECT_TRUE(v4.GetByHost("mapped.example").has_value());

  EXPECT_TRUE(v4.FlushFakeIP().has_value());
  EXPECT_FALSE(v4.GetByHost("mapped.example").has_value());
  EXPECT_TRUE(v4.FlushFakeIP().has_value());  // no bucket: still fine
  EXPECT_TRUE(v6.GetByHost("example.com").has_value());
}

TEST_F(CacheFileTest, FailedWritesAreLoggedWithThePath) {
  auto cache = OpenCache();
  LogCapture log;
  cache->FakeIpStore().PutByIP(IpAddr(), "host");  // an unset address makes an empty key
  EXPECT_EQ(log.Count("[CacheFile] write cache to " + path + " failed: key required"), 1)
      << log.Text();
}

TEST_F(CacheFileTest, ConcurrentWritesAllLand) {
  auto cache = OpenCache();
  auto store = cache->FakeIpStore();
  constexpr int kThreads = 16;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store.PutByIP(Addr4(0xc6120000u + static_cast<uint32_t>(t * kPerThread + i)),
                      fmt::format("h{}-{}", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(store.GetByIP(Addr4(0xc6120000u + static_cast<uint32_t>(t * kPerThread + i))),
                fmt::format("h{}-{}", t, i));
    }
  }
}

TEST_F(CacheFileTest, InvalidFilesAreReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"text file",
       [](const std::string& p) { std::ofstream(p) << "this is not a database, just text\n"; }},
      {"another application's database",
       [](const std::string& p) {
         auto store = Store::Open(p);  // make a valid file, then stamp another owner on it
         ASSERT_TRUE(store.has_value());
         (*store)->Close();
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(68);  // application id in the header
         f.write("\x00\x00\x00\x01", 4);
       }},
      {"damaged pages",
       [](const std::string& p) {
         auto store = Store::Open(p);
         ASSERT_TRUE(store.has_value());
         ASSERT_TRUE((*store)->Update([](Tx& tx) { return tx.Put("b", "k", "v"); }).has_value());
         (*store)->Close();
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);  // the table's root page
         const std::string junk(4096, '\xa5');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
      {"newer format",
       [](const std::string& p) {
         auto store = Store::Open(p);
         ASSERT_TRUE(store.has_value());
         (*store)->Close();
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(60);  // user version in the header
         f.write("\x00\x00\x00\x09", 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    c.make(path);
    LogCapture log;
    auto cache = OpenCache();
    EXPECT_EQ(log.Count("[CacheFile] remove invalid cache file and create new one"), 1)
        << log.Text();
    EXPECT_EQ(log.Count("can't open cache file"), 0);
    ASSERT_TRUE(cache->HasStore());
    cache->SetSubscriptionInfo("p", "v");
    EXPECT_EQ(cache->GetSubscriptionInfo("p"), "v");
  }
}

TEST_F(CacheFileTest, FileHeldByAnotherOpenerMakesEveryOperationANoOp) {
  // flock locks belong to an open file description, so this descriptor stands for another
  // process exactly.
  int other = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto cache = OpenCache();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lock is waited for its second, then given up: the loose upper bound only tells that
  // from a wait without end, however slow the machine.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(log.Count("[CacheFile] can't open cache file: i/o timeout"), 1) << log.Text();
  EXPECT_EQ(log.Count("remove invalid cache file"), 0);

  EXPECT_FALSE(cache->HasStore());
  cache->SetSelected("g", "p");
  cache->SetStorage("k", "v");
  cache->FakeIpStore().PutByHost("h", IpAddr::V4(198, 18, 0, 1));
  EXPECT_FALSE(cache->SelectedMap().has_value());
  EXPECT_FALSE(cache->GetStorage("k").has_value());
  EXPECT_EQ(cache->GetSubscriptionInfo("p"), "");
  EXPECT_FALSE(cache->FakeIpStore().GetByHost("h").has_value());
  EXPECT_TRUE(cache->FakeIpStore().FlushFakeIP().has_value());
  EXPECT_TRUE(cache->Close().has_value());
  ::close(other);
}

TEST_F(CacheFileTest, ProcessCacheIsOpenedOnceInTheHomeDirectory) {
  // The process cache is opened once per process, so any test before this one in the same
  // process may already have opened it elsewhere: the check runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constant::path().SetHomeDir(dir.path());
        CacheFile* seen[8] = {};
        std::vector<std::thread> threads;
        for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Cache(); });
        for (auto& th : threads) th.join();
        bool same = true;
        for (auto* p : seen) same = same && p == seen[0];
        if (!same) fmt::print(stderr, "threads saw different caches\n");
        if (Cache().Path() != path) fmt::print(stderr, "opened at {}\n", Cache().Path());
        if (!Cache().HasStore()) fmt::print(stderr, "no store\n");
        std::exit(same && Cache().Path() == path && Cache().HasStore() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CacheFileStore, WritesInOneCommitKeepTheirOwnOutcome) {
  TempDir dir;
  auto store = Store::Open((dir.path() + "/cache.db"));
  ASSERT_TRUE(store.has_value());
  // Hold the writer busy so the following writes queue up and share the next commit.
  std::atomic<bool> inside{false}, release{false};
  std::thread blocker([&] {
    (void)(*store)->Update([&](Tx& tx) {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return tx.Put("b", "first", "1");
    });
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return inside.load(); }, std::chrono::seconds(20)));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0}, calling{0};
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      ++calling;
      auto st = (*store)->Update([&](Tx& tx) -> Status {
        if (auto put = tx.Put("b", fmt::format("k{}", i), "v"); !put) return put;
        if (i % 2 == 1) return Fail("refused");  // its own put must vanish
        return {};
      });
      if (!st) {
        EXPECT_EQ(st.error().Text(), "refused");
        ++failures;
      }
    });
  }
  // The store does not show its queue, so a short grace lets the writers that are calling
  // reach it; one that is late commits on its own, which must give the same outcomes.
  EXPECT_TRUE(testing::WaitUntil([&] { return calling == 6; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  blocker.join();
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 3);
  std::vector<std::string> keys;
  ASSERT_TRUE((*store)
                  ->View([&](Tx& tx) {
                    EXPECT_FALSE(tx.Writable());
                    EXPECT_FALSE(tx.Put("b", "x", "y").has_value());
                    return tx.ForEach("b", [&](std::string_view k, std::string_view) {
                      keys.emplace_back(k);
                      return Status();
                    });
                  })
                  .has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "k0", "k2", "k4"}));
  EXPECT_TRUE((*store)->Close().has_value());
  EXPECT_FALSE((*store)->Update([](Tx&) { return Status(); }).has_value());
}

}  // namespace
}  // namespace tessik::cachefile
