#pragma once
// The helper's loopback HTTP/1.1 server: the first free port of a fixed list on 127.0.0.1, the
// route table on it, and a graceful end when the shutdown signal fires.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "service/windows/shutdown_signal.h"

namespace tessik::helper::hub {

class Runtime;

// The app tries the same ports in the same order.
inline constexpr std::array<uint16_t, 5> kHelperPorts = {49890, 50090, 50190, 50290, 50390};

// Runs on the calling thread until the signal fires and every connection has closed (success),
// or fails early with a text when no port of the list can be bound or the listener cannot be
// set up. Connections run on `runtime`'s workers.
std::expected<void, std::string> runHttpServer(windows::ShutdownReceiver shutdown,
                                               Runtime& runtime);

}  // namespace tessik::helper::hub
