#include "component/resource/fetcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "common/read_file.h"
#include "log/log.h"

namespace tessik::resource {

namespace {

using namespace std::chrono_literals;

// A file watcher's reload waits until the file has been quiet this long.
constexpr std::chrono::milliseconds kWatchSettle{100};

// Cache files and watched files a provider reads: bounded so a wrong path cannot exhaust
// memory.
constexpr size_t kMaxFileBytes = size_t{1} << 30;

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void TouchFile(const std::string& path, std::chrono::system_clock::time_point when) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(ns % 1000000000);
  times[1] = times[0];
  // A link put where the file was is not followed: its target may lie outside the home
  // directory. A failure only leaves older times.
  (void)utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Clock Clock::Real() {
  return Clock{
      [] { return std::chrono::system_clock::now(); },
      [](context::ContextPtr ctx, std::chrono::nanoseconds duration) -> Task<Status> {
        co_return co_await context::RunWithContext(
            std::move(ctx),
            SleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration)));
      }};
}

FetcherCore::FetcherCore(std::string name, std::chrono::nanoseconds interval,
                         std::unique_ptr<constant::provider::Vehicle> vehicle, Parser parser,
                         OnUpdate onUpdate, Clock clock)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      parser_(std::move(parser)),
      onUpdate_(std::move(onUpdate)),
      clock_(std::move(clock)),
      backoff_(std::min<std::chrono::nanoseconds>(interval, 10s), interval, 2, false) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

FetcherCore::~FetcherCore() {
  Close();
}

Status FetcherCore::Close() {
  cancel_();
  std::unique_ptr<fswatch::Watcher> watcher;
  {
    std::lock_guard lock(stateMu_);
    watcher = std::move(watcher_);
  }
  return {};  // the watcher stops as it goes, outside the lock
}

std::chrono::system_clock::time_point FetcherCore::UpdatedAt() const {
  std::lock_guard lock(stateMu_);
  return updatedAt_;
}

utils::HashType FetcherCore::CurrentHash() const {
  std::lock_guard lock(stateMu_);
  return hash_;
}

Task<Result<std::optional<FetcherCore::Value>>> FetcherCore::LoadBuf(
    const std::optional<std::vector<uint8_t>>& bytes, utils::HashType hash, bool write) {
  auto guard = co_await loadMutex_.Lock();
  if (!guard) co_return Fail(guard.error());
  const auto now = clock_.now();
  if (hash == CurrentHash()) {
    if (write) TouchFile(vehicle_->Path(), now);
    {
      std::lock_guard lock(stateMu_);
      updatedAt_ = now;
    }
    backoff_.Reset();
    co_return std::optional<Value>();
  }
  if (!bytes) co_return std::optional<Value>();
  auto value = parser_(*bytes);
  if (!value) {
    backoff_.NextDuration();
    co_return Fail(value.error());
  }
  backoff_.Reset();
  if (write) {
    if (auto st = co_await vehicle_->Write(*bytes); !st) co_return Fail(st.error());
  }
  {
    std::lock_guard lock(stateMu_);
    updatedAt_ = now;
    hash_ = hash;
  }
  if (onUpdate_) onUpdate_(*value);
  co_return std::optional<Value>(std::move(*value));
}

Task<Result<std::optional<FetcherCore::Value>>> FetcherCore::Update() {
  auto read = co_await vehicle_->Read(ctx_, CurrentHash());
  if (!read) {
    backoff_.NextDuration();
    co_return Fail(read.error());
  }
  co_return co_await LoadBuf(read->content, read->hash,
                             vehicle_->Type() != constant::provider::VehicleType::File);
}

Task<Result<std::optional<FetcherCore::Value>>> FetcherCore::SideUpdate(
    std::span<const uint8_t> bytes) {
  const auto hash = utils::MakeHash(bytes);
  co_return co_await LoadBuf(std::vector<uint8_t>(bytes.begin(), bytes.end()), hash, true);
}

