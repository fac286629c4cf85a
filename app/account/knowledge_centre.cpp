#include "account/knowledge_centre.h"

#include <QString>
#include <QStringList>

namespace tessik::app::account {
namespace {

// The ISO 639 codes that were withdrawn in favour of others.
QString currentLanguageCode(const QString& language) {
  static const std::pair<const char*, const char*> replaced[] = {
      {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  for (const auto& [old, now] : replaced) {
    if (language == QLatin1String(old)) return QString::fromLatin1(now);
  }
  return language;
}

}  // namespace

std::string knowledgeLanguage(const std::optional<std::string>& locale) {
  if (!locale || locale->empty()) return "zh-CN";
  const QStringList parts = QString::fromStdString(*locale).split(QLatin1Char('_'));
  const QString language = currentLanguageCode(parts.value(0).toLower());
  if (language == QLatin1String("zh")) {
    // "zh_TW" or "zh_Hant_TW": the country is the last part after the language.
    const QString country = parts.size() > 1 ? parts.last().toUpper() : QString();
    return country == QLatin1String("TW") ? "zh-TW" : "zh-CN";
  }
  return language.toStdString();
}

}  // namespace tessik::app::account
