#pragma once

// Points the desktop's proxy setting at the app's mixed port and takes it back. GNOME is set
// through gsettings, KDE through kwriteconfig5; every write is read back, and a value that did
// not stick answers false.
//
// Before the first change, a journal in the home directory keeps each key's previous value and
// ours. Taking the setting back restores only the keys that still hold our value (a key the user
// changed meanwhile stays as the user left it), reads them back and only then deletes the
// journal. A journal left behind by a killed app is replayed by the guard process or by the
// next start, so a dead port never stays in the desktop's setting.
//
// Threads: the calls block on the desktop's tools; the app makes them on one worker thread, in
// order. The guard process makes them on its only thread.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::app::shell {

enum class DesktopKind { none, gnome, kde };

// From XDG_CURRENT_DESKTOP, a colon-separated list ("ubuntu:GNOME", "KDE").
DesktopKind desktopFromEnvironment(std::string_view xdgCurrentDesktop);
std::string_view desktopName(DesktopKind kind);
std::optional<DesktopKind> desktopFromName(std::string_view name);

// The app's bypass patterns in the desktops' forms: "127.*" -> "127.0.0.0/8"; a pattern that
// ends within an octet ("172.2*") -> the networks of every octet value its digits begin;
// host names and patterns stay. Patterns with characters no host pattern has are left out,
// so a setting cannot smuggle extra entries into the desktop's list syntax.
std::vector<std::string> desktopBypassList(const std::vector<std::string>& patterns);

// One setting of the desktop; none = absent (KDE) or unreadable.
using KeyValues = std::map<std::string, std::optional<std::string>>;

class ProxyBackend {
 public:
  virtual ~ProxyBackend() = default;
  virtual DesktopKind kind() const = 0;
  // Every key this backend writes, in write order.
  virtual std::vector<std::string> keys() const = 0;
  virtual std::expected<std::optional<std::string>, std::string> read(const std::string& key) = 0;
  // none deletes or resets the key.
  virtual std::expected<void, std::string> write(const std::string& key,
                                                 const std::optional<std::string>& value) = 0;
  // The values that point the desktop at 127.0.0.1:port, bypassing `bypass` (desktop forms).
  virtual KeyValues proxyValues(int port, const std::vector<std::string>& bypass) const = 0;
  // Whether the current values point at 127.0.0.1:port; and the values that switch it off.
  virtual bool pointsAt(const KeyValues& current, int port) const = 0;
  virtual KeyValues offValues() const = 0;
};

std::unique_ptr<ProxyBackend> makeBackend(DesktopKind kind);

// The journal file's content.
struct ProxyJournal {
  DesktopKind backend = DesktopKind::none;
  struct Entry {
    std::string key;
    std::optional<std::string> previous;
    std::optional<std::string> ours;
  };
  std::vector<Entry> entries;
};

std::expected<std::optional<ProxyJournal>, std::string> readJournal(const std::string& path);
std::expected<void, std::string> writeJournal(const std::string& path, const ProxyJournal& j);

inline constexpr const char* kProxyJournalName = "system-proxy.journal.json";

// Restores the keys of a journal that still hold our value, reads them back and deletes the
// journal when all match. An absent journal is success. `backendFor` lets tests swap tools.
std::expected<void, std::string> restoreFromJournal(const std::string& journalPath,
                                                    ProxyBackend* backend = nullptr);

class SystemProxy {
 public:
  // `backend` none: neither desktop; every call answers false and nothing is written.
  SystemProxy(std::string journalPath, std::unique_ptr<ProxyBackend> backend);

  // Points the desktop at 127.0.0.1:port. The journal is written before the first change.
  bool startProxy(int port, const std::vector<std::string>& bypassPatterns);
  // Takes the setting back: from the journal when there is one; otherwise switches off only a
  // setting that points at 127.0.0.1 and the last port started (none: nothing to clear).
  bool stopProxy(std::optional<int> ourPort);
  bool hasBackend() const { return backend_ != nullptr; }
  const std::string& journalPath() const { return journalPath_; }
  const std::string& lastError() const { return lastError_; }

 private:
  bool fail(std::string why);
  std::string journalPath_;
  std::unique_ptr<ProxyBackend> backend_;
  std::string lastError_;
};

}  // namespace tessik::app::shell
