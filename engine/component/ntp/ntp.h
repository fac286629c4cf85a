#pragma once
// The engine's NTP-corrected clock: the system clock plus one process-wide offset that the
// NTP service measures. Code whose protocols depend on the right time (TLS certificate checks,
// REALITY, time-stamped handshakes) reads `Now` instead of the system clock.
// Safe to use from any thread.

#include <chrono>

namespace tessik::ntp {

// The system clock plus the offset; exactly the system clock while the offset is 0.
std::chrono::system_clock::time_point Now();
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();

}  // namespace tessik::ntp
