#pragma once
// The service program: its entry, the service main with its status reports, and the control
// handler that turns Stop into the HTTP server's shutdown signal.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/windows/shutdown_signal.h"

namespace tessik::helper::windows {

inline constexpr std::string_view kServiceName = "tessikHelperService";

// The program's entry: runs the service under the service manager; returns the exit status
// (0 after a clean stop, 1 otherwise).
int helperMain();

// The service main, on the dispatcher's service thread.
void runService(std::vector<std::string> arguments);

// What the control handler touches: the sending end of the shutdown signal.
struct HandlerState {
  std::mutex mutex;  // guards `sender`; taken by the handler and by the service main
  std::optional<ShutdownSender> sender;
};

// The registered control handler; `context` is the HandlerState.
uint32_t handleServiceControl(uint32_t control, uint32_t eventType, void* eventData, void* context);

// The service name as the service manager takes it; refused when it holds a NUL character.
std::expected<std::string, std::string> serviceNameString(std::string_view name);

}  // namespace tessik::helper::windows
