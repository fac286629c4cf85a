#pragma once

// The texts the shell shows, English defaults until the message catalogues arrive.

namespace tessik::app::ui::messages {

inline constexpr const char* kAppTitle = "Selvane网络加速器";
inline constexpr const char* kStart = "Start";
inline constexpr const char* kSystemProxy = "System proxy";
inline constexpr const char* kSystemProxyOn = "The desktop's proxy points at 127.0.0.1:%1";
inline constexpr const char* kSystemProxyOff = "The desktop's proxy is not set by the app";
inline constexpr const char* kNoDesktopProxy =
    "This desktop is neither GNOME nor KDE: the system proxy cannot be set here";
inline constexpr const char* kShow = "Show";
inline constexpr const char* kExit = "Exit";
inline constexpr const char* kCoreConnected = "Core connected";
inline constexpr const char* kCoreDisconnected = "Core disconnected";
inline constexpr const char* kCoreConnecting = "Connecting to the core";

}  // namespace tessik::app::ui::messages
