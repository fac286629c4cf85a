// Every catalogue against the rows it must hold character for character (testdata/quoted_*.tsv),
// and the messages that take arguments, in each language.
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "l10n/locale_text.h"
#include "l10n/message_loader.h"
#include "l10n/message_lookup.h"

namespace tessik::app::l10n {
namespace {

// The rows of a data file: "key<TAB>text"; further lines of a text begin with a tab.
std::vector<std::pair<std::string, QString>> readRows(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  std::vector<std::pair<std::string, QString>> rows;
  for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
    if (line.isEmpty()) continue;
    if (line.startsWith(QLatin1Char('\t')) && !rows.empty()) {
      rows.back().second += QLatin1Char('\n') + line.mid(1);
      continue;
    }
    const qsizetype tab = line.indexOf(QLatin1Char('\t'));
    rows.emplace_back(line.left(tab).toStdString(), line.mid(tab + 1));
  }
  return rows;
}

constexpr const char* kLocales[] = {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};

class Catalogues : public ::testing::Test {
 protected:
  void SetUp() override { lookup::resetForTesting(); }
  void TearDown() override { lookup::resetForTesting(); }
  static const AppMessages& in(const char* locale) {
    loadAppMessages(*localeFromString(std::string(locale)));
    return currentMessages();
  }
};

TEST_F(Catalogues, EveryQuotedRowCharacterForCharacter) {
  // Applied to the arguments "{0}" and "{1}", a message gives back its own template.
  const QString marks[] = {QStringLiteral("{0}"), QStringLiteral("{1}")};
  for (const char* name : kLocales) {
    SCOPED_TRACE(name);
    const MessageCatalogue* catalogue = catalogueForLocale(name);
    ASSERT_NE(catalogue, nullptr);
    EXPECT_EQ(catalogue->localeName(), name);
    const auto rows =
        readRows(QStringLiteral(TESSIK_APP_DIR "/l10n/testdata/quoted_%1.tsv").arg(name));
    EXPECT_GT(rows.size(), 100u);
    for (const auto& [key, text] : rows) {
      const Message* message = catalogue->find(key);
      ASSERT_NE(message, nullptr) << key;
      EXPECT_EQ(message->apply(marks), text) << key;
    }
    // Every key has a message, of the arity every catalogue gives it.
    for (int i = 0; i < kMessageCount; ++i) {
      const Message& m = catalogue->at(i);
      EXPECT_EQ(m.plain(), messageArity(i) == 0) << messageKey(i);
    }
  }
}

TEST_F(Catalogues, OnlyTheNamedRowsKeepTheEnglishText) {
  const struct {
    const char* locale;
    std::set<std::string_view> english;
  } cases[] = {
      {"zh_CN", {"en", "fallback", "ja", "ko", "ru", "url", "vi", "zh_CN", "zh_TW"}},
      {"zh_TW", {"en", "fallback", "ja", "ko", "ru", "url", "vi", "zh_CN"}},
      {"ja", {"action_tun", "en", "ja", "ko", "ru", "tun", "url", "vi", "zh_CN", "zh_TW"}},
      {"ko", {"en", "ja", "ru", "url", "vi", "zh_CN"}},
      {"ru",
       {"action_tun", "email", "en", "ja", "ko", "logcat", "ru", "tun", "url", "vi", "zh_CN",
        "zh_TW"}},
      {"vi",
       {"email", "en", "fallback", "internet", "ja", "ko", "ru", "script", "tab", "url", "vi",
        "zh_CN"}},
  };
  const MessageCatalogue& english = *catalogueForLocale("en");
  for (const auto& c : cases) {
    const MessageCatalogue& catalogue = *catalogueForLocale(c.locale);
    std::set<std::string_view> same;
    for (int i = 0; i < kMessageCount; ++i) {
      if (catalogue.at(i).plain() && catalogue.at(i).apply({}) == english.at(i).apply({})) {
        same.insert(messageKey(i));
      }
    }
    EXPECT_EQ(same, c.english) << c.locale;
  }
}

TEST_F(Catalogues, ArgumentsGoInAsPlainTextInEveryLanguage) {
  using Getter = std::function<QString(const AppMessages&)>;
  const QString name = QString::fromUtf8("a \"b\" {0} {1} %1 «c»");
  const struct {
    const char* locale;
    Getter got;
    const char* want;
  } cases[] = {
      {"zh_CN", [](auto& m) { return m.requestFailedRetries(); }, "请求失败，已重试3次"},
      {"zh_CN", [](auto& m) { return m.daysAgo(3); }, "3 天前"},
      {"zh_CN", [](auto& m) { return m.retryWithCount(2); }, "重试 (2/3)"},
      {"zh_CN", [](auto& m) { return m.selectedCountTitle(1200); }, "已选择 1200 项"},
      {"zh_CN", [](auto& m) { return m.emptyTip(""); }, "不能为空"},
      {"zh_CN", [](auto& m) { return m.confirmLogout(); }, "确认"},
      {"zh_CN", [&](auto& m) { return m.landingProxyDeleteConfirm(name); },
       "确定要删除 \"a \"b\" {0} {1} %1 «c»\" 吗？"},
      {"zh_TW", [](auto& m) { return m.nullTip(""); }, "暫無"},
      {"zh_TW", [](auto& m) { return m.daysAgo(5); }, "5 天前"},
      {"zh_TW", [](auto& m) { return m.networkException(); }, "网络异常，请检查连接后重试"},
      {"zh_TW", [&](auto& m) { return m.landingProxyDeleteConfirm(name); },
       "確定要刪除「a \"b\" {0} {1} %1 «c»」嗎？"},
      {"ja", [](auto& m) { return m.iHavePaidCountdown(9); }, "支払済 (9s)"},
      {"ja", [](auto& m) { return m.urlTip(""); }, "はURLである必要があります"},
      {"ja", [](auto& m) { return m.daysAgo(3); }, "3 日前"},
      {"ja", [](auto& m) { return m.tip(); }, "ヒント"},
      {"ko", [](auto& m) { return m.emptyTip("X"); }, "X은(는) 비워둘 수 없습니다"},
      {"ko", [&](auto& m) { return m.landingProxyDeleteConfirm(name); },
       "\"a \"b\" {0} {1} %1 «c»\"을(를) 삭제하시겠습니까?"},
      {"ru", [](auto& m) { return m.details(""); }, "Детали "},
      {"ru", [](auto& m) { return m.trafficResetDate("21"); }, "Трафик сбросится через 21 дней"},
      {"ru", [](auto& m) { return m.iHavePaidCountdown(10); }, "Я оплатил (10s)"},
      {"ru", [&](auto& m) { return m.landingProxyDeleteConfirm(name); },
       "Вы уверены, что хотите удалить «a \"b\" {0} {1} %1 «c»»?"},
      {"vi", [](auto& m) { return m.selectedCountTitle(1500); }, "Đã chọn 1500 mục"},
      {"vi", [](auto& m) { return m.daysAgo(3); }, "3 ngày trước"},
      {"vi", [](auto& m) { return m.retryWithCount(2); }, "Thử lại (2/3)"},
      {"vi", [&](auto& m) { return m.landingProxyDeleteConfirm(name); },
       "Bạn có chắc muốn xóa \"a \"b\" {0} {1} %1 «c»\"?"},
      {"en", [&](auto& m) { return m.landingProxyDeleteConfirm(name); },
       "Are you sure you want to delete \"a \"b\" {0} {1} %1 «c»\"?"},
  };
  for (const auto& c : cases) {
    lookup::resetForTesting();
    EXPECT_EQ(c.got(in(c.locale)), QString::fromUtf8(c.want)) << c.locale << " " << c.want;
  }
}

TEST_F(Catalogues, LanguageNamesAndComposedVietnamese) {
  EXPECT_EQ(in("ko").ko(), QString::fromUtf8("한국어"));
  EXPECT_EQ(in("en").ko(), QString::fromUtf8("한국인"));
  for (const char* locale : {"zh_TW", "ko", "vi"}) {
    EXPECT_EQ(in(locale).zh_TW(), QString::fromUtf8("中文繁體")) << locale;
  }
  const QString vi = in("vi").vi();
  EXPECT_EQ(vi.size(), 10);
  EXPECT_EQ(vi, vi.normalized(QString::NormalizationForm_C));
  EXPECT_NE(vi, vi.normalized(QString::NormalizationForm_D));
  // Vietnamese: no plain text begins or ends with a blank, and the only full-width character is
  // the closing mark of the check-in text.
  const MessageCatalogue& catalogue = *catalogueForLocale("vi");
  for (int i = 0; i < kMessageCount; ++i) {
    if (!catalogue.at(i).plain()) continue;
    const QString text = catalogue.at(i).apply({});
    EXPECT_EQ(text, text.trimmed()) << messageKey(i);
    for (QChar ch : text) {
      if (ch.unicode() >= 0xFF00 && ch.unicode() <= 0xFFEF) {
        EXPECT_EQ(messageKey(i), "checkinDesc") << QString(ch).toStdString();
      }
    }
  }
}

TEST_F(Catalogues, TheAccessorFollowsEveryLoad) {
  const AppMessages madeBefore;
  const QString japanese = in("ja").tip();
  EXPECT_NE(japanese, "tip");
  EXPECT_EQ(madeBefore.tip(), japanese);
  in("fr");
  EXPECT_EQ(madeBefore.tip(), "tip");
  EXPECT_EQ(currentMessages().tip(), "tip");
}

}  // namespace
}  // namespace tessik::app::l10n
