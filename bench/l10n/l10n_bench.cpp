// The message accessor against the toolkit's QTranslator in the same run, on the same zh_CN
// catalogue (the script turns it into a .qm with lrelease):
// - 1e6 getter calls, plain and parameterised, against 1e6 QTranslator::translate (with the
//   argument put in by QString::arg for the parameterised one);
// - the first build of one table against QTranslator::load of its .qm (one figure per process:
//   "--first-table" and "--qm-load");
// - a switch of language with the shell's pages and the tools page open: loadAppMessages and the
//   re-texting it announces, against installing a translator and re-texting a mirror of the same
//   widgets through translate.
// Prints figures; never fails on them.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "home/dashboard_page.h"
#include "home/logs_page.h"
#include "l10n/locale_text.h"
#include "l10n/message_loader.h"
#include "l10n/message_lookup.h"
#include "model/app_controller.h"
#include "model/providers.h"
#include "model/state.h"
#include "profiles/resources_page.h"
#include "ui/language_item.h"
#include "ui/pages.h"
#include "ui/root_view.h"

using namespace tessik::app;

namespace {

constexpr int kCalls = 1000000;
constexpr const char* kContext = "AppMessages";
// Keys of the shell, read in turn.
constexpr const char* kPlainKeys[] = {"dashboard", "logs", "settings", "tools"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

l10n::LocaleId locale(const char* name) {
  return *l10n::localeFromString(std::string(name));
}

// A widget tree that re-texts its labels and buttons through the translator, the same kinds
// and number of widgets as the shell's.
class MirrorTree : public QWidget {
 public:
  MirrorTree(const std::vector<bool>& buttons) {
    auto* layout = new QVBoxLayout(this);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const std::string key(l10n::messageKey(static_cast<int>(i * 7 % l10n::kMessageCount)));
      keys_.push_back(key);
      QWidget* w = buttons[i] ? static_cast<QWidget*>(new QPushButton(this))
                              : static_cast<QWidget*>(new QLabel(this));
      widgets_.push_back(w);
      layout->addWidget(w);
    }
    retext();
  }

 protected:
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) retext();
  }

 private:
  void retext() {
    for (std::size_t i = 0; i < widgets_.size(); ++i) {
      const QString text = QCoreApplication::translate(kContext, keys_[i].c_str());
      if (auto* b = qobject_cast<QPushButton*>(widgets_[i])) {
        b->setText(text);
      } else {
        static_cast<QLabel*>(widgets_[i])->setText(text);
      }
    }
  }
  std::vector<std::string> keys_;
  std::vector<QWidget*> widgets_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: l10n_bench ZH_CN_QM [--first-table | --qm-load]\n");
    return 2;
  }
  const QString qm = QString::fromLocal8Bit(argv[1]);
  // The first figures: each side has done the same work once before (another table, the same
  // file into another translator), so that neither pays for the first call of its code.
  if (argc > 2 && std::strcmp(argv[2], "--first-table") == 0) {
    l10n::catalogueForLocale("ja");
    QElapsedTimer t;
    t.start();
    const l10n::MessageCatalogue* c = l10n::catalogueForLocale("zh_CN");
    std::printf("%lld\n", static_cast<long long>(t.nsecsElapsed()));
    return c ? 0 : 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "--qm-load") == 0) {
    QTranslator before;
    (void)before.load(qm);
    QTranslator translator;
    QElapsedTimer t;
    t.start();
    const bool ok = translator.load(qm);
    std::printf("%lld\n", static_cast<long long>(t.nsecsElapsed()));
    return ok ? 0 : 1;
  }

  QTranslator zh;
  QTranslator en;  // an empty translator stands for English: every text is its source
  if (!zh.load(qm)) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  l10n::loadAppMessages(locale("zh_CN"));
  const l10n::AppMessages& m = l10n::currentMessages();
  qsizetype sink = 0;
  QElapsedTimer t;

  t.start();
  for (int i = 0; i < kCalls / 4; ++i) {
    sink += m.dashboard().size() + m.logs().size() + m.settings().size() + m.tools().size();
  }
  const double plain = static_cast<double>(t.nsecsElapsed()) / kCalls;
  t.start();
  for (int i = 0; i < kCalls; ++i) sink += m.daysAgo(i).size();
  const double param = static_cast<double>(t.nsecsElapsed()) / kCalls;
  t.start();
  for (int i = 0; i < kCalls / 4; ++i) {
    for (const char* key : kPlainKeys) sink += zh.translate(kContext, key).size();
  }
  const double peerPlain = static_cast<double>(t.nsecsElapsed()) / kCalls;
  t.start();
  for (int i = 0; i < kCalls; ++i) sink += zh.translate(kContext, "daysAgo").arg(i).size();
  const double peerParam = static_cast<double>(t.nsecsElapsed()) / kCalls;
  std::printf("getter, plain: %.1f ns/call; QTranslator::translate: %.1f ns/call; ratio %.2f\n",
              plain, peerPlain, plain / peerPlain);
  std::printf("getter, with an argument: %.1f ns/call; translate + arg: %.1f ns/call; ratio %.2f\n",
              param, peerParam, param / peerParam);

  // The shell's pages and the tools page, open on the display.
  state::Container c;
  AppController controller;
  controller.attach(c);
  home::CoreCalls core;
  home::ChangeProxyContext change;
  change.container = &c;
  change.controller = &controller;
  change.core = &core;
  QWidget shell;
  auto* layout = new QVBoxLayout(&shell);
  layout->addWidget(new home::DashboardPage(
      c, {change, &core, c.read(providers::timersProvider), {}, {}, {}}, &shell));
  layout->addWidget(new home::LogsPage(c, &shell));
  layout->addWidget(new profiles::ResourcesPage(c, {}, &shell));
  layout->addWidget(new ui::PlaceholderPage("plans", &shell));
  shell.show();
  QDialog tools(&shell);
  auto* toolsLayout = new QVBoxLayout(&tools);
  toolsLayout->addWidget(new QLabel(m.settings(), &tools));
  toolsLayout->addWidget(new ui::LanguageTile(c, &tools));
  tools.show();
  std::vector<bool> kinds;
  for (QWidget* w : shell.findChildren<QWidget*>() + tools.findChildren<QWidget*>()) {
    if (qobject_cast<QLabel*>(w)) kinds.push_back(false);
    if (qobject_cast<QAbstractButton*>(w)) kinds.push_back(true);
  }
  l10n::setLoadObserver(ui::announceLanguageChange);
  QApplication::processEvents();

  constexpr int kSwitches = 41;
  std::vector<double> ours;
  for (int i = 0; i < kSwitches; ++i) {
    t.start();
    l10n::loadAppMessages(locale(i % 2 ? "zh_CN" : "en"));
    QApplication::processEvents();
    ours.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  l10n::setLoadObserver({});
  shell.hide();
  tools.hide();

  MirrorTree mirror(kinds);
  mirror.show();
  QApplication::processEvents();
  std::vector<double> peer;
  QTranslator* current = nullptr;
  for (int i = 0; i < kSwitches; ++i) {
    t.start();
    if (current) QCoreApplication::removeTranslator(current);
    current = i % 2 ? &zh : &en;
    QCoreApplication::installTranslator(current);
    ui::announceLanguageChange();
    QApplication::processEvents();
    peer.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::printf("switch with %zu texts open: median %.2f ms; with QTranslator: %.2f ms; ratio %.2f\n",
              kinds.size(), median(ours), median(peer), median(ours) / median(peer));
  return sink == 42 ? 3 : 0;
}
