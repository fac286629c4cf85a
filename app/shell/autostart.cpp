#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/config_file.h"

namespace tessik::app::shell {

namespace {

std::string defaultConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

AutoLaunch::AutoLaunch(std::string executable, std::string configHome)
    : executable_(std::move(executable)),
      entryPath_((configHome.empty() ? defaultConfigHome() : configHome) +
                 "/autostart/tessik.desktop") {}

std::string AutoLaunch::execValue(const std::string& executable) {
  // Inside the quotes, ", `, $ and \ take a backslash; the string value then doubles every
  // backslash; % would start a field code.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

bool AutoLaunch::isEnabled() const {
  std::ifstream in(entryPath_);
  if (!in) return false;
  bool inEntry = false;
  bool execMatches = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == "Exec") execMatches = value == execValue(executable_);
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return execMatches;
}

bool AutoLaunch::enable() const {
  if (executable_.empty() || executable_.find_first_of("\n\r") != std::string::npos) return false;
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=tessik\n"
        << "Exec=" << execValue(executable_) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  try {
    writeStringCreating(entryPath_, entry.str());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool AutoLaunch::disable() const {
  return ::unlink(entryPath_.c_str()) == 0 || errno == ENOENT;
}

bool AutoLaunch::sync(bool wanted) const {
  if (isEnabled() == wanted) return true;
  return wanted ? enable() : disable();
}

}  // namespace tessik::app::shell
