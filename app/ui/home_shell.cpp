#include "ui/home_shell.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "l10n/message_loader.h"
#include "model/providers.h"
#include "shell/navigation.h"
#include "ui/app_messages.h"
#include "ui/line_check_overlay.h"
#include "ui/page_navigator.h"
#include "ui/theme.h"

namespace tessik::app::ui {

using namespace providers;

namespace {

QToolButton* destination(const NavigationItem& item, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setCheckable(true);
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setIcon(theme::glyphIcon(shell::itemIcon(item)));
  button->setIconSize(QSize(24, 24));
  // The key stays with the button, so that a change of language re-texts it.
  button->setProperty("titleKey", QString::fromStdString(shell::itemTitleKey(item)));
  button->setText(messages::text(shell::itemTitleKey(item)));
  button->setMinimumWidth(72);
  return button;
}

}  // namespace

HomeShell::HomeShell(state::Container& c, Options options, QWidget* parent)
    : QWidget(parent), c_(c), options_(std::move(options)) {
  setObjectName("homeShell");
  setFocusPolicy(Qt::StrongFocus);

  rail_ = new QWidget(this);
  rail_->setObjectName("sideRail");
  auto* railLayout = new QVBoxLayout(rail_);
  railLayout->setContentsMargins(8, 8, 8, 8);
  auto* badge = new QLabel(rail_);
  badge->setObjectName("appIconBadge");
  badge->setPixmap(theme::appIcon().pixmap(40, 40));
  badge->setAlignment(Qt::AlignCenter);
  railLayout->addWidget(badge);
  railButtons_ = new QWidget(rail_);
  new QVBoxLayout(railButtons_);
  railLayout->addWidget(railButtons_);
  railLayout->addStretch(1);
  settings_ = new QToolButton(rail_);
  settings_->setObjectName("settingsButton");
  settings_->setAutoRaise(true);
  settings_->setIcon(theme::glyphIcon(0xE57F));
  settings_->setIconSize(QSize(24, 24));
  settings_->setToolTip(l10n::currentMessages().settings());
  settings_->setAccessibleName(l10n::currentMessages().settings());
  connect(settings_, &QToolButton::clicked, this, [this] {
    if (options_.openSettings) options_.openSettings();
  });
  railLayout->addWidget(settings_, 0, Qt::AlignHCenter);

  stack_ = new QStackedWidget(this);
  stack_->setObjectName("pageContainer");
  bottomBar_ = new QWidget(this);
  bottomBar_->setObjectName("bottomBar");
  bottomBar_->setFixedHeight(65);
  new QHBoxLayout(bottomBar_);

  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(stack_, 1);
  column->addWidget(bottomBar_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(rail_);
  row->addLayout(column, 1);

  // The line check's overlay lies over the pages from the first frame until the first check
  // decides; a tap beside its card hides it even while the check runs.
  overlay_ = new LineCheckOverlay([this] { setCheckingOverlay(false); }, stack_);
  accountRefreshSub_ =
      c_.listen<bool>(accountRefreshProvider, [this](const std::optional<bool>&, const bool&) {
        alreadyChecked_ = false;
        runCheck(false);
      });
  QTimer::singleShot(0, this, [this] {
    if (!forcedCheckDone_) runCheck(true);
  });

  navSub_ = c_.listen<NavigationState>(
      navigationStateProvider,
      [this](const std::optional<NavigationState>&, const NavigationState& nav) { rebuild(nav); },
      true);
}

HomeShell::~HomeShell() {
  *alive_ = false;
}

void HomeShell::runCheck(bool force) {
  if (!force && alreadyChecked_) return;
  if (force) forcedCheckDone_ = true;
  alreadyChecked_ = true;
  bool haveSubscription = false;
  for (const auto& p : c_.read(profilesProvider))
    if (!p.url.empty()) haveSubscription = true;
  setCheckingOverlay(!haveSubscription);
  auto done = [this, alive = alive_] {
    if (*alive) setCheckingOverlay(false);
  };
  if (options_.checkSubscription) {
    options_.checkSubscription(force, done);
  } else {
    done();
  }
}

void HomeShell::setCheckingOverlay(bool shown) {
  overlay_->setVisible(shown);
  if (shown) overlay_->raise();
}

bool HomeShell::checkingOverlayShown() const {
  return !overlay_->isHidden();
}

void HomeShell::rebuild(const NavigationState& nav) {
  const bool wide =
      shell::layoutModeOfWidth(c_.read(viewWidthProvider)) == NavigationItemMode::desktop;
  std::vector<PageLabel> labels;
  for (const auto& item : nav.navigationItems) labels.push_back(item.label);
  const bool itemsChanged = labels != shownLabels_ || wide != wide_;
  if (itemsChanged) {
    shownLabels_ = labels;
    wide_ = wide;
    // The destinations are rebuilt as a whole: the set or the layout changed.
    for (QWidget* host : {railButtons_, bottomBar_}) {
      // Hidden now, deleted later: the click that led here may come from one of them.
      for (QWidget* child : host->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        host->layout()->removeWidget(child);
        child->hide();
        child->deleteLater();
      }
    }
    // The groups too: a button of theirs may be the one whose click is being delivered.
    for (QButtonGroup* group : {railGroup_, barGroup_})
      if (group) group->deleteLater();
    railGroup_ = new QButtonGroup(this);
    barGroup_ = new QButtonGroup(this);
    for (std::size_t i = 0; i < nav.navigationItems.size(); ++i) {
      const PageLabel label = nav.navigationItems[i].label;
      auto* onRail = destination(nav.navigationItems[i], railButtons_);
      railButtons_->layout()->addWidget(onRail);
      railGroup_->addButton(onRail, static_cast<int>(i));
      auto* onBar = destination(nav.navigationItems[i], bottomBar_);
      onBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
      bottomBar_->layout()->addWidget(onBar);
      barGroup_->addButton(onBar, static_cast<int>(i));
      for (QToolButton* b : {onRail, onBar}) {
        connect(b, &QToolButton::clicked, this,
                [this, label] { c_.set(currentPageLabelProvider, label); });
      }
    }
    rail_->setVisible(wide);
    bottomBar_->setVisible(!wide);
    for (auto& [shown, page] : pages_) setPageNavigator(page, wide);
  }
  for (QButtonGroup* group : {railGroup_, barGroup_}) {
    if (auto* b = group->button(static_cast<int>(nav.currentIndex))) b->setChecked(true);
  }
  // A new label, or the same label at a new place after the items changed: jump to it.
  openPage(nav.pageLabel);
}

void HomeShell::openPage(PageLabel label) {
  if (std::find(shownLabels_.begin(), shownLabels_.end(), label) == shownLabels_.end()) return;
  if (QWidget* page = pageFor(label); page && stack_->currentWidget() != page)
    stack_->setCurrentWidget(page);
}

QWidget* HomeShell::pageFor(PageLabel label) {
  auto it = pages_.find(label);
  if (it != pages_.end()) return it->second;
  if (!options_.makePage) return nullptr;
  QWidget* page = options_.makePage(label, stack_);
  if (!page) return nullptr;
  page->setProperty("pageLabel", static_cast<int>(label));
  setPageNavigator(page, wide_);
  stack_->addWidget(page);
  pages_.emplace(label, page);
  return page;
}

QWidget* HomeShell::currentPage() const {
  return stack_->count() ? stack_->currentWidget() : nullptr;
}

std::optional<PageLabel> HomeShell::currentPageLabel() const {
  for (const auto& [label, page] : pages_)
    if (page == currentPage()) return label;
  return std::nullopt;
}

bool HomeShell::railShown() const {
  return !rail_->isHidden();
}
bool HomeShell::bottomBarShown() const {
  return !bottomBar_->isHidden();
}

QStringList HomeShell::destinations() const {
  QStringList out;
  for (QAbstractButton* b : (wide_ ? railGroup_ : barGroup_)->buttons()) out << b->text();
  return out;
}

void HomeShell::backRequest() {
  // A page that opened a sub-page shows it in its own stack; the back key closes that first.
  if (auto* inner = currentPage() ? currentPage()->findChild<QStackedWidget*>(
                                        QString(), Qt::FindDirectChildrenOnly)
                                  : nullptr;
      inner && inner->count() > 1) {
    QWidget* top = inner->widget(inner->count() - 1);
    inner->removeWidget(top);
    top->deleteLater();
    return;
  }
  // What lies over the shell goes back first (the window's own, then the current page's
  // navigator), each by what Escape does there.
  for (QWidget* host : {window(), currentPage()}) {
    if (!host) continue;
    QWidget* last = nullptr;
    for (auto* o : host->findChildren<QWidget*>(QString::fromLatin1(kModalOverlayName),
                                                Qt::FindDirectChildrenOnly))
      if (o->isVisible()) last = o;
    if (last) {
      QKeyEvent back(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(last, &back);
      return;
    }
  }
  if (options_.requestClose) options_.requestClose();
}

void HomeShell::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
    backRequest();
    return;
  }
  QWidget::keyPressEvent(event);
}

void HomeShell::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  settings_->setToolTip(l10n::currentMessages().settings());
  settings_->setAccessibleName(l10n::currentMessages().settings());
  for (QButtonGroup* group : {railGroup_, barGroup_}) {
    if (!group) continue;
    for (QAbstractButton* b : group->buttons()) {
      b->setText(messages::text(b->property("titleKey").toString().toStdString()));
    }
  }
  // The pages are made again in the new language, after the event: a page may be the one
  // whose control changed the language.
  QTimer::singleShot(0, this, [this] { remakePages(); });
}

void HomeShell::remakePages() {
  const std::optional<PageLabel> current = currentPageLabel();
  for (auto& [label, page] : pages_) {
    stack_->removeWidget(page);
    page->deleteLater();
  }
  pages_.clear();
  if (current) openPage(*current);
}

void HomeShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  trackContentWidth();
}

void HomeShell::trackContentWidth() {
  if (!wide_) return;  // the narrow layout keeps the last rail width
  const double content = stack_->width();
  if (content == lastContentWidth_) return;
  lastContentWidth_ = content;
  // After the layout pass: providers are not changed while widgets are being laid out.
  QTimer::singleShot(0, this, [this] {
    c_.set(sideWidthProvider, c_.read(viewWidthProvider) - lastContentWidth_);
  });
}

}  // namespace tessik::app::ui
