#pragma once
// The helper's loopback HTTP/1.1 server: the first free port of a fixed list on 127.0.0.1, the
// route table on it, and a graceful end when the shutdown signal fires.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "service/windows/shutdown_signal.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tessik::helper::hub {

class Runtime;
class RouteTable;

// The app tries the same ports in the same order.
inline constexpr std::array<uint16_t, 5> kHelperPorts = {49890, 50090, 50190, 50290, 50390};

// Runs on the calling thread until the signal fires and every connection has closed (success),
// or fails early with a text when no port of the list can be bound or the listener cannot be
// set up. Connections run on `runtime`'s workers.
std::expected<void, std::string> runHttpServer(windows::ShutdownReceiver shutdown,
                                               Runtime& runtime);

// The same server on a listening socket of the caller's (`listenerFd`, owned) and a context the
// caller runs, with `table` and the stop's deadline for a busy connection; the context runs out
// of work once `shutdownFd` (owned) has fired and every connection has closed. The tests drive
// the stop through this; runHttpServer is it on the fixed ports with a deadline of 30 s.
std::expected<void, std::string> startHttpServer(boost::asio::io_context& context, int listenerFd,
                                                 int shutdownFd, Runtime& runtime, RouteTable table,
                                                 std::chrono::steady_clock::duration drainDeadline);

}  // namespace tessik::helper::hub
