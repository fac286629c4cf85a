#include "component/fakeip/cachefile_bucket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "component/profile/cachefile/cache_file.h"
#include "component/profile/cachefile/fakeip_store.h"

namespace tessik::fakeip {
namespace {

net::IpAddr Ip(std::string_view s) {
  return *net::IpAddr::Parse(s);
}

class CacheFileBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fakeip_bucket_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetPersistenceProvider({});
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(CacheFileBucketTest, WritesBehindAndSurvivesReopen) {
  const std::string path = dir_ + "/cache.db";
  {
    auto file = cachefile::CacheFile::Open(path);
    ASSERT_TRUE(file->HasStore());
    auto bucket = NewWriteBehindBucket(NewCacheFileBucket(file->FakeIpStore()));
    // Reads see writes at once, deletes included.
    bucket->PutByHost("a.example", Ip("198.18.0.4"));
    bucket->PutByIP(Ip("198.18.0.4"), "a.example");
    EXPECT_EQ(bucket->GetByHost("a.example"), Ip("198.18.0.4"));
    EXPECT_EQ(bucket->GetByIP(Ip("198.18.0.4")), "a.example");
    bucket->DelByIP(Ip("198.18.0.4"));
    EXPECT_FALSE(bucket->GetByIP(Ip("198.18.0.4")));
    EXPECT_FALSE(bucket->GetByHost("a.example"));

    SetPersistenceProvider([&](bool) { return bucket; });
    auto net = *IpNet::Parse("198.18.0.0/16");
    auto pool = std::move(*Pool::New(net, 1000, true));
    EXPECT_EQ(pool->Lookup("b.example"), Ip("198.18.0.4"));
    EXPECT_EQ(pool->Lookup("c.example"), Ip("198.18.0.5"));
    pool->StoreState();  // waits for the file
    auto direct = file->FakeIpStore();
    EXPECT_EQ(direct.GetByHost("c.example"), Ip("198.18.0.5"));
    EXPECT_EQ(direct.GetByIP(Ip("198.18.0.4")), "b.example");
    pool.reset();
    SetPersistenceProvider({});
    ASSERT_TRUE(file->Close());
  }
  auto file = cachefile::CacheFile::Open(path);
  auto bucket = NewWriteBehindBucket(NewCacheFileBucket(file->FakeIpStore()));
  SetPersistenceProvider([&](bool) { return bucket; });
  auto pool = std::move(*Pool::New(*IpNet::Parse("198.18.0.0/16"), 1000, true));
  EXPECT_EQ(pool->LookBack(Ip("198.18.0.5")), "c.example");
  EXPECT_EQ(pool->Lookup("d.example"), Ip("198.18.0.6"));
  ASSERT_TRUE(pool->FlushFakeIP());
  EXPECT_FALSE(file->FakeIpStore().GetByHost("d.example"));
  pool.reset();
  SetPersistenceProvider({});
  bucket.reset();
  (void)file->Close();
}

}  // namespace
}  // namespace tessik::fakeip
