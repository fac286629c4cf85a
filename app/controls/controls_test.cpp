#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "controls/adaptive.h"
#include "controls/dialogs.h"
#include "controls/list_editor.h"
#include "controls/message_layer.h"
#include "controls/setting_item.h"
#include "controls/small_controls.h"
#include "home/card_metrics.h"
#include "model/providers.h"
#include "shell/navigation.h"
#include "ui/app_messages.h"
#include "ui/color_scheme.h"
#include "ui/home_shell.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::controls {
namespace {

namespace msg = ui::messages;

struct Window {
  QWidget w;
  explicit Window(int width = 900, int height = 600) {
    w.resize(width, height);
    w.show();
  }
  ModalOverlay* overlay() { return ModalOverlay::topmost(&w); }
  QPushButton* button(const QString& key) {
    auto* o = overlay();
    if (!o) return nullptr;
    for (auto* b : o->findChildren<QPushButton*>())
      if (b->text() == msg::text(key.toStdString()) && b->isVisibleTo(o)) return b;
    return nullptr;
  }
  // Screenshots after the fade-in (what a user sees a moment after the tap).
  void shot(const char* name) {
    if (auto* o = overlay()) {
      EXPECT_TRUE(QTest::qWaitFor([o] { return o->graphicsEffect() == nullptr; }, 2000));
    }
    ui::testing::screenshot(w, name);
  }
  void tapBarrier() {
    ASSERT_NE(overlay(), nullptr);
    QTest::mouseClick(overlay(), Qt::LeftButton, {}, QPoint(2, 2));
  }
};

// The answer of a dialog the test has already closed (the futures complete in the click).
template <class T>
struct Answer {
  async::Future<std::optional<T>> f;
  bool ready() const { return f.ready(); }
  std::optional<T> value() const { return f.get(); }
};

TEST(InputDialog, SubmitResetAndDismissal) {
  Window win;
  InputDialogOptions o;
  o.title = "Port";
  o.value = "7890";
  o.resetValue = "7890";
  o.validator = [](const QString& t) {
    bool ok = false;
    const int n = t.toInt(&ok);
    return ok && n > 0 && n < 65536 ? QString() : QStringLiteral("not a port");
  };

  // A valid text is answered as typed.
  Answer<QString> a{showInputDialog(&win.w, o)};
  auto* dialog = win.overlay()->findChild<InputDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(win.button("reset")) << "the text equals the reset value";
  dialog->field()->selectAll();
  QTest::keyClicks(dialog->field(), "8080");
  ASSERT_TRUE(win.button("reset"));
  QTest::mouseClick(win.button("submit"), Qt::LeftButton);
  ASSERT_TRUE(a.ready());
  EXPECT_EQ(a.value(), QString("8080"));
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(win.overlay(), nullptr);

  // An invalid text is refused with the reason; the dialog stays.
  Answer<QString> b{showInputDialog(&win.w, o)};
  dialog = win.overlay()->findChild<InputDialog*>();
  dialog->field()->selectAll();
  QTest::keyClicks(dialog->field(), "99999");
  QTest::mouseClick(win.button("submit"), Qt::LeftButton);
  EXPECT_FALSE(b.ready());
  EXPECT_EQ(dialog->errorText(), "not a port");
  QCoreApplication::processEvents();
  EXPECT_GE(dialog->field()->height(), dialog->field()->sizeHint().height())
      << "the complaint does not squash the field";
  win.shot("input_dialog_invalid");
  // "Reset" answers the reset value without validation.
  QTest::mouseClick(win.button("reset"), Qt::LeftButton);
  ASSERT_TRUE(b.ready());
  EXPECT_EQ(b.value(), QString("7890"));

  // A tap on the barrier and Escape both answer none.
  Answer<QString> c{showInputDialog(&win.w, o)};
  win.tapBarrier();
  ASSERT_TRUE(c.ready());
  EXPECT_EQ(c.value(), std::nullopt);
  Answer<QString> d{showInputDialog(&win.w, o)};
  QTest::keyClick(win.overlay(), Qt::Key_Escape);
  ASSERT_TRUE(d.ready());
  EXPECT_EQ(d.value(), std::nullopt);
}

TEST(InputDialog, ClosingTheWindowAnswersNone) {
  auto win = std::make_unique<Window>();
  Answer<QString> a{showInputDialog(&win->w, {"Title", "x", {}, {}, {}, {}})};
  win.reset();
  ASSERT_TRUE(a.ready());
  EXPECT_EQ(a.value(), std::nullopt);
}

TEST(SettingItem, DelegatesWriteOnlyWhatWasAnswered) {
  Window win;
  std::vector<QString> written;
  SettingItem input(
      {}, "Port", {},
      InputDelegate{
          "Port", "7890", {}, [&](const QString& v) { written.push_back(v); }, {}, std::nullopt},
      &win.w);
  EXPECT_EQ(input.trailingText(), "7890");
  input.activate();
  win.tapBarrier();
  EXPECT_TRUE(written.empty()) << "a dismissed input dialog changes nothing";
  input.activate();
  auto* dialog = win.overlay()->findChild<InputDialog*>();
  dialog->field()->selectAll();
  QTest::keyClicks(dialog->field(), "1080");
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  EXPECT_EQ(written, std::vector<QString>{"1080"});

  std::vector<std::string> modes;
  SettingItem options({}, "Mode", {},
                      optionsDelegate<std::string>(
                          "Mode", {"rule", "global", "direct"},
                          [](const std::string& s) { return QString::fromStdString(s); }, "global",
                          [&](const std::string& m) { modes.push_back(m); }),
                      &win.w);
  EXPECT_EQ(options.trailingText(), "global");
  options.activate();
  auto radios = win.overlay()->findChildren<QRadioButton*>();
  ASSERT_EQ(radios.size(), 3);
  EXPECT_TRUE(radios[1]->isChecked()) << "the current option is marked";
  win.shot("options_dialog");
  QTest::keyClick(win.overlay(), Qt::Key_Escape);
  EXPECT_TRUE(modes.empty()) << "a dismissed options dialog changes nothing";
  options.activate();
  // On the mark: a radio button takes taps on its mark and its text.
  auto* direct = win.overlay()->findChildren<QRadioButton*>()[2];
  QTest::mouseClick(direct, Qt::LeftButton, {}, QPoint(8, direct->height() / 2));
  EXPECT_EQ(modes, std::vector<std::string>{"direct"});

  // A switch asks for the negated value and shows what its delegate holds.
  std::vector<bool> toggled;
  SettingItem sw({}, "Allow LAN", {}, SwitchDelegate{false, [&](bool v) { toggled.push_back(v); }},
                 &win.w);
  QTest::mouseClick(sw.switchButton(), Qt::LeftButton);
  EXPECT_EQ(toggled, std::vector<bool>{true});
  EXPECT_FALSE(sw.switchButton()->isChecked()) << "until the delegate is rebuilt";
  sw.setDelegate(SwitchDelegate{true, {}});
  EXPECT_TRUE(sw.switchButton()->isChecked());

  // A change that rebuilds the tile's delegate from inside its own call (as a watched setting
  // does) leaves the running function whole: it still reads its captures afterwards.
  auto seen = std::make_shared<std::vector<bool>>();
  SettingItem rebuilt({}, "IPv6", {}, {}, &win.w);
  std::function<void(bool)> onChanged = [&rebuilt, &onChanged, seen](bool v) {
    rebuilt.setDelegate(SwitchDelegate{v, onChanged});
    seen->push_back(v);
  };
  rebuilt.setDelegate(SwitchDelegate{false, onChanged});
  rebuilt.activate();
  rebuilt.activate();
  EXPECT_EQ(*seen, (std::vector<bool>{true, false}));
}

TEST(MessageDialog, AnswersTrueOnlyWhenConfirmed) {
  Window win;
  auto confirmed = showMessageDialog(&win.w, "Delete it?");
  QTest::mouseClick(win.button("confirm"), Qt::LeftButton);
  EXPECT_TRUE(confirmed.ready() && confirmed.get());
  auto cancelled = showMessageDialog(&win.w, "Delete it?");
  QTest::mouseClick(win.button("cancel"), Qt::LeftButton);
  EXPECT_TRUE(cancelled.ready() && !cancelled.get());
  auto dismissed = showMessageDialog(&win.w, "Delete it?");
  win.tapBarrier();
  EXPECT_TRUE(dismissed.ready() && !dismissed.get());
}

TEST(OpenAdaptive, SideSheetWhenWideFullPageWhenNarrow) {
  for (const int width : {900, 500}) {
    Window win(width);
    std::optional<SheetType> built;
    Answer<int> a{openAdaptive<int>(&win.w, {400, false, std::nullopt},
                                    [&](QWidget* parent, SheetType t, const ModalAnswer<int>& ans) {
                                      built = t;
                                      auto* frame =
                                          new SheetFrame(t, "Sheet", new QWidget, {}, parent);
                                      frame->setOnBack([ans] { ans.close(7); });
                                      return frame;
                                    })};
    auto* o = win.overlay();
    ASSERT_NE(o, nullptr);
    const QRect g = o->content()->geometry();
    if (width == 900) {
      EXPECT_EQ(built, SheetType::sideSheet);
      EXPECT_EQ(g.width(), 400);
      EXPECT_EQ(g.right(), win.w.width() - 1) << "anchored to the right edge";
      win.shot("side_sheet_900");
    } else {
      EXPECT_EQ(built, SheetType::page);
      EXPECT_EQ(g, win.w.rect());
    }
    QTest::mouseClick(static_cast<SheetFrame*>(o->content())->backButton(), Qt::LeftButton);
    ASSERT_TRUE(a.ready());
    EXPECT_EQ(a.value(), 7);
  }
  // Forced: a full page in a wide window too.
  Window win(900);
  openAdaptive<int>(&win.w, {360, true, std::nullopt},
                    [](QWidget* parent, SheetType t, const ModalAnswer<int>&) {
                      EXPECT_EQ(t, SheetType::page);
                      return new QWidget(parent);
                    });
  EXPECT_EQ(win.overlay()->content()->geometry(), win.w.rect());
}

// A page of the wide home shell is a navigator of its own: a full page it opens covers it
// alone, the rail stays, and the back key closes that page before asking to close the app. On
// the narrow layout a full page covers the window.
TEST(OpenAdaptive, AFullPageStaysInThePageThatOpenedItWhenWide) {
  for (const int width : {900, 500}) {
    SCOPED_TRACE(width);
    state::Container c{{shell::currentNavigationItemsOverride()}};
    c.set(providers::viewSizeProvider, Size{double(width), 600});
    int closeRequests = 0;
    QWidget window;
    window.resize(width, 600);
    QWidget* shown = nullptr;
    auto* home = new ui::HomeShell(c,
                                   {[&](PageLabel, QWidget* parent) -> QWidget* {
                                      shown = new QWidget(parent);
                                      return shown;
                                    },
                                    {},
                                    [&] { ++closeRequests; },
                                    {}},
                                   &window);
    home->resize(window.size());
    window.show();
    QApplication::processEvents();
    ASSERT_NE(shown, nullptr);
    auto* opener = new QPushButton("open", shown);
    Answer<int> a{openAdaptive<int>(opener, {400, true, std::nullopt},
                                    [](QWidget* parent, SheetType t, const ModalAnswer<int>&) {
                                      return new SheetFrame(t, "Sub-page", new QWidget, {}, parent);
                                    })};
    ModalOverlay* o = ModalOverlay::topmost(&window);
    ASSERT_NE(o, nullptr);
    QApplication::processEvents();
    if (width == 900) {
      EXPECT_EQ(o->parentWidget(), shown);
      EXPECT_TRUE(home->railShown());
      const QRect covered(o->mapTo(&window, QPoint(0, 0)), o->size());
      EXPECT_EQ(covered, QRect(shown->mapTo(&window, QPoint(0, 0)), shown->size()));
      EXPECT_GT(covered.left(), 0) << "beside the rail";
    } else {
      EXPECT_EQ(o->parentWidget(), &window);
      EXPECT_EQ(o->geometry(), window.rect());
    }
    home->backRequest();
    ASSERT_TRUE(a.ready());
    EXPECT_EQ(a.value(), std::nullopt);
    EXPECT_EQ(closeRequests, 0);
    home->backRequest();
    EXPECT_EQ(closeRequests, 1);
  }
}

TEST(MessageLayer, AFailureStandsInTheSchemesErrorColour) {
  QWidget host;
  host.resize(600, 400);
  host.show();
  auto timers = std::make_shared<FakeTimers>();
  MessageLayer layer(timers, {{}, {}, [] { return 0; }}, &host);
  const QColor plain = layer.toastWidget()->palette().color(QPalette::Window);
  layer.showMessage("failed", std::nullopt, 4000, true);
  layer.showMessage("fine", std::nullopt, 4000);
  const ui::ColorScheme scheme = ui::generateColorScheme(
      host.palette().color(QPalette::Highlight).rgba(), SchemeVariant::tonalSpot,
      host.palette().color(QPalette::Window).lightness() < 128);
  ASSERT_TRUE(layer.shown() && layer.shown()->error);
  EXPECT_EQ(layer.toastWidget()->palette().color(QPalette::Window), QColor::fromRgba(scheme.error));
  ui::testing::screenshot(host, "message_layer_error");
  // Rounded corners: the host shows through at the corner, the box is the error colour inside.
  const QRect box = layer.toastWidget()->geometry();
  const QImage drawn = host.grab().toImage();
  EXPECT_EQ(drawn.pixelColor(box.topLeft() + QPoint(1, 1)), host.palette().color(QPalette::Window));
  EXPECT_EQ(drawn.pixelColor(box.center()), QColor::fromRgba(scheme.error));
  EXPECT_EQ(drawn.pixelColor(box.topLeft() + QPoint(10, 0)), QColor::fromRgba(scheme.error));
  // Its own length, then the next one in the plain colours.
  timers->advance(3999);
  EXPECT_EQ(layer.shown()->text, "failed");
  timers->advance(1);
  ASSERT_EQ(layer.shown()->text, "fine");
  EXPECT_EQ(layer.toastWidget()->palette().color(QPalette::Window), plain);
  // A plain one keeps its rectangle (inside its one-pixel frame).
  EXPECT_EQ(
      host.grab().toImage().pixelColor(layer.toastWidget()->geometry().topLeft() + QPoint(2, 2)),
      plain);
}

TEST(MessageLayer, QueueTimersSwipeAndAction) {
  QWidget host;
  host.resize(600, 400);
  host.show();
  auto timers = std::make_shared<FakeTimers>();
  MessageLayer layer(timers, {{}, {}, [] { return 40; }}, &host);
  EXPECT_EQ(MessageLayer::of(&host), &layer);
  layer.showToast("");
  EXPECT_FALSE(layer.shown());
  const QString first = layer.showMessage("first");
  const QString second = layer.showMessage("second");
  layer.showMessage("third");
  ASSERT_TRUE(layer.shown());
  EXPECT_EQ(layer.shown()->text, "first");
  EXPECT_EQ(layer.queued(), 2u);
  // At the right edge with 12 of space, below the top offset.
  const QRect g = layer.toastWidget()->geometry();
  EXPECT_EQ(g.right(), host.width() - 1 - MessageLayer::kSideSpace);
  EXPECT_EQ(g.top(), 48);
  ui::testing::screenshot(host, "message_layer");

  layer.removeMessage(second);  // waiting, not shown: nothing happens
  EXPECT_EQ(layer.shown()->text, "first");
  EXPECT_EQ(layer.queued(), 2u);
  timers->advance(MessageLayer::kMessageMs - 1);
  EXPECT_EQ(layer.shown()->text, "first");
  timers->advance(1);
  EXPECT_EQ(layer.shown()->text, "second");

  // A swipe ends the shown message at once; the next follows.
  const QPoint at = layer.toastWidget()->rect().center();
  QTest::mousePress(layer.toastWidget(), Qt::LeftButton, {}, at);
  QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(80, 0)),
                   layer.toastWidget()->mapToGlobal(QPointF(at + QPoint(80, 0))), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(layer.toastWidget(), &move);
  EXPECT_EQ(layer.shown()->text, "third");
  timers->advance(MessageLayer::kMessageMs);
  EXPECT_FALSE(layer.shown());
  EXPECT_EQ(timers->pending(), 0u);
  EXPECT_FALSE(layer.toastWidget()->isVisible());

