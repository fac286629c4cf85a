#include "ui/language_item.h"

#include <gtest/gtest.h>

#include "l10n/locale_text.h"
#include "l10n/message_lookup.h"
#include "model/providers.h"

namespace tessik::app::ui {
namespace {

using l10n::LocaleId;
using namespace providers;

TEST(LanguageSetting, StoredTextReadsAsALocale) {
  const struct {
    std::optional<std::string> text;
    std::optional<LocaleId> locale;
  } cases[] = {
      {"zh_Hant_TW", LocaleId{"zh", "Hant", "TW"}},
      {"zh_TW", LocaleId{"zh", std::nullopt, "TW"}},
      {"en", LocaleId{"en", std::nullopt, std::nullopt}},
      // An empty part reads: "en_" is English with an empty country.
      {"en_", LocaleId{"en", std::nullopt, ""}},
      {"zh__TW", LocaleId{"zh", "", "TW"}},
      {"zh_Hant_TW_x", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l10n::localeFromString(c.text), c.locale) << c.text.value_or("(none)");
  }
  EXPECT_EQ(l10n::localeText(LocaleId{"zh", std::nullopt, "TW"}), "zh_TW");
  EXPECT_EQ(l10n::localeText(LocaleId{"zh", "Hant", "TW"}), "zh_Hant_TW");
  EXPECT_EQ(l10n::localeText(LocaleId{"en", "", ""}), "en");
  EXPECT_EQ(l10n::localeText(LocaleId{"iw", std::nullopt, "BU"}), "he_MM");
}

class LanguageItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l10n::lookup::resetForTesting();
    l10n::loadAppMessages(LocaleId{"en", {}, {}});
  }
  void TearDown() override { l10n::lookup::resetForTesting(); }
  void store(std::optional<std::string> locale) {
    c.update(appSettingProvider, [&](AppSettingProps a) {
      a.locale = locale;
      return a;
    });
  }
  state::Container c;
};

TEST_F(LanguageItemTest, SubtitleAndTheMarkedOption) {
  LanguageItem item(c);
  const struct {
    std::optional<std::string> stored;
    const char* subtitle;
    int marked;  // index of the option marked current; 0 is "Default"
  } cases[] = {
      {std::nullopt, "Default", 0},
      {"zh_CN", "中文简体", 6},
      {"ko", "한국인", 3},
      // No catalogue key: the stored text itself, and "Default" is current.
      {"fr", "fr", 0},
      {"a_b_c_d", "a_b_c_d", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subtitle);
    store(c.stored);
    EXPECT_EQ(item.title(), "Language");
    EXPECT_EQ(item.subtitle(), QString::fromUtf8(c.subtitle));
    LanguageDialog dialog(item);
    ASSERT_EQ(dialog.list()->count(), 8);
    EXPECT_EQ(dialog.windowTitle(), "Language");
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(dialog.list()->item(i)->checkState() == Qt::Checked, i == c.marked) << i;
    }
  }
  const std::vector<LanguageItem::Option> options = item.options();
  QStringList texts;
  for (const auto& o : options) texts << o.text;
  EXPECT_EQ(texts, (QStringList{"Default", "English", "日本語", "한국인", "Русский", "Tiếng Việt",
                                "中文简体", "中文繁体"}));
}

TEST_F(LanguageItemTest, DefaultStoresNoneAndADismissalWritesNothing) {
  LanguageItem item(c);
  store("en");
  {
    LanguageDialog dialog(item);
    dialog.reject();
    EXPECT_FALSE(dialog.answer());
  }
  EXPECT_EQ(c.read(appSettingProvider).locale, "en");
  const bool autoLaunch = !c.read(appSettingProvider).autoLaunch;
  c.update(appSettingProvider, [&](AppSettingProps a) {
    a.autoLaunch = autoLaunch;
    return a;
  });
  LanguageDialog pick(item);
  emit pick.list()->itemClicked(pick.list()->item(6));
  ASSERT_TRUE(pick.answer());
  item.choose(pick.answer()->locale);
  EXPECT_EQ(c.read(appSettingProvider).locale, "zh_CN");
  EXPECT_EQ(c.read(appSettingProvider).autoLaunch, autoLaunch);  // kept
  item.choose(std::nullopt);
  EXPECT_EQ(c.read(appSettingProvider).locale, std::nullopt);
  EXPECT_EQ(item.subtitle(), "Default");
}

TEST_F(LanguageItemTest, TheTileFollowsTheSettingAndTheLanguage) {
  LanguageTile tile(c);
  EXPECT_EQ(tile.text(), "Language\nDefault");
  store("zh_TW");
  EXPECT_EQ(tile.text(), QString::fromUtf8("Language\n中文繁体"));
  l10n::loadAppMessages(LocaleId{"zh", {}, "TW"});
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(&tile, &change);
  EXPECT_EQ(tile.text(), QString::fromUtf8("語言\n中文繁體"));
}

}  // namespace
}  // namespace tessik::app::ui
