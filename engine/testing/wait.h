#pragma once
// Waiting for an event a test cannot await: poll it, with a bound that only a fault runs into.

#include <chrono>
#include <functional>

namespace tessik::testing {

// Polls `condition` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tessik::testing
