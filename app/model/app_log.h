#pragma once

#include <functional>
#include <string_view>

namespace tessik::app {

enum class AppLogLevel { debug, info, warning, error };

// The app's own log lines ("[APP] ..."). The logs screen installs its sink later; until then
// lines go to the error output. Callable from any thread.
void logApp(std::string_view text, AppLogLevel level = AppLogLevel::info);
using AppLogSink = std::function<void(AppLogLevel, std::string_view)>;
// Replaces the sink; returns the previous one (tests restore it).
AppLogSink setAppLogSink(AppLogSink sink);

}  // namespace tessik::app
