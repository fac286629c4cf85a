#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <fstream>

#include "controls/adaptive.h"
#include "controls/message_layer.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "profiles/resources_page.h"
#include "profiles/rule_store.h"
#include "profiles/rules_page.h"
#include "profiles/scripts_page.h"
#include "ui/app_messages.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::profiles {
namespace {

using namespace providers;
namespace msg = ui::messages;

struct Db {
  QTemporaryDir dir;
  std::shared_ptr<AppDatabase> db =
      std::make_shared<AppDatabase>(dir.filePath("database.sqlite").toStdString(), eventLoopPost());
  state::Container c{{state::overrideWithValue(appDatabaseProvider, db)}, eventLoopPost()};
  AppPaths paths;
  IdGenerator ids;
  QWidget window;
  controls::MessageLayer messages{std::make_shared<FakeTimers>(), {}, &window};
  Db() {
    paths.completeSupport(dir.path().toStdString());
    window.resize(900, 600);
    window.show();
  }
  ~Db() { db->close(); }
  // Until the database's committed writes reached the providers.
  void settle() {
    bool done = false;
    db->run<void>([](DbSession&) {}, [&](auto) { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    QCoreApplication::processEvents();
  }
  std::vector<std::string> storedRules() {
    auto rows = db->runSync<std::vector<Rule>>([](DbSession& s) { return selectGlobalRules(s); });
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.value);
    return out;
  }
  controls::ModalOverlay* overlay() { return controls::ModalOverlay::topmost(&window); }
  void shot(const char* name) {
    if (auto* o = overlay()) {
      EXPECT_TRUE(QTest::qWaitFor([o] { return o->graphicsEffect() == nullptr; }, 2000));
    }
    QCoreApplication::processEvents();
    ui::testing::screenshot(window, name);
  }
};

Group group(std::string name, std::vector<std::string> members) {
  Group g;
  g.name = std::move(name);
  for (auto& m : members) g.all.push_back(Proxy{m, "Shadowsocks", std::nullopt});
  return g;
}

TEST(RulesPage, AddReorderEditAndDelete) {
  Db t;
  t.c.set(groupsProvider, std::vector<Group>{group("PROXY", {"SS", "S"})});
  auto* frameHost = new QWidget(&t.window);
  frameHost->resize(t.window.size());
  auto* page = new RulesPage(t.c, t.ids, frameHost);
  auto* frame = new controls::SheetFrame(SheetType::page, msg::text("addedRules"), page,
                                         page->actions(), frameHost);
  frame->resize(t.window.size());
  frame->show();
  t.settle();
  EXPECT_EQ(page->list()->count(), 0);

  auto add = [&](const char* type, const char* payload, const char* target) {
    page->addRule();
    auto* editor = t.overlay()->findChild<QDialog*>();
    EXPECT_NE(editor, nullptr);
    auto* typeBox = editor->findChild<QComboBox*>();
    typeBox->setCurrentIndex(typeBox->findText(type));
    auto fields = editor->findChildren<QLineEdit*>();
    fields[0]->setText(payload);
    fields[1]->setText(target);
    editor->accept();
  };
  add("DOMAIN", "blocked.test", "REJECT");
  t.settle();
  add("DOMAIN-SUFFIX", "via.test", "S");
  t.settle();
  // A target that names nothing of the running profile is refused; the editor stays open.
  add("DOMAIN", "x.test", "NOPE");
  EXPECT_EQ(t.messages.shown()->text, msg::text("noProxy") + ": NOPE");
  ASSERT_NE(t.overlay(), nullptr);
  t.shot("rules_editor_refused");
  t.overlay()->requestBack();
  t.settle();
  EXPECT_EQ(t.storedRules(),
            (std::vector<std::string>{"DOMAIN-SUFFIX,via.test,S", "DOMAIN,blocked.test,REJECT"}));
  t.shot("rules_900");

  // A drag to the end (the view moves the row in its model): the stored order follows.
  ASSERT_TRUE(page->list()->model()->moveRow({}, 0, {}, 2));
  t.settle();
  t.settle();
  EXPECT_EQ(t.storedRules(),
            (std::vector<std::string>{"DOMAIN,blocked.test,REJECT", "DOMAIN-SUFFIX,via.test,S"}));
  EXPECT_EQ(page->list()->item(0)->text(), "DOMAIN,blocked.test,REJECT");

  // Delete the selection.
  page->list()->item(1)->setSelected(true);
  page->deleteSelected();
  t.settle();
  EXPECT_EQ(t.storedRules(), std::vector<std::string>{"DOMAIN,blocked.test,REJECT"});
  EXPECT_EQ(page->list()->count(), 1);
}

TEST(RuleStore, TargetsAreCheckedOnlyAgainstKnownGroups) {
  const std::vector<Group> groups{group("PROXY", {"SS", "S", "DEAD"})};
  EXPECT_EQ(ruleTargetProblem("DOMAIN,a.test,SS", groups), "");
  EXPECT_EQ(ruleTargetProblem("DOMAIN,a.test,PROXY", groups), "");
  EXPECT_EQ(ruleTargetProblem("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", groups), "");
  EXPECT_NE(ruleTargetProblem("DOMAIN,a.test,MISSING", groups), "");
  EXPECT_EQ(ruleTargetProblem("DOMAIN,a.test,MISSING", {}), "") << "no profile running";
  EXPECT_LT(globalRuleOrderKey(1, 3), globalRuleOrderKey(0, 3));
}

TEST(ScriptsPage, WritesTheFileAndUsesItForTheCurrentProfile) {
  Db t;
  Profile p;
  p.id = 5;
  p.label = "Work";
  putProfile(t.c, p);
  t.c.set(currentProfileIdProvider, std::optional<Int>(5));
  std::vector<Profile> stored;
  auto* page = new ScriptsPage(t.c,
                               {&t.paths, &t.ids,
                                [&](const Profile& s) {
                                  stored.push_back(s);
                                  putProfile(t.c, s);
                                }},
                               &t.window);
  page->resize(t.window.size());
  page->show();
  page->addScript();
  auto* name = t.overlay()->findChild<QLineEdit*>();
  QTest::keyClicks(name, "add rule");
  QTest::keyClick(name, Qt::Key_Return);
  // The editor opens on the new script's file.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return t.overlay() && t.overlay()->findChild<ScriptEditor*>(); }, 5000));
  auto* editor = t.overlay()->findChild<ScriptEditor*>();
  EXPECT_EQ(editor->editor()->font().family(), "JetBrains Mono");
  editor->editor()->setPlainText(
      "// adds a rule\nconst main = (config) => {\n  config.rules = [\"DOMAIN,s.test,DIRECT\"];\n"
      "  return config;\n};\n");
  t.shot("script_editor_900");
  for (auto* b : t.overlay()->findChildren<QToolButton*>())
    if (b->accessibleName() == msg::text("save")) QTest::mouseClick(b, Qt::LeftButton);
  const auto scripts = t.c.read(scriptsProvider).value.value();
  ASSERT_EQ(scripts.size(), 1u);
  std::ifstream in(t.paths.scriptFilePath(scripts[0].id).get());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("DOMAIN,s.test,DIRECT"), std::string::npos);

