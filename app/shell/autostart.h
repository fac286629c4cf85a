#pragma once

// Start at login: an XDG autostart entry, tessik.desktop in $XDG_CONFIG_HOME/autostart, whose
// Exec is this executable's quoted path. It counts as on only when the entry exists, names
// this executable, and neither Hidden=true nor X-GNOME-Autostart-enabled=false switched it off
// (the desktop's own start-up list writes those).
//
// Threads: any (plain file work).

#include <string>

namespace tessik::app::shell {

class AutoLaunch {
 public:
  // `configHome` empty: $XDG_CONFIG_HOME, else ~/.config.
  AutoLaunch(std::string executable, std::string configHome = {});

  bool isEnabled() const;
  // Writes the entry atomically; false when the path cannot be written as an Exec line.
  bool enable() const;
  // Removes the entry when it exists.
  bool disable() const;
  // Brings the entry in line with the wanted state; false when that failed.
  bool sync(bool wanted) const;

  const std::string& entryPath() const { return entryPath_; }
  // The Exec value of the entry for a path (quoted and escaped as desktop entries want).
  static std::string execValue(const std::string& executable);

 private:
  std::string executable_;
  std::string entryPath_;
};

}  // namespace tessik::app::shell
