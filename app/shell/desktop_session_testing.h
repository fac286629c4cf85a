#pragma once

// A private desktop session for tests that touch the desktop's settings: its own
// XDG_CONFIG_HOME and XDG_RUNTIME_DIR and its own session bus (dconf is activated on it), so
// gsettings and kwriteconfig5 change files in a temporary directory and never the machine's.
// The bus daemon is stopped by its PID; the environment is put back with the object.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "testing/test_util.h"

namespace tessik::app::testing {

class DesktopSession {
 public:
  // `desktop`: the XDG_CURRENT_DESKTOP text ("GNOME", "KDE", "XFCE").
  explicit DesktopSession(const std::string& desktop);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ok() const { return busPid_ > 0; }
  const std::string& dir() const { return dir_.path(); }
  std::string configHome() const { return dir_.path() + "/config"; }
  std::string runtimeDir() const { return dir_.path() + "/run"; }

  // gsettings get/set and kreadconfig5/kwriteconfig5 in the session, as a user would.
  std::string gget(const std::string& schema, const std::string& key);
  void gset(const std::string& schema, const std::string& key, const std::string& value);
  std::string kread(const std::string& key);
  void kwrite(const std::string& key, const std::string& value);

 private:
  void setEnv(const char* name, const std::string& value);
  TempDir dir_;
  pid_t busPid_ = -1;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessik::app::testing
