#pragma once
// The core's persistent state across restarts: "cache.db" in the engine's home directory,
// holding selected proxies, fake-IP mappings, download entity tags, subscription information
// and the controller's key-value storage.
//
// One `CacheFile` per process (`Cache()`), opened at the first call. When the file cannot be
// opened, a warning is logged and every operation does nothing (reads return their empty
// result), so callers never see a failure. Failed writes are logged, not returned.
// Safe to use from any thread. Writes block the calling thread until their transaction is
// synced; concurrent writes share one commit.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/profile/cachefile/records.h"
#include "component/profile/cachefile/store.h"

namespace tessik::cachefile {

inline constexpr std::string_view kBucketSelected = "selected";
inline constexpr std::string_view kBucketFakeip = "fakeip";
inline constexpr std::string_view kBucketFakeip6 = "fakeip6";
inline constexpr std::string_view kBucketETag = "etag";
inline constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";
inline constexpr std::string_view kBucketStorage = "storage";
inline constexpr std::string_view kBucketSshHostKey = "sshhostkey";

inline constexpr size_t kStorageMaxKeyBytes = 64;
inline constexpr size_t kStorageMaxTotalBytes = 1048576;
inline constexpr size_t kStorageMaxEntries = 16384;

class FakeIpStore;

struct Options {
  // The write time of storage records; the system clock when empty.
  std::function<TimePoint()> clock;
  StoreOptions store;
};

class CacheFile {
 public:
  // Opens the store at `path`, replacing a file that is not a valid store. Never fails: on an
  // error the warning is logged and the returned object has no store.
  static std::unique_ptr<CacheFile> Open(std::string path, Options options = {});
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool HasStore() const;
  const std::string& Path() const { return path_; }

  // Honours the store-selected flag of the profile.
  void SetSelected(std::string_view group, std::string_view selected);
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const HashType& hash, std::string_view etag,
                       TimePoint time);
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view name, std::string_view userInfo);
  std::string GetSubscriptionInfo(std::string_view name);

  // The SSH host key first accepted from a server address (its wire encoding); "" when none.
  void SetSshHostKey(std::string_view address, std::string_view key);
  std::string GetSshHostKey(std::string_view address);

  // Keeps the storage area within kStorageMaxEntries entries and kStorageMaxTotalBytes of
  // data by evicting the oldest entries.
  void SetStorage(std::string_view key, std::string_view data);
  std::optional<std::string> GetStorage(std::string_view key);
  void DeleteStorage(std::string_view key);

  cachefile::FakeIpStore FakeIpStore();
  cachefile::FakeIpStore FakeIpStore6();

  Status Close();

 private:
  friend class cachefile::FakeIpStore;

  // Run a transaction when there is a store; without one they do nothing and succeed.
  Status Update(const Store::TxFn& fn);
  Status View(const Store::TxFn& fn);
  CacheFile(std::string path, Options options, std::unique_ptr<Store> store);
  TimePoint NowForRecords() const;
  // Runs a write and logs its failure.
  void Write(const Store::TxFn& fn);
  void WarnWriteFailed(const Error& err) const;
  void WarnReadFailed(const Error& err) const;
  std::optional<std::string> Read(std::string_view bucket, std::string_view key);

  const std::string path_;
  const Options options_;
  // Guards `store_` against `Close`; every operation holds it shared for its whole run.
  mutable std::shared_mutex storeMutex_;
  std::unique_ptr<Store> store_;
};

// The process's cache file: "cache.db" in the engine's home directory as it is at the first
// call, which opens it (callers racing that call wait for it).
CacheFile& Cache();

}  // namespace tessik::cachefile
