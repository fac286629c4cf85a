#pragma once
// The single-file key-value store under the cache file: named buckets of byte-string keys
// (visited in byte order) mapped to byte-string values, on SQLite in WAL mode.
//
// - The file is held with an exclusive advisory lock for as long as the store is open, so a
//   second process cannot open it; opening waits up to `lockTimeout` for the lock.
// - Reads (`View`) run on their own connections and never wait for a commit.
// - Writes (`Update`) go through one writer thread. Writes that arrive while a commit is
//   being synced are run together in the next transaction, each inside its own savepoint, so
//   each keeps its own outcome while they share one sync. `Update` returns once its data is
//   durable (every commit is synced).
// All operations may be called from any thread; `Close` must not race other operations.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::cachefile {

// Opening errors that mean the file is not a usable store of ours; the caller may remove the
// file and start afresh. Returned as causes of the opening error (test with `Is`).
const Error& ErrInvalid();          // "invalid database": not a store file, or another store's
const Error& ErrVersionMismatch();  // "version mismatch": a store of a format we do not read
const Error& ErrChecksum();         // "checksum error": the file fails its integrity check

struct StoreOptions {
  std::chrono::milliseconds lockTimeout{1000};
  // Most writes one transaction carries; 1 turns group commit off.
  size_t maxBatch = 256;
};

// A transaction handed to `View` and `Update` callbacks; valid only inside the callback.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual bool Writable() const = 0;
  virtual Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key) = 0;
  // Visits the bucket's pairs in key byte order, stopping at the first error of `visit`.
  // `visit` must not change the bucket or start another ForEach.
  virtual Status ForEach(
      std::string_view bucket,
      const std::function<Status(std::string_view key, std::string_view value)>& visit) = 0;
  virtual Result<bool> BucketExists(std::string_view bucket) = 0;
  // Write operations; they fail on a read-only transaction.
  virtual Status Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual Status Delete(std::string_view bucket, std::string_view key) = 0;
  virtual Status DeleteBucket(std::string_view bucket) = 0;
};

class Store {
 public:
  using TxFn = std::function<Status(Tx&)>;

  // Creates the file with mode 0600 when it does not exist.
  static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                             const StoreOptions& options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const;
  // A read transaction over the last committed state.
  Status View(const TxFn& fn);
  // A write transaction; an error from `fn` rolls back only this call's changes.
  Status Update(const TxFn& fn);
  // Finishes queued writes, then closes the file and releases its lock.
  Status Close();

  class Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessik::cachefile