  // The action button runs the action and ends the message.
  int runs = 0;
  layer.showMessage("undo?", MessageAction{"Undo", [&] { ++runs; }});
  auto* button = layer.toastWidget()->findChild<QPushButton*>();
  ASSERT_TRUE(button && button->isVisible());
  EXPECT_EQ(button->text(), "Undo");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(layer.shown());

  // A swipe of a message still waiting takes it out of the queue.
  layer.showMessage("a");
  CommonMessage waiting{"w", "waiting", 3000, std::nullopt};
  layer.message(waiting);
  layer.dismissMessage("w");
  EXPECT_EQ(layer.queued(), 0u);
  timers->advance(MessageLayer::kMessageMs);
  EXPECT_FALSE(layer.shown());

  // A message of its own length stays for it, not for the usual 3 s.
  layer.showMessage("four seconds", std::nullopt, 4000);
  timers->advance(MessageLayer::kMessageMs);
  ASSERT_TRUE(layer.shown());
  EXPECT_EQ(layer.shown()->text, "four seconds");
  timers->advance(1000);
  EXPECT_FALSE(layer.shown());
  (void)first;
}

TEST(ListEditorPage, EditsAnswersAndBackClearsSelection) {
  Window win;
  Answer<std::vector<std::string>> a{
      openListEditorPage(&win.w, "Bypass", {"localhost", "*.lan"}, {})};
  auto* editor = win.overlay()->findChild<ItemsEditorPage*>();
  ASSERT_NE(editor, nullptr);
  // A duplicate is refused; a new value is appended.
  editor->addItem();
  auto* field = ModalOverlay::topmost(&win.w)->findChild<InputDialog*>();
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field->field(), "*.lan");
  field->submit();
  EXPECT_EQ(field->errorText(), textWith("existsTip", msg::text("value")));
  field->field()->clear();
  QTest::keyClicks(field->field(), "10.0.0.0/8");
  field->submit();
  EXPECT_EQ(editor->list()->count(), 3);
  EXPECT_TRUE(editor->changed());
  win.shot("list_editor_900");

  // Going back with a selection clears it only.
  editor->list()->item(0)->setSelected(true);
  ModalOverlay::topmost(&win.w)->requestBack();
  EXPECT_FALSE(a.ready());
  EXPECT_FALSE(editor->hasSelection());
  editor->list()->item(0)->setSelected(true);
  editor->deleteSelected();
  ModalOverlay::topmost(&win.w)->requestBack();
  ASSERT_TRUE(a.ready());
  EXPECT_EQ(a.value(), (std::vector<std::string>{"*.lan", "10.0.0.0/8"}));
}

