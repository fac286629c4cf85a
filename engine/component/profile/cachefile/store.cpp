#include "component/profile/cachefile/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace tessik::cachefile {

namespace {

// "tssk" in the file header tells our files from other SQLite databases.
constexpr int32_t kApplicationId = 0x7473736b;
constexpr int32_t kFormatVersion = 1;
// Connections inside this process only contend for a checkpoint or WAL recovery.
constexpr int kBusyTimeoutMs = 5000;
// Longest key a bucket accepts; larger keys are a caller's bug, not data to keep.
constexpr size_t kMaxKeySize = 32768;

Error MakeSentinelError(const char* text) {
  return Error::New(text);
}

Error Classified(const Error& sentinel, std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", sentinel.Text(), detail), sentinel);
}

// Turns a SQLite failure into an error; file-format failures become the sentinels above.
Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
      return Classified(ErrInvalid(), msg);
    case SQLITE_CORRUPT:
      return Classified(ErrChecksum(), msg);
    default:
      return Error::New(msg);
  }
}

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { Finalize(); }

  void Finalize() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }

  Status Prepare(sqlite3* db, const char* sql) {
    db_ = db;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) return Fail(SqliteError(db, rc));
    return {};
  }
  sqlite3_stmt* get() const { return stmt_; }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Binds text-or-bytes parameters and resets the statement when the use ends.
class Use {
 public:
  explicit Use(Statement& s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_.get());
    sqlite3_clear_bindings(s_.get());
  }
  Use& Bind(int index, std::string_view bytes) {
    // A null pointer would bind SQL NULL; an empty value must stay an empty blob.
    const char* data = bytes.empty() ? "" : bytes.data();
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_blob64(s_.get(), index, data, bytes.size(), SQLITE_STATIC);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(s_.get());
  }
  std::string_view Column(int index) const {
    const void* data = sqlite3_column_blob(s_.get(), index);
    int size = sqlite3_column_bytes(s_.get(), index);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<size_t>(size)};
  }
  Error ErrorOf(int rc) const { return SqliteError(s_.db(), rc); }

 private:
  Statement& s_;
  int rc_ = SQLITE_OK;
};

Status Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err = SqliteError(db, rc);
  sqlite3_free(msg);
  return Fail(err);
}

// One connection with its prepared statements. Used by one thread at a time.
class Conn {
 public:
  ~Conn() {
    FinalizeAll();
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  // Closes now and reports what the store says; the destructor only cleans up.
  Status Close() {
    FinalizeAll();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
    db_ = nullptr;
    return {};
  }

  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool create) {
    auto conn = std::make_unique<Conn>();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &conn->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error err = SqliteError(conn->db_, rc);
      return Fail(err);
    }
    sqlite3_busy_timeout(conn->db_, kBusyTimeoutMs);
    return conn;
  }

  sqlite3* db() const { return db_; }

  Status PrepareAll() {
    struct Entry {
      Statement* stmt;
      const char* sql;
    };
    const Entry entries[] = {
        {&get_, "SELECT value FROM kv WHERE bucket = ?1 AND key = ?2"},
        {&put_,
         "INSERT INTO kv(bucket, key, value) VALUES(?1, ?2, ?3) "
         "ON CONFLICT(bucket, key) DO UPDATE SET value = excluded.value"},
        {&delete_, "DELETE FROM kv WHERE bucket = ?1 AND key = ?2"},
        {&deleteBucket_, "DELETE FROM kv WHERE bucket = ?1"},
        {&exists_, "SELECT 1 FROM kv WHERE bucket = ?1 LIMIT 1"},
        {&scan_, "SELECT key, value FROM kv WHERE bucket = ?1 ORDER BY key"},
    };
    for (const auto& e : entries) {
      auto st = e.stmt->Prepare(db_, e.sql);
      if (!st) return st;
    }
    return {};
  }

  Statement& get() { return get_; }
  Statement& put() { return put_; }
  Statement& del() { return delete_; }
  Statement& deleteBucket() { return deleteBucket_; }
  Statement& exists() { return exists_; }
  Statement& scan() { return scan_; }

 private:
  void FinalizeAll() {
    for (Statement* s : {&get_, &put_, &delete_, &deleteBucket_, &exists_, &scan_}) s->Finalize();
  }

  sqlite3* db_ = nullptr;
  Statement get_, put_, delete_, deleteBucket_, exists_, scan_;
};

