#include "account/knowledge_centre.h"

#include <gtest/gtest.h>

namespace tessik::app::account {
namespace {

TEST(KnowledgeLanguage, FollowsTheStoredLocale) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "zh-CN"}, {"", "zh-CN"},   {"zh_TW", "zh-TW"}, {"zh_Hant_TW", "zh-TW"},
      {"zh_HK", "zh-CN"},      {"zh", "zh-CN"}, {"zh_CN", "zh-CN"}, {"ja", "ja"},
      {"en_US", "en"},         {"iw", "he"},    {"ru", "ru"},
  };
  for (const auto& [locale, language] : cases) {
    EXPECT_EQ(knowledgeLanguage(locale), language) << locale.value_or("(none)");
  }
}

}  // namespace
}  // namespace tessik::app::account
