#include "service/windows/service.h"

#include <fmt/format.h>
#include <signal.h>

#include <mutex>
#include <optional>

#include "service/hub/diagnostics.h"
#include "service/hub/http_server.h"
#include "service/hub/runtime.h"
#include "service/windows/service_host.h"
#include "service/windows/shutdown_signal.h"

namespace tessik::helper::windows {

namespace {

constexpr std::string_view kWinapiFailure = "IO error in winapi call";

// Lives for the process: the manager may call the handler for as long as the process runs.
HandlerState& handlerState() {
  static HandlerState* state = new HandlerState();
  return *state;
}

ServiceStatus report(uint32_t state, uint32_t exitCode, uint32_t checkPoint, uint32_t waitHint,
                     uint32_t accepted) {
  ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = accepted;
  status.win32ExitCode = exitCode;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  return status;
}

// The service main's steps up to its end; the failure text when it ends with one.
std::optional<std::string> serve() {
  ShutdownSignal signal;
  if (int error = ShutdownSignal::create(signal)) {
    return fmt::format("cannot create the shutdown signal: {}", osErrorText(error));
  }
  {
    std::lock_guard lock(handlerState().mutex);
    handlerState().sender = std::move(signal.sender);
  }
  auto name = serviceNameString(kServiceName);
  if (!name) return name.error();
  ServiceStatusHandle handle =
      registerServiceCtrlHandlerEx(*name, handleServiceControl, &handlerState());
  if (handle == nullptr) return std::string(kWinapiFailure);

  if (!setServiceStatus(handle, report(SERVICE_START_PENDING, 0, 1, 10000, 0))) {
    return std::string(kWinapiFailure);
  }
  auto runtime = hub::Runtime::create();
  if (!runtime) {
    if (!setServiceStatus(handle, report(SERVICE_STOPPED, ERROR_APP_INIT_FAILURE, 0, 0, 0))) {
      return std::string(kWinapiFailure);
    }
    return fmt::format("cannot create the asynchronous runtime: {}", runtime.error());
  }
  if (!setServiceStatus(handle, report(SERVICE_RUNNING, 0, 0, 0, SERVICE_ACCEPT_STOP))) {
    (*runtime)->shutdown();
    return std::string(kWinapiFailure);
  }
  auto served = hub::runHttpServer(std::move(signal.receiver), **runtime);
  std::optional<std::string> failure;
  if (!served) failure = fmt::format("Service run error: {}", served.error());
  uint32_t exitCode = failure ? ERROR_APP_INIT_FAILURE : 0;
  bool reported = setServiceStatus(handle, report(SERVICE_STOPPED, exitCode, 0, 0, 0));
  (*runtime)->shutdown();
  if (!reported) return std::string(kWinapiFailure);
  return failure;
}

}  // namespace

std::expected<std::string, std::string> serviceNameString(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("service name contains a nul byte"));
  }
  return std::string(name);
}

void runService(std::vector<std::string> arguments) {
  // The start arguments mean nothing to this service.
  (void)arguments;
  if (auto failure = serve()) {
    writeErrorLine(fmt::format("tessikHelperService failed: {}", *failure));
  }
}

uint32_t handleServiceControl(uint32_t control, uint32_t /*eventType*/, void* /*eventData*/,
                              void* context) {
  auto* state = static_cast<HandlerState*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      std::lock_guard lock(state->mutex);
      if (state->sender) {
        state->sender->fire();
        state->sender.reset();
      }
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

int helperMain() {
  // Writes to a closed connection or pipe fail with an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto name = serviceNameString(kServiceName);
  DispatcherError error{};
  if (!name) {
    writeErrorLine(fmt::format("Error: {}", name.error()));
    return 1;
  }
  ServiceTableEntry entry{*name, runService};
  if (!startServiceCtrlDispatcher(entry, error)) {
    writeErrorLine(fmt::format("Error: {}", error.description));
    return 1;
  }
  ServiceStatus last = lastReportedStatus();
  return last.currentState == SERVICE_STOPPED && last.win32ExitCode == 0 ? 0 : 1;
}

}  // namespace tessik::helper::windows
