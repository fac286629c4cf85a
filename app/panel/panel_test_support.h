#pragma once

// Shared by the panel tests: running a future to its end on the event loop and reading its
// outcome as text.

#include <gtest/gtest.h>

#include <string>

#include "core/async.h"
#include "panel/panel_client.h"
#include "testing/test_util.h"

namespace tessik::app::panel::testsupport {

// The future's value, or "ERR: " and its failure text; "PENDING" when it did not end in time.
template <class T, class F>
std::string outcome(async::Future<T> f, F show, int timeoutMs = 15000) {
  if (!app::testing::waitFor([&] { return f.ready(); }, timeoutMs)) return "PENDING";
  if (f.failed()) {
    f.ignoreFailure();
    return "ERR: " + async::errorText(f.error());
  }
  if constexpr (std::is_void_v<T>) {
    return "OK";
  } else {
    return show(f.get());
  }
}
inline std::string outcome(async::Future<void> f, int timeoutMs = 15000) {
  return outcome(std::move(f), 0, timeoutMs);
}

}  // namespace tessik::app::panel::testsupport
