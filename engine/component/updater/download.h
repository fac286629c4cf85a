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
#include "common/sync/elsewhere.h"
#include "component/http/http.h"

namespace tessik::updater {

inline constexpr auto kDownloadTimeout = std::chrono::seconds(90);

// One GET through the core's HTTP requests with a 90-second limit. Only a 2xx body counts
// (anything else fails with its status text), read up to `sizeLimit` bytes (0: 256 MiB).
Task<Result<std::string>> downloadForBytes(const std::string& url,
                                           std::chrono::nanoseconds timeout = kDownloadTimeout,
                                           int64_t sizeLimit = 0,
                                           std::vector<http::Option> options = {});

// Runs `fn` on a new thread and resumes the caller with its result.
template <typename F>
auto OnOwnThread(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  return sync::RunElsewhere([](std::function<void()> job) { std::thread(std::move(job)).detach(); },
                            std::forward<F>(fn));
}

}  // namespace tessik::updater
