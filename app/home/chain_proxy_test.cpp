#include <gtest/gtest.h>

#include <QTest>

#include "home/chain_proxy_page.h"
#include "ui/app_messages.h"

namespace tessik::app::home {
namespace {

namespace msg = ui::messages;

LandingProxy entry(std::string id, std::string label, std::string user = {}) {
  LandingProxy p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.ip = "127.0.0.1";
  p.port = 1080;
  p.username = std::move(user);
  return p;
}

TEST(ChainProxyEditor, PortAndServerValidation) {
  const QString invalid = msg::text("landingProxyPortInvalid");
  for (const auto& [text, error] : std::vector<std::pair<QString, QString>>{
           {"", msg::text("landingProxyPortRequired")},
           {"   ", msg::text("landingProxyPortRequired")},
           {"0", invalid},
           {"65536", invalid},
           {"80a", invalid},
           {"-1", invalid},
           {"+80", invalid},
           {" 8080 ", ""},
           {"65535", ""},
           {"1", ""}}) {
    EXPECT_EQ(validateLandingProxyPort(text), error) << text.toStdString();
  }
  EXPECT_EQ(validateLandingProxyServer("  "), msg::text("landingProxyServerRequired"));
  EXPECT_EQ(validateLandingProxyServer("proxy.test"), "");
}

TEST(ChainProxyEditor, TitleAndSubtitle) {
  LandingProxy p = entry("1", "");
  EXPECT_EQ(landingProxyTitle(p), "127.0.0.1:1080");
  EXPECT_EQ(landingProxySubtitle(p), "SOCKS5 · 127.0.0.1:1080");
  p.password = "only a password";
  EXPECT_EQ(landingProxySubtitle(p), "SOCKS5 · 127.0.0.1:1080");
  p.username = "u";
  p.label = "Home";
  EXPECT_EQ(landingProxyTitle(p), "Home");
  EXPECT_EQ(landingProxySubtitle(p),
            "SOCKS5 · 127.0.0.1:1080 · " + msg::text("landingProxyAuth"));
}

// The form refuses a bad field and answers nothing; a valid one answers the trimmed values;
// an edited entry keeps its id.
TEST(ChainProxyEditor, SubmitAnswersOnlyValidEntries) {
  QWidget host;
  host.resize(600, 600);
  host.show();
  auto future = controls::openModal<LandingProxy>(
      &host, controls::ModalOverlay::Placement::sideSheet, 400, true,
      [](QWidget* parent, const controls::ModalAnswer<LandingProxy>& a) {
        auto* e = new ChainProxyEditor(entry("42", "old"), a, parent);
        e->setObjectName("editor");
        return e;
      });
  auto* editor = host.findChild<ChainProxyEditor*>("editor");
  ASSERT_NE(editor, nullptr);
  editor->port()->setText("0");
  editor->submit();
  EXPECT_FALSE(future.ready());
  EXPECT_EQ(editor->portError(), msg::text("landingProxyPortInvalid"));
  editor->port()->setText(" 1081 ");
  editor->server()->setText(" proxy.test ");
  editor->name()->setText(" Office ");
  editor->username()->setText(" u ");
  editor->protocol()->setCurrentIndex(1);
  editor->submit();
  ASSERT_TRUE(future.ready());
  const std::optional<LandingProxy> got = future.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "42");
  EXPECT_EQ(got->label, "Office");
  EXPECT_EQ(got->ip, "proxy.test");
  EXPECT_EQ(got->port, 1081);
  EXPECT_EQ(got->username, "u");
  EXPECT_EQ(got->protocol, "http");
}

struct Page {
  LandingProxySettings stored;
  std::vector<LandingProxySettings> saves;
  int restarts = 0;
  bool confirmAnswer = true;
  std::optional<LandingProxy> editAnswer;
  QWidget host;
  ChainProxyPage* page = nullptr;

  explicit Page(LandingProxySettings initial) : stored(std::move(initial)) {
    page = new ChainProxyPage(
        {[this] { return async::Future<LandingProxySettings>::ready(stored); },
         [this](LandingProxySettings s) {
           saves.push_back(s);
           return async::Future<void>::ready(async::Unit{});
         },
         [this] {
           ++restarts;
           return async::Future<void>::ready(async::Unit{});
         },
         [this](QWidget*, const QString&) { return async::Future<bool>::ready(confirmAnswer); },
         [this](QWidget*, std::optional<LandingProxy>) {
           return async::Future<std::optional<LandingProxy>>::ready(editAnswer);
         }},
        &host);
  }
};

TEST(ChainProxyPage, OneActiveEntryAndRestartsOnlyForTheActiveOne) {
  Page h({"a", {entry("a", "A"), entry("b", "B")}});
  ASSERT_FALSE(h.page->loading());
  ASSERT_NE(h.page->card("a"), nullptr);

  // Enabling B while A is active: B alone is active, one restart.
  h.page->toggle("b");
  EXPECT_EQ(h.page->settings().activeId, std::optional<std::string>("b"));
  ASSERT_EQ(h.saves.size(), 1u);
  EXPECT_EQ(h.saves.back().activeId, std::optional<std::string>("b"));
  EXPECT_EQ(h.restarts, 1);

  // Editing the active entry stores it without a restart.
  LandingProxy edited = entry("b", "B2");
  h.editAnswer = edited;
  h.page->edit("b");
  EXPECT_EQ(h.saves.back().items[1].label, "B2");
  EXPECT_EQ(h.restarts, 1);

  // Deleting the inactive one: no restart; a refused confirmation changes nothing.
  h.confirmAnswer = false;
  h.page->remove("a");
  EXPECT_EQ(h.saves.size(), 2u);
  h.confirmAnswer = true;
  h.page->remove("a");
  EXPECT_EQ(h.saves.back().items.size(), 1u);
  EXPECT_EQ(h.restarts, 1);

  // Deleting the active one stores no active id, then restarts.
  h.page->remove("b");
  EXPECT_FALSE(h.saves.back().activeId);
  EXPECT_TRUE(h.saves.back().items.empty());
  EXPECT_EQ(h.restarts, 2);

  // A new entry is stored but not made active; a dismissed editor adds nothing.
  h.editAnswer = entry("c", "C");
  h.page->add();
  EXPECT_EQ(h.saves.back().items.size(), 1u);
  EXPECT_FALSE(h.saves.back().activeId);
  const std::size_t saves = h.saves.size();
  h.editAnswer.reset();
  h.page->add();
  EXPECT_EQ(h.saves.size(), saves);

  // Disabling the active entry clears the id and restarts.
  h.page->toggle("c");
  h.page->toggle("c");
  EXPECT_FALSE(h.saves.back().activeId);
  EXPECT_EQ(h.restarts, 4);
}

}  // namespace
}  // namespace tessik::app::home
