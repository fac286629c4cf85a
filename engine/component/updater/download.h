#pragma once
// What the three updaters share: one bounded download, and running blocking work (database
// checks, file writes, archive extraction) on a thread of its own so no worker waits on it.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/channel.h"
#include "component/http/http.h"

namespace tessik::updater {

inline constexpr auto kDownloadTimeout = std::chrono::seconds(90);

// One GET through the core's HTTP requests with a 90-second limit. Only a 2xx body counts
// (anything else fails with its status text), read up to `sizeLimit` bytes (0: 256 MiB).
Task<Result<std::string>> downloadForBytes(const std::string& url,
                                           std::chrono::nanoseconds timeout = kDownloadTimeout,
                                           int64_t sizeLimit = 0,
                                           std::vector<http::Option> options = {});

namespace detail {
template <typename R>
Task<R> TakeOne(std::shared_ptr<sync::Channel<R>> result) {
  co_return std::move(*co_await result->Receive());
}
}  // namespace detail

// Runs `fn` on a new thread and resumes the caller with its result. Not a coroutine itself,
// so the closure is moved into the thread before anything suspends.
template <typename F>
auto OnOwnThread(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto result = std::make_shared<sync::Channel<R>>(1);
  std::thread([fn = std::forward<F>(fn), result]() mutable { result->TrySend(fn()); }).detach();
  return detail::TakeOne<R>(std::move(result));
}

}  // namespace tessik::updater