class ConnTx final : public Tx {
 public:
  ConnTx(Conn& conn, bool writable) : conn_(conn), writable_(writable) {}

  bool Writable() const override { return writable_; }

  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key) override {
    Use use(conn_.get());
    use.Bind(1, bucket).Bind(2, key);
    int rc = use.Step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return Fail(use.ErrorOf(rc));
    return std::optional<std::string>(std::string(use.Column(0)));
  }

  Status ForEach(std::string_view bucket,
                 const std::function<Status(std::string_view, std::string_view)>& visit) override {
    Use use(conn_.scan());
    use.Bind(1, bucket);
    for (;;) {
      int rc = use.Step();
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail(use.ErrorOf(rc));
      auto st = visit(use.Column(0), use.Column(1));
      if (!st) return st;
    }
  }

  Result<bool> BucketExists(std::string_view bucket) override {
    Use use(conn_.exists());
    use.Bind(1, bucket);
    int rc = use.Step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(use.ErrorOf(rc));
  }

  Status Put(std::string_view bucket, std::string_view key, std::string_view value) override {
    if (auto st = CheckWrite(key); !st) return st;
    Use use(conn_.put());
    use.Bind(1, bucket).Bind(2, key).Bind(3, value);
    return Done(use, use.Step());
  }

  Status Delete(std::string_view bucket, std::string_view key) override {
    if (!writable_) return Fail("tx not writable");
    Use use(conn_.del());
    use.Bind(1, bucket).Bind(2, key);
    return Done(use, use.Step());
  }

  Status DeleteBucket(std::string_view bucket) override {
    if (!writable_) return Fail("tx not writable");
    Use use(conn_.deleteBucket());
    use.Bind(1, bucket);
    return Done(use, use.Step());
  }

 private:
  Status CheckWrite(std::string_view key) const {
    if (!writable_) return Fail("tx not writable");
    if (key.empty()) return Fail("key required");
    if (key.size() > kMaxKeySize) return Fail("key too large");
    return {};
  }
  static Status Done(const Use& use, int rc) {
    if (rc == SQLITE_DONE) return {};
    return Fail(use.ErrorOf(rc));
  }

  Conn& conn_;
  bool writable_;
};

// Holds an exclusive flock(2) on the file. flock locks belong to the open file description and
// do not interact with the fcntl locks SQLite takes on its own descriptors.
class FileLock {
 public:
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  static Result<std::unique_ptr<FileLock>> Acquire(const std::string& path,
                                                   std::chrono::milliseconds timeout) {
    auto lock = std::make_unique<FileLock>();
    lock->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock->fd_ < 0) return Fail(Error::Wrap(Error::FromErrno(errno), "open " + path));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (::flock(lock->fd_, LOCK_EX | LOCK_NB) == 0) return lock;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return Fail(Error::Wrap(Error::FromErrno(errno), "lock " + path));
      }
      if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrTimeout());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  int fd_ = -1;
};

Result<int64_t> QueryInt(sqlite3* db, const char* sql) {
  Statement s;
  if (auto st = s.Prepare(db, sql); !st) return Fail(st.error());
  Use use(s);
  int rc = use.Step();
  if (rc != SQLITE_ROW) return Fail(use.ErrorOf(rc));
  return sqlite3_column_int64(s.get(), 0);
}

