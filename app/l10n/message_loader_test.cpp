#include "l10n/message_loader.h"

#include <gtest/gtest.h>

#include "l10n/message_lookup.h"

namespace tessik::app::l10n {
namespace {

// The look-up is process-wide: every test starts from the state before any install.
class MessageLoader : public ::testing::Test {
 protected:
  void SetUp() override { lookup::resetForTesting(); }
  void TearDown() override { lookup::resetForTesting(); }
};

LocaleId locale(std::string language, std::optional<std::string> country = {},
                std::optional<std::string> script = {}) {
  return LocaleId{std::move(language), std::move(script), std::move(country)};
}

TEST_F(MessageLoader, EnglishLocalesInstallEnglishUnderItsOwnName) {
  const struct {
    LocaleId locale;
    std::string current;
  } cases[] = {
      {locale("en", "US"), "en_US"},
      // A country present and empty names the language alone.
      {locale("en", ""), "en"},
      {locale("en"), "en"},
      {locale("en", "gb"), "en_GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    lookup::resetForTesting();
    const int loads = loadCount();
    loadAppMessages(c.locale);
    EXPECT_EQ(lookup::currentName(), c.current);
    EXPECT_EQ(lookup::installedNames(), std::vector<std::string>{"en"});
    EXPECT_EQ(loadCount(), loads + 1);
    ASSERT_NE(lookup::currentCatalogue(), nullptr);
    EXPECT_EQ(lookup::currentCatalogue()->localeName(), "en");
  }
}

TEST_F(MessageLoader, ALocaleWithoutCatalogueKeepsTheInitialStateAndShowsEnglish) {
  for (const LocaleId& l : {locale("zh", "HK"), locale("zh"), locale("fr", "FR")}) {
    SCOPED_TRACE(l.name());
    EXPECT_FALSE(installCatalogue(canonicalLocaleName(l.name())));
    loadAppMessages(l);
    EXPECT_EQ(lookup::currentName(), l.name());
    EXPECT_FALSE(lookup::combinedExists());
    EXPECT_EQ(currentMessages().tip(), "tip");
    EXPECT_EQ(currentMessages().dashboard(), "Home");
  }
  // The first load that finds a catalogue creates the combined look-up.
  loadAppMessages(locale("en"));
  EXPECT_TRUE(lookup::combinedExists());
}

TEST_F(MessageLoader, ChineseWithoutItsOwnCatalogueShowsEnglishAfterAnother) {
  loadAppMessages(locale("zh", "CN"));
  EXPECT_EQ(lookup::currentName(), "zh_CN");
  EXPECT_EQ(currentMessages().confirm(), QString::fromUtf8("确定"));
  for (const LocaleId& l : {locale("zh", "HK"), locale("zh"), locale("zh", "TW", "Hant")}) {
    SCOPED_TRACE(l.name());
    EXPECT_FALSE(installCatalogue(canonicalLocaleName(l.name())));
    const int loads = loadCount();
    loadAppMessages(l);
    EXPECT_EQ(loadCount(), loads + 1);
    EXPECT_EQ(lookup::currentName(), l.name());
    EXPECT_EQ(currentMessages().confirm(), "Confirm");
  }
  // A stored "zh_cn" reads as language zh, country cn, whose canonical name finds zh_CN.
  loadAppMessages(locale("zh", "cn"));
  EXPECT_EQ(lookup::currentName(), "zh_CN");
  EXPECT_EQ(currentMessages().confirm(), QString::fromUtf8("确定"));
}

TEST_F(MessageLoader, LoadingTheSameLocaleTwiceRegistersItOnce) {
  const int before = lookup::registrations();
  loadAppMessages(locale("en", "US"));
  loadAppMessages(locale("en", "US"));
  loadAppMessages(locale("en"));
  EXPECT_EQ(lookup::registrations(), before + 1);
  const int loads = loadCount();
  loadAppMessages(locale("zh", "TW"));
  loadAppMessages(locale("zh", "TW"));
  EXPECT_EQ(lookup::registrations(), before + 2);
  EXPECT_EQ(loadCount(), loads + 2);
  EXPECT_EQ(lookup::installedNames(), (std::vector<std::string>{"en", "zh_TW"}));
}

TEST_F(MessageLoader, OneTableIsBuiltPerLoadedLocale) {
  const int before = MessageCatalogue::tablesBuilt();
  loadAppMessages(locale("ja", "JP"));
  EXPECT_LE(MessageCatalogue::tablesBuilt(), before + 1);
  for (const LocaleId& l : supportedAppLocales()) loadAppMessages(l);
  const int all = MessageCatalogue::tablesBuilt();
  EXPECT_LE(all, before + 7);
  lookup::resetForTesting();
  for (const LocaleId& l : supportedAppLocales()) loadAppMessages(l);
  EXPECT_EQ(MessageCatalogue::tablesBuilt(), all);
  EXPECT_EQ(catalogueForLocale("ja"), catalogueForLocale("ja"));
}

TEST(LocaleNames, CanonicalForm) {
  const struct {
    const char* name;
    const char* canonical;
  } cases[] = {
      {"zh_cn", "zh_CN"}, {"zh-cn", "zh_CN"}, {"zh_CN", "zh_CN"},           {"en", "en"},
      {"zh", "zh"},       {"en_u", "en_u"},   {"zh_Hant_TW", "zh_Hant_TW"}, {"pt_bra", "pt_BRA"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalLocaleName(c.name), c.canonical) << c.name;
}

TEST(LocaleNames, CatalogueForExactNamesOnlyAndFindThroughCandidates) {
  for (const char* name : {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}) {
    ASSERT_NE(catalogueForLocale(name), nullptr) << name;
    EXPECT_EQ(catalogueForLocale(name)->localeName(), name);
    EXPECT_TRUE(isSupportedLocale(name)) << name;
  }
  for (const char* name : {"EN", "zh", "zh_HK", "zh_cn", "en_GB", "", "en "}) {
    EXPECT_EQ(catalogueForLocale(name), nullptr) << name;
    EXPECT_FALSE(isSupportedLocale(name)) << name;
  }
  EXPECT_EQ(findCatalogue("en_GB"), catalogueForLocale("en"));
  EXPECT_EQ(findCatalogue("EN_gb"), catalogueForLocale("en"));
  EXPECT_EQ(findCatalogue("zh-cn"), catalogueForLocale("zh_CN"));
  EXPECT_EQ(findCatalogue("zh_HK"), nullptr);
  EXPECT_EQ(findCatalogue("fr_FR"), nullptr);
}

TEST(LocaleNames, SupportedLanguageIgnoresScriptAndCountry) {
  const struct {
    LocaleId locale;
    bool supported;
  } cases[] = {
      {locale("zh", "HK"), true},
      {locale("zh"), true},
      {locale("en", "GB"), true},
      {locale("zh", "TW", "Hant"), true},
      {locale("fr"), false},
      // "iw" reads as "he", which no catalogue has.
      {locale("iw"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSupportedLanguage(c.locale), c.supported) << c.locale.name();
}

TEST(LocaleNames, NameAndPlatformLocale) {
  EXPECT_EQ(locale("zh", "TW", "Hant").name(), "zh_Hant_TW");
  EXPECT_EQ(locale("zh", "", "").name(), "zh");
  EXPECT_EQ(locale("iw", "ZR").name(), "he_CD");
  EXPECT_EQ(LocaleId::fromQLocale(QLocale("zh_TW")).name(), "zh_TW");
  EXPECT_EQ(LocaleId::fromQLocale(QLocale("en_US")).name(), "en_US");
  EXPECT_EQ(LocaleId::fromQLocale(QLocale("ja_JP")).name(), "ja_JP");
}

}  // namespace
}  // namespace tessik::app::l10n
