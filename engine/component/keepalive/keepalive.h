#pragma once
// Process-wide TCP keep-alive settings, written by the configuration applier and applied to
// every platform dialer and listen configuration as it is prepared. Thread-safe (atomics).

#include <chrono>

#include "common/net/platform_dialer.h"

namespace tessik::keepalive {

// Writers (the configuration applier, from "keep-alive-idle", "keep-alive-interval" and
// "disable-keep-alive").
void SetTCPKeepAliveIdle(std::chrono::nanoseconds idle);
void SetTCPKeepAliveInterval(std::chrono::nanoseconds interval);
void SetDisableKeepAlive(bool disabled);
std::chrono::nanoseconds TCPKeepAliveIdle();
std::chrono::nanoseconds TCPKeepAliveInterval();
bool DisableKeepAlive();

// Whether the system lets a socket set its probe count (probed once, at the first call).
bool KeepCountSupported();

// Enabled, with the configured idle time and interval (zero: the system's default) and the
// system's probe count (or the count left alone where it cannot be set).
net::KeepAliveConfig keepAliveConfig();
// Disabled: keep-alive off on every socket of the dialer; else keepAliveConfig().
void setNetDialer(net::PlatformDialer& dialer);
void setNetListenConfig(net::ListenConfig& config);

}  // namespace tessik::keepalive