Result<std::string> QueryText(sqlite3* db, const char* sql) {
  Statement s;
  if (auto st = s.Prepare(db, sql); !st) return Fail(st.error());
  Use use(s);
  int rc = use.Step();
  if (rc != SQLITE_ROW) return Fail(use.ErrorOf(rc));
  const unsigned char* text = sqlite3_column_text(s.get(), 0);
  return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
}

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv("
    "bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, "
    "PRIMARY KEY(bucket, key)) WITHOUT ROWID";

// Checks that the file is one of ours (or new and empty, then formats it) and intact.
Status PrepareFile(sqlite3* db) {
  auto appId = QueryInt(db, "PRAGMA application_id");
  if (!appId) return Fail(appId.error());
  if (*appId == 0) {
    auto tables = QueryInt(db, "SELECT count(*) FROM sqlite_schema");
    if (!tables) return Fail(tables.error());
    if (*tables != 0) return Fail(Classified(ErrInvalid(), "file belongs to another application"));
    // WAL must be chosen outside a transaction; it is remembered in the file.
    auto mode = QueryText(db, "PRAGMA journal_mode=WAL");
    if (!mode) return Fail(mode.error());
    auto st = Exec(db, fmt::format("BEGIN IMMEDIATE; {}; PRAGMA application_id={}; "
                                   "PRAGMA user_version={}; COMMIT",
                                   kCreateTable, kApplicationId, kFormatVersion)
                           .c_str());
    if (!st) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return st;
    }
  } else if (*appId != kApplicationId) {
    return Fail(Classified(ErrInvalid(), "file belongs to another application"));
  } else {
    auto version = QueryInt(db, "PRAGMA user_version");
    if (!version) return Fail(version.error());
    if (*version != kFormatVersion) {
      return Fail(
          Classified(ErrVersionMismatch(), fmt::format("format {} is not supported", *version)));
    }
    auto mode = QueryText(db, "PRAGMA journal_mode=WAL");
    if (!mode) return Fail(mode.error());
    if (auto st = Exec(db, kCreateTable); !st) return st;
  }
  // The store has no page checksums; the structural check stands in for them. The file is
  // small (a few MB at most), so this costs milliseconds once per process.
  auto check = QueryText(db, "PRAGMA quick_check");
  if (!check) return Fail(check.error());
  if (*check != "ok") return Fail(Classified(ErrChecksum(), *check));
  return Exec(db, "PRAGMA synchronous=FULL");
}

}  // namespace

const Error& ErrInvalid() {
  static const Error& err = *new Error(MakeSentinelError("invalid database"));
  return err;
}
const Error& ErrVersionMismatch() {
  static const Error& err = *new Error(MakeSentinelError("version mismatch"));
  return err;
}
const Error& ErrChecksum() {
  static const Error& err = *new Error(MakeSentinelError("checksum error"));
  return err;
}

class Store::Impl {
 public:
  struct Request {
    const TxFn* fn;
    Status result;
    std::binary_semaphore done{0};
  };

  std::string path;
  StoreOptions options;
  std::unique_ptr<FileLock> lock;
  std::unique_ptr<Conn> writer;

  // Guards `queue` and `stopping`; taken by callers of Update and by the writer thread.
  std::mutex queueMutex;
  std::condition_variable queueReady;
  std::deque<Request*> queue;
  bool stopping = false;
  std::thread writerThread;

  // Guards `idleReaders`; taken briefly by View to borrow and return a connection.
  std::mutex readersMutex;
  std::vector<std::unique_ptr<Conn>> idleReaders;

  void WriterLoop();
  void RunBatch(std::vector<Request*>& batch);
  Result<std::unique_ptr<Conn>> BorrowReader();
  void ReturnReader(std::unique_ptr<Conn> conn);
};