Task<Result<FetcherCore::Value>> FetcherCore::Initial() {
  const std::string path = vehicle_->Path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto bytes = ReadSmallFile(path, kMaxFileBytes, FinalLink::Refuse);
    if (!bytes) {
      // Treated as absent: a download replaces it; a file vehicle reports the read error
      // through the update below.
      log::Warnln("[Provider] {} can't read {}: {}", name_, path, bytes.error());
    } else {
      const auto modified = ModTime(st);
      auto loaded = co_await LoadBuf(std::vector<uint8_t>(bytes->begin(), bytes->end()),
                                     utils::MakeHash(*bytes), false);
      {
        std::lock_guard lock(stateMu_);
        updatedAt_ = modified;
      }
      if (loaded) {
        const bool stale = clock_.now() - modified > interval_;
        if (auto started = StartPullLoop(stale); !started) co_return Fail(started.error());
        co_return loaded->value_or(nullptr);
      }
    }
  }
  auto updated = co_await Update();
  if (auto started = StartPullLoop(false); !started) co_return Fail(started.error());
  if (!updated) co_return Fail(updated.error());
  co_return updated->value_or(nullptr);
}

Status FetcherCore::StartPullLoop(bool forceRefresh) {
  if (vehicle_->Type() != constant::provider::VehicleType::File) {
    if (interval_ > 0ns) {
      Spawn(Workers::Default().Next(), [self = shared_from_this(), forceRefresh]() -> Task<void> {
        co_await self->PullLoop(forceRefresh);
      });
    }
    return {};
  }
  std::weak_ptr<FetcherCore> weak = weak_from_this();
  auto watcher = fswatch::Watcher::Start(
      {vehicle_->Path()},
      [weak](const std::vector<std::string>&) {
        auto self = weak.lock();
        if (!self || self->ctx_->IsDone()) return;
        Spawn(Workers::Default().Next(),
              [self]() -> Task<void> { co_await self->UpdateWithLog(); });
      },
      kWatchSettle, fswatch::Watcher::Events::Content);
  if (!watcher) return Fail(watcher.error());
  std::unique_ptr<fswatch::Watcher> previous;
  {
    std::lock_guard lock(stateMu_);
    previous = std::move(watcher_);
    watcher_ = std::move(*watcher);
  }
  return {};
}

std::chrono::nanoseconds FetcherCore::BackoffWait(std::chrono::nanoseconds wait) const {
  const uint64_t attempts = backoff_.Attempt();
  if (attempts == 0) return wait;
  const auto delay = backoff_.ForAttempt(static_cast<double>(attempts));
  return delay < wait ? delay : wait;
}

Task<void> FetcherCore::PullLoop(bool forceRefresh) {
  const auto updatedAt = UpdatedAt();
  const auto elapsed =
      updatedAt == std::chrono::system_clock::time_point{}
          ? std::chrono::nanoseconds::max()
          : std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - updatedAt);
  if (forceRefresh) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", name_);
    co_await UpdateWithLog();
  }
  // What remains of the interval since the last update; at once when it has run out.
  auto wait = elapsed >= interval_ ? 0ns : interval_ - elapsed;
  wait = BackoffWait(wait);
  for (;;) {
    if (ctx_->IsDone()) co_return;
    if (wait > 0ns) {
      if (auto slept = co_await clock_.sleep(ctx_, wait); !slept) co_return;
    }
    if (ctx_->IsDone()) co_return;
    co_await UpdateWithLog();
    wait = BackoffWait(interval_);
  }
}

Task<void> FetcherCore::UpdateWithLog() {
  auto result = co_await Update();
  if (!result) {
    log::Warnln("[Provider] {} pull error: {}", name_, result.error());
  } else if (!*result) {
    log::Debugln("[Provider] {}'s content doesn't change", name_);
  } else {
    log::Infoln("[Provider] {}'s content update", name_);
  }
}

}  // namespace tessik::resource
