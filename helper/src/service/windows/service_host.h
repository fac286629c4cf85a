#pragma once
// The service manager's side of a service program, on Linux: what the Windows service control
// manager offers (a dispatcher that runs the service main on its own thread, a registered
// control handler, status reports), built on the init system's conventions:
//  - started by the service manager means INVOCATION_ID is set;
//  - SIGTERM and SIGINT are the Stop control, SIGHUP a control the service does not accept;
//  - each status report is one line on the error output and, with NOTIFY_SOCKET set, RUNNING
//    also sends "READY=1" and STOPPED "STOPPING=1".
// The dispatcher's thread (the program's main thread) delivers controls to the handler; the
// status calls may come from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::helper::windows {

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_APP_INIT_FAILURE = 575;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct ServiceStatus {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

using ServiceMainFunction = void (*)(std::vector<std::string> arguments);
using HandlerFunction = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData,
                                     void* context);

struct ServiceTableEntry {
  std::string_view serviceName;
  ServiceMainFunction serviceMain;
};

// Opaque; null means the registration failed.
struct ServiceStatusHandleTag;
using ServiceStatusHandle = ServiceStatusHandleTag*;

struct DispatcherError {
  uint32_t code;
  std::string description;
};

// Runs the service main on a thread of its own and delivers controls to its handler until it
// returns. Fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when the program was not
// started by the service manager.
bool startServiceCtrlDispatcher(const ServiceTableEntry& entry, DispatcherError& error);

ServiceStatusHandle registerServiceCtrlHandlerEx(std::string_view serviceName,
                                                 HandlerFunction handler, void* context);

// False when the report could not be delivered.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// The last status reported in this process (state 0 when none).
ServiceStatus lastReportedStatus();

// Tests see every report here before it is delivered; returning false fails the report.
void setStatusRecorder(std::function<bool(const ServiceStatus&)> recorder);

}  // namespace tessik::helper::windows