void Store::Impl::WriterLoop() {
  std::vector<Request*> batch;
  for (;;) {
    {
      std::unique_lock lk(queueMutex);
      queueReady.wait(lk, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping and drained
      const size_t n = std::min(queue.size(), std::max<size_t>(options.maxBatch, 1));
      batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
    RunBatch(batch);
    batch.clear();
  }
}

void Store::Impl::RunBatch(std::vector<Request*>& batch) {
  sqlite3* db = writer->db();
  auto finish = [&](const std::optional<Error>& shared) {
    for (Request* r : batch) {
      if (shared && r->result) r->result = Fail(*shared);
      r->done.release();  // `r` belongs to its caller from here on
    }
  };
  if (auto st = Exec(db, "BEGIN IMMEDIATE"); !st) {
    finish(st.error());
    return;
  }
  ConnTx tx(*writer, true);
  bool anyApplied = false;
  for (Request* r : batch) {
    if (auto st = Exec(db, "SAVEPOINT w"); !st) {
      r->result = st;
      continue;
    }
    r->result = (*r->fn)(tx);
    if (r->result) {
      anyApplied = true;
    } else {
      Exec(db, "ROLLBACK TO w");
    }
    Exec(db, "RELEASE w");
  }
  if (!anyApplied) {
    Exec(db, "ROLLBACK");
    finish(std::nullopt);
    return;
  }
  if (auto st = Exec(db, "COMMIT"); !st) {
    if (!sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
    finish(st.error());
    return;
  }
  finish(std::nullopt);
}

Result<std::unique_ptr<Conn>> Store::Impl::BorrowReader() {
  {
    std::lock_guard lk(readersMutex);
    if (!idleReaders.empty()) {
      auto conn = std::move(idleReaders.back());
      idleReaders.pop_back();
      return conn;
    }
  }
  auto conn = Conn::Open(path, false);
  if (!conn) return Fail(conn.error());
  if (auto st = Exec((*conn)->db(), "PRAGMA query_only=1"); !st) return Fail(st.error());
  if (auto st = (*conn)->PrepareAll(); !st) return Fail(st.error());
  return conn;
}

void Store::Impl::ReturnReader(std::unique_ptr<Conn> conn) {
  std::lock_guard lk(readersMutex);
  idleReaders.push_back(std::move(conn));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  (void)Close();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const StoreOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = options;
  auto lock = FileLock::Acquire(path, options.lockTimeout);
  if (!lock) return Fail(lock.error());
  impl->lock = std::move(*lock);
  auto writer = Conn::Open(path, true);
  if (!writer) return Fail(writer.error());
  impl->writer = std::move(*writer);
  if (auto st = PrepareFile(impl->writer->db()); !st) return Fail(st.error());
  if (auto st = impl->writer->PrepareAll(); !st) return Fail(st.error());
  Impl* raw = impl.get();
  impl->writerThread = std::thread([raw] { raw->WriterLoop(); });
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

const std::string& Store::Path() const {
  return impl_->path;
}

Status Store::View(const TxFn& fn) {
  auto conn = impl_->BorrowReader();
  if (!conn) return Fail(conn.error());
  sqlite3* db = (*conn)->db();
  if (auto st = Exec(db, "BEGIN"); !st) return st;
  Status result;
  {
    ConnTx tx(**conn, false);
    result = fn(tx);
  }
  // A read transaction has nothing to keep; ending it releases the snapshot.
  Exec(db, "ROLLBACK");
  impl_->ReturnReader(std::move(*conn));
  return result;
}

Status Store::Update(const TxFn& fn) {
  Impl::Request request{&fn, {}};
  {
    std::lock_guard lk(impl_->queueMutex);
    if (impl_->stopping || !impl_->writerThread.joinable()) return Fail("database not open");
    impl_->queue.push_back(&request);
  }
  impl_->queueReady.notify_one();
  request.done.acquire();
  return request.result;
}

Status Store::Close() {
  if (!impl_) return {};
  {
    std::lock_guard lk(impl_->queueMutex);
    if (impl_->stopping) return {};
    impl_->stopping = true;
  }
  impl_->queueReady.notify_one();
  if (impl_->writerThread.joinable()) impl_->writerThread.join();
  {
    std::lock_guard lk(impl_->readersMutex);
    impl_->idleReaders.clear();
  }
  // The last connection to close checkpoints the WAL into the file and removes it.
  Status result;
  if (impl_->writer) {
    result = impl_->writer->Close();
    impl_->writer.reset();
  }
  impl_->lock.reset();
  return result;
}

}  // namespace tessik::cachefile
