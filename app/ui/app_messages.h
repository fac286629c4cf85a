#pragma once

// The texts the shell shows, English defaults until the message catalogues arrive.

#include <QString>
#include <string>
#include <string_view>

namespace tessik::app::ui::messages {

// The catalogue text of `key`; an unknown key shows as itself, so a missing text is visible
// rather than blank.
QString text(std::string_view key);

// Makes the catalogue of the locale name ("zh_CN") the current one. Only the English texts
// exist in this version: every catalogue answers with them.
void loadAppMessages(const std::string& localeName);
const std::string& currentCatalogue();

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
inline constexpr const char* kNoLogs = "No logs yet";
inline constexpr const char* kSearchLogs = "Search logs";
inline constexpr const char* kNoResources = "No external resources";
inline constexpr const char* kComingSoon = "Not available in this version";
inline constexpr const char* kLocalIp = "Local IP";

}  // namespace tessik::app::ui::messages
