#include "component/profile/cachefile/cache_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "component/profile/cachefile/fakeip_store.h"
#include "component/profile/profile.h"
#include "constant/path.h"
#include "log/log.h"

namespace tessik::cachefile {

namespace {

bool IsInvalidFile(const Error& err) {
  return Is(err, ErrInvalid()) || Is(err, ErrVersionMismatch()) || Is(err, ErrChecksum());
}

// Removes the store file with the journal files beside it: a journal left behind would be
// replayed into the fresh file.
Status RemoveStoreFiles(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap(Error::FromErrno(errno), "remove " + path));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::Wrap(Error::FromErrno(errno), "remove " + side));
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<CacheFile> CacheFile::Open(std::string path, Options options) {
  auto store = Store::Open(path, options.store);
  if (!store && IsInvalidFile(store.error())) {
    if (auto removed = RemoveStoreFiles(path); !removed) {
      log::Warnln("[CacheFile] remove invalid cache file error: {}", removed.error());
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      store = Store::Open(path, options.store);
    }
  }
  std::unique_ptr<Store> opened;
  if (store) {
    opened = std::move(*store);
  } else {
    log::Warnln("[CacheFile] can't open cache file: {}", store.error());
  }
  return std::unique_ptr<CacheFile>(
      new CacheFile(std::move(path), std::move(options), std::move(opened)));
}

CacheFile::CacheFile(std::string path, Options options, std::unique_ptr<Store> store)
    : path_(std::move(path)), options_(std::move(options)), store_(std::move(store)) {}

CacheFile::~CacheFile() {
  (void)Close();
}

bool CacheFile::HasStore() const {
  std::shared_lock lk(storeMutex_);
  return store_ != nullptr;
}

Status CacheFile::Close() {
  std::unique_lock lk(storeMutex_);
  if (!store_) return {};
  auto st = store_->Close();
  store_.reset();
  return st;
}

TimePoint CacheFile::NowForRecords() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

Status CacheFile::Update(const Store::TxFn& fn) {
  std::shared_lock lk(storeMutex_);
  if (!store_) return {};
  return store_->Update(fn);
}

Status CacheFile::View(const Store::TxFn& fn) {
  std::shared_lock lk(storeMutex_);
  if (!store_) return {};
  return store_->View(fn);
}

void CacheFile::WarnWriteFailed(const Error& err) const {
  log::Warnln("[CacheFile] write cache to {} failed: {}", path_, err);
}

void CacheFile::WarnReadFailed(const Error& err) const {
  log::Warnln("[CacheFile] read cache from {} failed: {}", path_, err);
}

void CacheFile::Write(const Store::TxFn& fn) {
  if (auto st = Update(fn); !st) WarnWriteFailed(st.error());
}

std::optional<std::string> CacheFile::Read(std::string_view bucket, std::string_view key) {
  std::optional<std::string> value;
  auto st = View([&](Tx& tx) -> Status {
    auto got = tx.Get(bucket, key);
    if (!got) return Fail(got.error());
    value = std::move(*got);
    return {};
  });
  if (!st) {
    WarnReadFailed(st.error());
    return std::nullopt;
  }
  return value;
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!profile::StoreSelected.load()) return;
  Write([&](Tx& tx) { return tx.Put(kBucketSelected, group, selected); });
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected.load()) return std::nullopt;
  std::shared_lock lk(storeMutex_);
  if (!store_) return std::nullopt;
  std::map<std::string, std::string> out;
  auto st = store_->View([&](Tx& tx) {
    return tx.ForEach(kBucketSelected, [&](std::string_view key, std::string_view value) {
      out.emplace(key, value);
      return Status();
    });
  });
  if (!st) {
    WarnReadFailed(st.error());
    return std::nullopt;
  }
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const HashType& hash, std::string_view etag,
                                TimePoint time) {
  if (!HasStore()) return;
  const std::string record = EncodeEtagWithHash({hash, std::string(etag), time});
  Write([&](Tx& tx) { return tx.Put(kBucketETag, url, record); });
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto value = Read(kBucketETag, url);
  if (!value) return {};
  auto record = DecodeEtagWithHash(*value);
  if (!record) return {};
  return *record;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view userInfo) {
  Write([&](Tx& tx) { return tx.Put(kBucketSubscriptionInfo, name, userInfo); });
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  return Read(kBucketSubscriptionInfo, name).value_or(std::string());
}