TEST(ListEditorPage, ResetAsksThenRestores) {
  Window win;
  OrderedMap<std::string, std::string> hosts;
  hosts.insertOrAssign("a.test", "1.1.1.1");
  Answer<OrderedMap<std::string, std::string>> a{openMapEditorPage(&win.w, "Hosts", hosts)};
  auto* editor = win.overlay()->findChild<ItemsEditorPage*>();
  editor->list()->selectAll();
  editor->deleteSelected();
  EXPECT_EQ(editor->list()->count(), 0);
  EXPECT_TRUE(editor->findChild<QLabel*>()->isVisible()) << "No data";
  editor->reset();
  win.tapBarrier();  // the confirmation dismissed: nothing restored
  EXPECT_EQ(editor->list()->count(), 0);
  editor->reset();
  QTest::mouseClick(win.button("confirm"), Qt::LeftButton);
  EXPECT_EQ(editor->list()->count(), 1);
  EXPECT_FALSE(editor->changed());
  ModalOverlay::topmost(&win.w)->requestBack();
  ASSERT_TRUE(a.ready());
  ASSERT_NE(a.value()->find("a.test"), nullptr);
  EXPECT_EQ(*a.value()->find("a.test"), "1.1.1.1");
}

TEST(TextScale, DampedAndClamped) {
  struct Case {
    double scale, applied, clamped, card2;
  };
  for (const Case& c :
       {Case{1.0, 80, 14, 174}, Case{2.0, 120, 14, 254}, Case{0.5, 60, 10.5, 130.5}}) {
    EXPECT_DOUBLE_EQ(applyTextScale(80, c.scale), c.applied) << c.scale;
    EXPECT_DOUBLE_EQ(clampedTextScale(14, c.scale), c.clamped) << c.scale;
    EXPECT_DOUBLE_EQ(home::dashboardCardHeight(2, c.scale), c.card2) << c.scale;
  }
  EXPECT_EQ(home::dashboardCardHeight(0, 1.0), 0.0) << "never below 0";
}

}  // namespace
}  // namespace tessik::app::controls
