#include "settings/settings_logic.h"

#include <QRegularExpression>
#include <filesystem>
#include <system_error>

#include "controls/dialogs.h"
#include "core/app_paths.h"
#include "ui/app_messages.h"

namespace tessik::app::settings {

namespace fs = std::filesystem;
namespace msg = ui::messages;

PortValues selectPorts(const KorvexConfig& config) {
  return {config.mixedPort, config.port, config.socksPort, config.redirPort, config.tproxyPort};
}

KorvexConfig withPorts(KorvexConfig config, const PortValues& ports) {
  config.mixedPort = ports.mixedPort;
  config.port = ports.port;
  config.socksPort = ports.socksPort;
  config.redirPort = ports.redirPort;
  config.tproxyPort = ports.tproxyPort;
  return config;
}

namespace {

// A whole number as the dialogs read one: an optional sign and digits, nothing else.
std::optional<qint64> wholeNumber(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^\\s*[-+]?\\d+\\s*$"));
  if (!pattern.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 v = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return v;
}

// Empty, then not a number: the label's two messages.
QString emptyOrNumberTip(const QString& label, const QString& text) {
  if (text.isEmpty()) return controls::textWith("emptyTip", label);
  if (!wholeNumber(text)) return controls::textWith("numberTip", label);
  return {};
}

}  // namespace

QString validatePortField(const QString& label, const QString& text, const QStringList& others,
                          bool optional) {
  if (QString tip = emptyOrNumberTip(label, text); !tip.isEmpty()) return tip;
  const qint64 port = *wholeNumber(text);
  // An optional listener of 0 is off: it opens nothing, so it neither needs a range nor can
  // clash with another field.
  if (optional && port == 0) return {};
  if (port < 1024 || port > 49151) return controls::textWith("portTip", label);
  for (const QString& other : others) {
    if (other.trimmed() == text.trimmed()) return msg::text("portConflictTip");
  }
  return {};
}

std::vector<QString> validatePorts(const std::vector<QString>& labels,
                                   const std::vector<QString>& texts) {
  std::vector<QString> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    QStringList others;
    for (std::size_t j = 0; j < texts.size(); ++j)
      if (j != i) others << texts[j];
    out.push_back(validatePortField(labels[i], texts[i], others, i != 0));
  }
  return out;
}

QString validateKeepAliveInterval(const QString& text) {
  return emptyOrNumberTip(msg::text("interval"), text);
}

QString validateTestUrl(const QString& text) {
  const QString label = msg::text("testUrl");
  if (text.isEmpty()) return controls::textWith("emptyTip", label);
  static const QRegularExpression scheme(QStringLiteral("^(http|https|ftp)://"));
  if (!scheme.match(text).hasMatch()) return controls::textWith("urlTip", label);
  return {};
}

QString validateGuardInterval(const QString& text) {
  if (QString tip = emptyOrNumberTip(msg::text("proxyGuardInterval"), text); !tip.isEmpty())
    return tip;
  const qint64 v = *wholeNumber(text);
  if (v < 5 || v > 600) return msg::text("proxyGuardIntervalDesc");
  return {};
}

Int clampGuardInterval(Int seconds) {
  return std::clamp<Int>(seconds, 5, 600);
}

QString maskHostKey(const QString& key) {
  QStringList labels = key.split(QLatin1Char('.'));
  for (QString& label : labels) label = QStringLiteral("****");
  return labels.join(QLatin1Char('.'));
}

QString maskHostValue(const QString& value) {
  if (value.contains(QLatin1Char(':'))) return QStringLiteral("****:****:****:****");
  if (value.isEmpty()) return QStringLiteral("***");
  return QStringLiteral("***.***.***.***");
}

std::string randomTestText(std::mt19937& random) {
  static constexpr std::string_view kAlnum =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const int length = 20 + std::uniform_int_distribution<int>(0, 180)(random);
  std::uniform_int_distribution<int> kind(0, 1);
  std::uniform_int_distribution<std::size_t> letter(0, kAlnum.size() - 1);
  std::uniform_int_distribution<char32_t> ideograph(0x4E00, 0x9FA5);
  QString out;
  for (int i = 0; i < length; ++i) {
    if (kind(random) == 0) {
      out += QLatin1Char(kAlnum[letter(random)]);
    } else {
      const char32_t cp = ideograph(random);
      out += QString::fromUcs4(&cp, 1);
    }
  }
  return out.toStdString();
}

std::string testLogLine(int index, std::mt19937& random) {
  return "[" + std::to_string(index) + "]" + randomTestText(random);
}

namespace {

void collectOrphans(const fs::path& dir, const std::vector<Int>& ids,
                    std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A link is never followed: only the plain files the app wrote count.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string stem = it->path().stem().string();
    bool known = false;
    try {
      std::size_t used = 0;
      const long long id = std::stoll(stem, &used);
      known = used == stem.size() && std::find(ids.begin(), ids.end(), id) != ids.end();
    } catch (const std::exception&) {
      known = false;
    }
    if (!known) out.push_back(it->path().string());
  }
}

}  // namespace

std::vector<std::string> findOrphanedFiles(const std::string& profilesDir,
                                           const std::string& scriptsDir,
                                           const std::vector<Int>& profileIds,
                                           const std::vector<Int>& scriptIds) {
  std::vector<std::string> out;
  collectOrphans(profilesDir, profileIds, out);
  collectOrphans(fs::path(profilesDir) / kProvidersDirName, profileIds, out);
  collectOrphans(scriptsDir, scriptIds, out);
  return out;
}

std::vector<std::string> clearDirectoryContents(const std::string& dir, const std::string& home) {
  std::vector<std::string> failed;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(home, ec);
  if (ec) return {home + ": " + ec.message()};
  // The directory itself is resolved (the home directory may be reached through a link), its
  // entries are not.
  const fs::path target = fs::weakly_canonical(dir, ec);
  if (ec) return {dir + ": " + ec.message()};
  const auto rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return {dir + ": not inside " + home};
  if (!fs::is_directory(fs::symlink_status(target, ec))) return {};
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removeEc;
    // `remove_all` removes a link itself and never descends through one.
    fs::remove_all(it->path(), removeEc);
    if (removeEc) failed.push_back(it->path().string() + ": " + removeEc.message());
  }
  if (ec) failed.push_back(dir + ": " + ec.message());
  return failed;
}

void VersionTapCounter::reset() {
  armed_ = false;
  count_ = 0;
}

void VersionTapCounter::longPress() {
  armed_ = true;
  count_ = 0;
  armedAt_ = nowMs_();
  lastTap_ = armedAt_;
}

bool VersionTapCounter::armed() {
  if (!armed_) return false;
  const std::int64_t now = nowMs_();
  // The two timers of the gesture: the window from the long press, and the pause after a tap.
  if (now - armedAt_ >= kArmMs || (count_ > 0 && now - lastTap_ >= kTapMs)) reset();
  return armed_;
}

bool VersionTapCounter::tap() {
  if (!armed()) return false;
  lastTap_ = nowMs_();
  if (++count_ < kTaps) return false;
  reset();
  return true;
}

ManualCheckOutcome manualCheckOutcome(bool sourceAnswered, bool newer) {
  if (!sourceAnswered) return ManualCheckOutcome::error;
  return newer ? ManualCheckOutcome::offer : ManualCheckOutcome::latest;
}

}  // namespace tessik::app::settings
