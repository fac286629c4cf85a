#pragma once

// What the settings screens decide without a widget: the checks of their input dialogs, the
// ports of the ports dialog, the masked hosts, the developer page's test lines and its two
// clean-ups, the About badge's unlock gesture and the manual update check's outcome.
//
// Threads: any; nothing here keeps state shared between threads.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/korvex_config.h"

namespace tessik::app::settings {

// The items with `separator` between each two neighbours (none before the first or after the
// last).
template <class T>
std::vector<T> separatedBy(const std::vector<T>& items, const T& separator) {
  std::vector<T> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(separator);
    out.push_back(items[i]);
  }
  return out;
}

// The five inbound ports in the ports dialog's order: mixed, HTTP, SOCKS, redir, TProxy.
struct PortValues {
  Int mixedPort = 7892;
  Int port = 0;
  Int socksPort = 0;
  Int redirPort = 0;
  Int tproxyPort = 0;
  friend bool operator==(const PortValues&, const PortValues&) = default;
};
PortValues selectPorts(const KorvexConfig& config);
KorvexConfig withPorts(KorvexConfig config, const PortValues& ports);
// What Reset writes: 7892 and four zeros.
inline constexpr PortValues kResetPortValues{};

// The message for a port field's text, or the empty text when valid. `optional` fields (all
// but the mixed port) also take 0, which opens no listener and never conflicts; `others` are
// the other four fields' texts.
QString validatePortField(const QString& label, const QString& text, const QStringList& others,
                          bool optional);
// The five fields' messages, in the dialog's order (every field, shown or not).
std::vector<QString> validatePorts(const std::vector<QString>& labels,
                                   const std::vector<QString>& texts);

// The input dialogs' checks: the empty text when valid.
QString validateKeepAliveInterval(const QString& text);
QString validateTestUrl(const QString& text);
QString validateGuardInterval(const QString& text);
Int clampGuardInterval(Int seconds);

// Masked hosts (shown read-only while the DNS override and its hosts are on).
QString maskHostKey(const QString& key);
QString maskHostValue(const QString& value);

// One line of the Logs test: "[" i "]" and 20..200 letters, digits or CJK ideographs.
std::string randomTestText(std::mt19937& random);
std::string testLogLine(int index, std::mt19937& random);

// The plain files of the profiles directory, its "providers" and the scripts directory whose
// base name is no known id (or no number); sub-directories and links are never listed.
std::vector<std::string> findOrphanedFiles(const std::string& profilesDir,
                                           const std::string& scriptsDir,
                                           const std::vector<Int>& profileIds,
                                           const std::vector<Int>& scriptIds);

// Removes everything inside `dir` without following links (a link goes, never what it points
// to), only when `dir` lies inside `home`; the directory itself stays. The paths that could
// not be removed, with the reason.
std::vector<std::string> clearDirectoryContents(const std::string& dir, const std::string& home);

// The About badge's hidden gesture: a long press arms it for `armMs`; then `taps` taps, each
// within `tapMs` of the one before, unlock. A pause or the end of the window disarms it.
class VersionTapCounter {
 public:
  static constexpr int kTaps = 6;
  static constexpr std::int64_t kArmMs = 4000;
  static constexpr std::int64_t kTapMs = 1300;

  explicit VersionTapCounter(std::function<std::int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}
  void longPress();
  // True for the tap that unlocks.
  bool tap();
  bool armed();
  int count() const { return count_; }

 private:
  void reset();
  std::function<std::int64_t()> nowMs_;
  bool armed_ = false;
  int count_ = 0;
  std::int64_t armedAt_ = 0;
  std::int64_t lastTap_ = 0;
};

// What the manual update check shows: the offer dialog, "latest version" when a source
// answered without a newer version, or "Check error: " and why when no source answered.
enum class ManualCheckOutcome { offer, latest, error };
ManualCheckOutcome manualCheckOutcome(bool sourceAnswered, bool newer);

}  // namespace tessik::app::settings