void CacheFile::SetSshHostKey(std::string_view address, std::string_view key) {
  Write([&](Tx& tx) { return tx.Put(kBucketSshHostKey, address, key); });
}

std::string CacheFile::GetSshHostKey(std::string_view address) {
  return Read(kBucketSshHostKey, address).value_or(std::string());
}

void CacheFile::SetStorage(std::string_view key, std::string_view data) {
  if (!HasStore()) return;
  if (key.size() > kStorageMaxKeyBytes) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key,
                kStorageMaxKeyBytes);
    return;
  }
  if (data.size() > kStorageMaxTotalBytes) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key,
                kStorageMaxTotalBytes);
    return;
  }
  const std::string record = EncodeStorageData({std::string(data), NowForRecords()});

  struct Entry {
    std::string key;
    size_t size;
    TimePoint time;
  };
  Write([&](Tx& tx) -> Status {
    std::vector<Entry> entries;
    std::vector<std::string> corrupted;
    size_t total = 0;
    size_t count = 0;
    auto visited =
        tx.ForEach(kBucketStorage, [&](std::string_view k, std::string_view v) -> Status {
          auto decoded = DecodeStorageData(v);
          if (!decoded) {
            log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", k, decoded.error());
            corrupted.emplace_back(k);
            return {};
          }
          if (k != key) {
            total += decoded->Data.size();
            ++count;
            entries.push_back({std::string(k), decoded->Data.size(), decoded->Time});
          }
          return {};
        });
    if (!visited) return visited;
    for (const auto& k : corrupted) {
      if (auto st = tx.Delete(kBucketStorage, k); !st) return st;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time < b.time;
      return a.key < b.key;  // byte order: std::string compares as unsigned char
    });
    for (const auto& e : entries) {
      if (data.size() + total <= kStorageMaxTotalBytes && count < kStorageMaxEntries) break;
      if (auto st = tx.Delete(kBucketStorage, e.key); !st) return st;
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", e.key, key);
      total -= e.size;
      --count;
    }
    return tx.Put(kBucketStorage, key, record);
  });
}

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  std::optional<StorageData> record;
  bool decodeFailed = false;
  auto st = View([&](Tx& tx) -> Status {
    auto value = tx.Get(kBucketStorage, key);
    if (!value) return Fail(value.error());
    if (!*value) return {};
    auto decoded = DecodeStorageData(**value);
    if (!decoded) {
      decodeFailed = true;
      return Fail(decoded.error());
    }
    record = std::move(*decoded);
    return {};
  });
  if (!st) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, st.error());
    if (decodeFailed) DeleteStorage(key);
    return std::nullopt;
  }
  if (!record) return std::nullopt;
  return std::move(record->Data);
}

void CacheFile::DeleteStorage(std::string_view key) {
  auto st = Update([&](Tx& tx) -> Status { return tx.Delete(kBucketStorage, key); });
  if (!st) log::Warnln("[CacheFile] delete cache from {} failed: {}", path_, st.error());
}

FakeIpStore CacheFile::FakeIpStore() {
  return cachefile::FakeIpStore(this, std::string(kBucketFakeip));
}

FakeIpStore CacheFile::FakeIpStore6() {
  return cachefile::FakeIpStore(this, std::string(kBucketFakeip6));
}

CacheFile& Cache() {
  // Never destroyed: the file stays open for the life of the process, and tasks still running
  // at exit may use it.
  static CacheFile* const instance = CacheFile::Open(constant::path().Cache()).release();
  return *instance;
}

}  // namespace tessik::cachefile
