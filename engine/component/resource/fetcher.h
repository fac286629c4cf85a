#pragma once
// `Fetcher`: keeps one provider resource current. It reads bytes through a vehicle, knows
// unchanged content by its MD5, parses changed bytes with the owner's parser, hands the value
// to the owner's hook, stores downloads in the vehicle's cache file, and refreshes on a timer
// with back-off (HTTP) or when the file changes (file). Generic over the parsed value: proxy
// providers and rule sets each own one per resource.
//
// A failed pull never replaces what was loaded last: the value, the stored digest and the
// cache file stay. Log lines name the resource by the owner's name, never by its URL.
//
// Thread-safe: pulls, the file watcher's reloads, manual and side updates may come from any
// worker; loads run one at a time under the load lock, and the update hook runs under it (it
// must not call back into the same fetcher).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/fswatch/fswatch.h"
#include "common/runtime.h"
#include "common/sync/mutex.h"
#include "component/slowdown/slowdown.h"
#include "constant/provider/provider.h"
#include "context/context.h"

namespace tessik::resource {

// The fetcher's time: the wall clock of update times and file ages, and the waits of the pull
// loop. Tests replace both.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits `duration`, or fails with the context's error when the context ends first.
  std::function<Task<Status>(context::ContextPtr ctx, std::chrono::nanoseconds duration)> sleep;

  static Clock Real();
};

// The untyped machinery behind Fetcher<T>.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using Value = std::shared_ptr<const void>;
  using Parser = std::function<Result<Value>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const Value&)>;

  FetcherCore(std::string name, std::chrono::nanoseconds interval,
              std::unique_ptr<constant::provider::Vehicle> vehicle, Parser parser,
              OnUpdate onUpdate, Clock clock);
  ~FetcherCore();
  FetcherCore(const FetcherCore&) = delete;
  FetcherCore& operator=(const FetcherCore&) = delete;

  // A null value means the content did not change.
  Task<Result<Value>> Initial();
  Task<Result<std::optional<Value>>> Update();
  Task<Result<std::optional<Value>>> SideUpdate(std::span<const uint8_t> bytes);
  Status Close();

  const std::string& Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  const constant::provider::Vehicle& Vehicle() const { return *vehicle_; }
  std::chrono::system_clock::time_point UpdatedAt() const;
  // Back-off attempts counted so far (failed reads and parses in a row).
  uint64_t Attempts() const { return backoff_.Attempt(); }

 private:
  Task<Result<std::optional<Value>>> LoadBuf(const std::optional<std::vector<uint8_t>>& bytes,
                                             utils::HashType hash, bool write);
  Status StartPullLoop(bool forceRefresh);
  Task<void> PullLoop(bool forceRefresh);
  Task<void> UpdateWithLog();
  std::chrono::nanoseconds BackoffWait(std::chrono::nanoseconds wait) const;
  utils::HashType CurrentHash() const;

  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const std::unique_ptr<constant::provider::Vehicle> vehicle_;
  const Parser parser_;
  const OnUpdate onUpdate_;
  const Clock clock_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  slowdown::Backoff backoff_;

  sync::Mutex loadMutex_;       // the load lock: one LoadBuf at a time
  mutable std::mutex stateMu_;  // guards hash_, updatedAt_ and watcher_; never held across I/O
  utils::HashType hash_;
  std::chrono::system_clock::time_point updatedAt_{};
  std::unique_ptr<fswatch::Watcher> watcher_;
};

template <typename T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const T&)>;

  // Starts nothing. Back-off: factor 2, no jitter, from min(interval, 10 s) to interval.
  Fetcher(std::string name, std::chrono::nanoseconds interval,
          std::unique_ptr<constant::provider::Vehicle> vehicle, Parser parser,
          OnUpdate onUpdate = {}, Clock clock = Clock::Real())
      : core_(std::make_shared<FetcherCore>(
            std::move(name), interval, std::move(vehicle), Erase(std::move(parser)),
            onUpdate
                ? FetcherCore::OnUpdate([hook = std::move(onUpdate)](const FetcherCore::Value& v) {
                    hook(*static_cast<const T*>(v.get()));
                  })
                : FetcherCore::OnUpdate(),
            std::move(clock))) {}
  // Stops the pull loop and the watcher.
  ~Fetcher() { core_->Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The first load: the vehicle's file when it exists and parses, else an update; then the
  // pull loop or the file watcher starts. Gives the loaded value, or nullopt when a download
  // found the content unchanged.
  Task<Result<std::optional<T>>> Initial() {
    auto v = co_await core_->Initial();
    if (!v) co_return Fail(v.error());
    co_return Unpack(*v);
  }
  // Reads the vehicle once; nullopt when the content did not change.
  Task<Result<std::optional<T>>> Update() {
    auto v = co_await core_->Update();
    if (!v) co_return Fail(v.error());
    co_return *v ? Unpack(**v) : std::nullopt;
  }
  // Loads bytes the caller supplies as if the vehicle had delivered them; new content that
  // parses is written to the vehicle's file, whatever the vehicle.
  Task<Result<std::optional<T>>> SideUpdate(std::span<const uint8_t> bytes) {
    auto v = co_await core_->SideUpdate(bytes);
    if (!v) co_return Fail(v.error());
    co_return *v ? Unpack(**v) : std::nullopt;
  }
  Status Close() { return core_->Close(); }

  const std::string& Name() const { return core_->Name(); }
  constant::provider::VehicleType VehicleType() const { return core_->VehicleType(); }
  const constant::provider::Vehicle& Vehicle() const { return core_->Vehicle(); }
  std::chrono::system_clock::time_point UpdatedAt() const { return core_->UpdatedAt(); }
  uint64_t Attempts() const { return core_->Attempts(); }

 private:
  static FetcherCore::Parser Erase(Parser parser) {
    return
        [parser = std::move(parser)](std::span<const uint8_t> bytes) -> Result<FetcherCore::Value> {
          auto v = parser(bytes);
          if (!v) return Fail(v.error());
          return FetcherCore::Value(std::make_shared<const T>(std::move(*v)));
        };
  }
  static std::optional<T> Unpack(const FetcherCore::Value& v) {
    if (!v) return std::nullopt;
    return *static_cast<const T*>(v.get());
  }

  std::shared_ptr<FetcherCore> core_;
};

}  // namespace tessik::resource
