#include "service/windows/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "service/windows/service_host.h"
#include "service/windows/shutdown_signal.h"

namespace tessik::helper::windows {
namespace {

// The error output of `run`, as text.
template <typename Run>
std::string errorOutputOf(Run run) {
  std::fflush(stderr);
  char path[] = "/tmp/helper-stderr-XXXXXX";
  int file = ::mkstemp(path);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  run();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  ::unlink(path);
  return text.str();
}

TEST(Service, AFailedFirstReportEndsTheServiceMain) {
  std::vector<ServiceStatus> reports;
  setStatusRecorder([&reports](const ServiceStatus& status) {
    reports.push_back(status);
    return false;
  });
  ::setenv("INVOCATION_ID", "test", 1);
  std::string output = errorOutputOf([] {
    DispatcherError error{};
    ServiceTableEntry entry{kServiceName, runService};
    EXPECT_TRUE(startServiceCtrlDispatcher(entry, error)) << error.description;
  });
  ::unsetenv("INVOCATION_ID");
  setStatusRecorder(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].currentState, SERVICE_START_PENDING);
  EXPECT_EQ(reports[0].checkPoint, 1u);
  EXPECT_EQ(reports[0].waitHint, 10000u);
  EXPECT_EQ(output, "tessikHelperService failed: IO error in winapi call\n");
}

TEST(Service, NotStartedByTheManager) {
  ::unsetenv("INVOCATION_ID");
  DispatcherError error{};
  ServiceTableEntry entry{kServiceName, runService};
  EXPECT_FALSE(startServiceCtrlDispatcher(entry, error));
  EXPECT_EQ(error.code, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(serviceNameString(std::string("a\0b", 3)).error(), "service name contains a nul byte");
}

TEST(Service, ControlHandlerAcceptsStopOnly) {
  ShutdownSignal signal;
  ASSERT_EQ(ShutdownSignal::create(signal), 0);
  HandlerState state;
  state.sender = std::move(signal.sender);
  int receiver = signal.receiver.release();
  EXPECT_EQ(handleServiceControl(SERVICE_CONTROL_INTERROGATE, 0, nullptr, &state), NO_ERROR);
  EXPECT_EQ(handleServiceControl(200, 0, nullptr, &state), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(handleServiceControl(SERVICE_CONTROL_PARAMCHANGE, 0, nullptr, &state),
            ERROR_CALL_NOT_IMPLEMENTED);
  char byte = 0;
  EXPECT_EQ(::recv(receiver, &byte, 1, MSG_DONTWAIT), -1) << "nothing fired yet";
  EXPECT_EQ(handleServiceControl(SERVICE_CONTROL_STOP, 0, nullptr, &state), NO_ERROR);
  EXPECT_EQ(::recv(receiver, &byte, 1, 0), 1);
  EXPECT_EQ(handleServiceControl(SERVICE_CONTROL_STOP, 0, nullptr, &state), NO_ERROR);
  EXPECT_EQ(::recv(receiver, &byte, 1, 0), 0) << "fired once, then closed";
  ::close(receiver);
}

}  // namespace
}  // namespace tessik::helper::windows