  page->applyToCurrentProfile(scripts[0].id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().overwriteType, OverwriteType::script);
  EXPECT_EQ(stored.back().scriptId, std::optional<Int>(scripts[0].id));
  page->applyToCurrentProfile(std::nullopt);
  EXPECT_EQ(stored.back().overwriteType, OverwriteType::standard);
}

TEST(ScriptHighlighter, MarksTheKindsOfText) {
  const QString line = QStringLiteral("const n = 42; let s = \"if\"; // return");
  EXPECT_EQ(ScriptHighlighter::kindAt(line, 0), "keyword");
  EXPECT_EQ(ScriptHighlighter::kindAt(line, 10), "number");
  EXPECT_EQ(ScriptHighlighter::kindAt(line, 23), "string") << "a keyword inside a string";
  EXPECT_EQ(ScriptHighlighter::kindAt(line, 31), "comment");
  EXPECT_EQ(ScriptHighlighter::kindAt(line, 6), "");
}

TEST(ResourcesPage, GeoUrlDialogResetsAndSubmits) {
  Db t;
  std::vector<UpdateGeoDataParams> updates;
  auto* page = new ResourcesPage(
      t.c,
      [&](UpdateGeoDataParams p) {
        updates.push_back(p);
        return async::Future<std::string>::ready("");
      },
      &t.window);
  page->resize(t.window.size());
  page->show();
  const std::string original = t.c.read(patchKorvexConfigProvider).geoXUrl.geosite;
  EXPECT_EQ(page->geoItems()[1]->subtitle().toStdString(), original);
  page->editUrl(1);
  auto* field = t.overlay()->findChild<QPlainTextEdit*>();
  ASSERT_NE(field, nullptr);
  auto button = [&](const char* key) -> QPushButton* {
    for (auto* b : t.overlay()->findChildren<QPushButton*>())
      if (b->text() == msg::text(key) && b->isVisibleTo(t.overlay())) return b;
    return nullptr;
  };
  EXPECT_EQ(button("reset"), nullptr) << "the text is the default";
  field->setPlainText("https://mirror.test/geosite.dat");
  ASSERT_NE(button("reset"), nullptr);
  t.shot("geo_url_dialog");
  QTest::mouseClick(button("submit"), Qt::LeftButton);
  EXPECT_EQ(t.c.read(patchKorvexConfigProvider).geoXUrl.geosite, "https://mirror.test/geosite.dat");
  // An empty text is not submitted; a dismissal changes nothing.
  page->editUrl(1);
  t.overlay()->findChild<QPlainTextEdit*>()->setPlainText("  ");
  QTest::mouseClick(button("submit"), Qt::LeftButton);
  ASSERT_NE(t.overlay(), nullptr);
  t.overlay()->requestBack();
  EXPECT_EQ(t.c.read(patchKorvexConfigProvider).geoXUrl.geosite, "https://mirror.test/geosite.dat");
  // Reset answers the default.
  page->editUrl(1);
  QTest::mouseClick(button("reset"), Qt::LeftButton);
  EXPECT_EQ(t.c.read(patchKorvexConfigProvider).geoXUrl.geosite, original);
  page->updateFile(2);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].geoType, "MMDB");
}

}  // namespace
}  // namespace tessik::app::profiles
