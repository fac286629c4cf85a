#pragma once

#include <functional>

namespace tessik::app {

// Hands a task to the event loop of the thread that owns the receiver; callable from any
// thread. Plain C++ users (tools, benchmarks) may pass their own.
using Post = std::function<void(std::function<void()>)>;

}  // namespace tessik::app
