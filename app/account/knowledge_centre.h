#pragma once

// The knowledge centre's request language: the panel keeps its help articles per language,
// and Chinese per script region.

#include <optional>
#include <string>

namespace tessik::app::account {

// From the stored locale setting ("zh_CN", "en_US", ...; none: the app follows the system):
// "zh-TW" for Chinese of Taiwan, "zh-CN" for other Chinese and without a setting, else the
// language code alone, deprecated codes replaced by their current ones ("iw" -> "he").
std::string knowledgeLanguage(const std::optional<std::string>& locale);

}  // namespace tessik::app::account
