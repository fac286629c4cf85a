#include "home/dashboard_page.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "controls/adaptive.h"
#include "controls/message_layer.h"
#include "home/card_metrics.h"
#include "home/proxies_page.h"
#include "model/providers.h"
#include "profiles/profiles_page.h"
#include "shell/formatting.h"
#include "ui/app_messages.h"
#include "ui/theme.h"

namespace tessik::app::home {

namespace msg = ui::messages;
using namespace providers;

namespace {

QFrame* card(QWidget* parent, const char* name) {
  auto* f = new QFrame(parent);
  f->setObjectName(QString::fromLatin1(name));
  f->setFrameShape(QFrame::StyledPanel);
  f->setAutoFillBackground(true);
  f->setBackgroundRole(QPalette::Base);
  return f;
}

QLabel* title(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

QString trafficText(const Traffic& t) {
  const auto up = shell::formatTraffic(t.up.asDouble());
  const auto down = shell::formatTraffic(t.down.asDouble());
  return QStringLiteral("↑ %1 %2   ↓ %3 %4")
      .arg(QString::fromStdString(up.value), QString::fromStdString(up.unit),
           QString::fromStdString(down.value), QString::fromStdString(down.unit));
}

// A card that runs `tap` when clicked.
class TapCard : public QFrame {
 public:
  TapCard(QWidget* parent, std::function<void()> tap) : QFrame(parent), tap_(std::move(tap)) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && tap_) tap_();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Space) && tap_) {
      tap_();
      return;
    }
    QFrame::keyPressEvent(e);
  }

 private:
  std::function<void()> tap_;
};

// A tap on a switch card's tile (not on its switch) opens the card's sheet instead of switching.
class SheetTap : public QObject {
 public:
  SheetTap(QWidget* card, std::function<bool()> open) : QObject(card), open_(std::move(open)) {
    card->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    auto* card = static_cast<QWidget*>(watched);
    if (e->type() == QEvent::MouseButtonRelease) {
      auto* m = static_cast<QMouseEvent*>(e);
      if (m->button() == Qt::LeftButton && card->rect().contains(m->position().toPoint()))
        return open_();
    } else if (e->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(e)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) return open_();
    }
    return false;
  }

 private:
  std::function<bool()> open_;
};

}  // namespace

const state::Provider<std::shared_ptr<const DashboardSheets>> dashboardSheetsProvider(
    "dashboardSheetsProvider", state::Lifetime::run,
    [](state::Ref&) { return std::make_shared<const DashboardSheets>(); },
    state::differsAlways<std::shared_ptr<const DashboardSheets>>);

OutboundModeCard::OutboundModeCard(state::Container& c, AppController& controller, QWidget* parent)
    : QFrame(parent), group_(new QButtonGroup(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  setAccessibleName(msg::text("outboundMode"));
  for (Mode m : {Mode::rule, Mode::global, Mode::direct}) {
    auto* b = new QPushButton(msg::text(enumName(m)), this);
    b->setCheckable(true);
    b->setMinimumHeight(36);
    b->setAccessibleName(msg::text(enumName(m)));
    group_->addButton(b, static_cast<int>(m));
    row->addWidget(b, 1);
  }
  group_->setExclusive(true);
  AppController* ctl = &controller;
  state::Container* container = &c;
  connect(group_, &QButtonGroup::idClicked, this, [ctl, container](int id) {
    const Mode m = static_cast<Mode>(id);
    if (container->read(patchKorvexConfigProvider).mode != m) ctl->changeMode(m);
  });
  sub_ = c.listen<KorvexConfig>(
      patchKorvexConfigProvider,
      [this](const auto&, const KorvexConfig& k) {
        if (auto* b = group_->button(static_cast<int>(k.mode))) b->setChecked(true);
      },
      true);
}

QAbstractButton* OutboundModeCard::button(Mode mode) const {
  return group_->button(static_cast<int>(mode));
}

StartButton::StartButton(state::Container& c, AppController& controller, CoreCalls* core,
                         std::shared_ptr<Timers> timers, QWidget* parent)
    : QPushButton(parent), c_(c), controller_(controller), core_(core), timers_(std::move(timers)) {
  setObjectName(QStringLiteral("startButton"));
  setMinimumHeight(44);
  QFont f = font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.15);
  setFont(f);
  connect(this, &QPushButton::clicked, this, [this] { tap(); });
  auto again = [this](const auto&, const auto&) { refresh(); };
  subs_.push_back(c_.listen<std::optional<Int>>(runTimeProvider, again));
  subs_.push_back(c_.listen<bool>(initProvider, again));
  refresh();
}

StartButton::~StartButton() {
  if (pending_) timers_->cancel(pending_);
}

void StartButton::refresh() {
  // Busy until the app has made its own start decision: a tap before it would race it.
  const bool ready = c_.read(initProvider);
  setEnabled(ready);
  setAccessibleDescription(ready ? QString() : msg::text("loading"));
  const auto run = c_.read(runTimeProvider);
  const bool started = wanted_.value_or(run.has_value());
  QString text = msg::text(started ? "stop" : "start");
  if (run) text += QStringLiteral("  ") + QString::fromStdString(shell::formatDuration(*run));
  setText(text);
  setAccessibleName(msg::text(started ? "stop" : "start"));
}

void StartButton::tap() {
  if (!c_.read(initProvider)) return;
  const bool start = !wanted_.value_or(c_.read(isStartProvider));
  if (start) {
    const PlanStatus plan = c_.read(planStatusProvider);
    if (!plan.valid) {
      controls::showMessage(
          this, plan.warning.empty() ? msg::text("noPlan") : QString::fromStdString(plan.warning));
      return;
    }
    if (!c_.read(networkSettingProvider).systemProxy) controller_.toggleSystemProxy();
  }
  wanted_ = start;
  refresh();
  if (pending_) timers_->cancel(pending_);
  pending_ = timers_->start(kDebounceMs, [this] {
    pending_ = 0;
    const bool want = *wanted_;
    wanted_.reset();
    if (core_ && core_->setStarted && want != c_.read(isStartProvider)) core_->setStarted(want);
    refresh();
  });
}

namespace {

// A ring with a gap that turns while shown: the node list's place until it is built.
class NodeListSpinner : public QWidget {
 public:
  explicit NodeListSpinner(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(28);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Highlight), 2.5);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const int side = 20;
    const QRectF ring((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    p.drawArc(ring, -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace

NodeListHost::NodeListHost(std::function<QWidget*(QWidget*)> build,
                           std::function<void()> afterFirstFrame, QWidget* parent)
    : QStackedWidget(parent),
      build_(std::move(build)),
      afterFirstFrame_(std::move(afterFirstFrame)) {
  auto* spinner = new NodeListSpinner(this);
  spinner->setAccessibleName(msg::text("loading"));
  addWidget(spinner);
  // The spinner's first paint is the host's first frame; the list is built on the next turn of
  // the event loop, after that frame has gone to the screen.
  struct FirstPaint : QObject {
    NodeListHost* host;
    explicit FirstPaint(NodeListHost* h) : QObject(h), host(h) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) host->becomeReady();
      return false;
    }
  };
  spinner->installEventFilter(new FirstPaint(this));
}

void NodeListHost::becomeReady() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    QWidget* list = build_(this);
    addWidget(list);
    setCurrentWidget(list);
    ready_ = true;
    if (afterFirstFrame_) afterFirstFrame_();
  });
}

NodeSelectionCard::NodeSelectionCard(state::Container& c, ChangeProxyContext change,
                                     QWidget* parent)
    : QFrame(parent), c_(c), change_(std::move(change)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  group_ = title({}, this);
  host_ = new NodeListHost([this](QWidget* p) { return buildList(p); }, [this] { refill(); }, this);
  layout->addWidget(group_);
  layout->addWidget(host_);
  auto again = [this](const auto&, const auto&) { refill(); };
  subs_.push_back(c_.listen<GroupsState>(currentGroupsStateProvider, again));
  subs_.push_back(c_.listen<OrderedMap<std::string, std::string>>(selectedMapProvider, again));
  subs_.push_back(c_.listen<DelayMap>(delayDataSourceProvider, again));
  subs_.push_back(c_.listen<KorvexConfig>(patchKorvexConfigProvider, again));
  refill();
}

QWidget* NodeSelectionCard::buildList(QWidget* parent) {
  auto* list = new QWidget(parent);
  auto* row = new QHBoxLayout(list);
  row->setContentsMargins(0, 0, 0, 0);
  nodes_ = new QComboBox(list);
  nodes_->setAccessibleName(msg::text("nodeSelection"));
  nodes_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  delay_ = new QLabel(list);
  row->addWidget(nodes_, 1);
  row->addWidget(delay_);
  connect(nodes_, &QComboBox::activated, this, [this](int i) {
    if (filling_ || i < 0 || !change_.controller) return;
    const Group* g = currentGroup();
    if (!g) return;
    // Copies: storing the choice refills the card, and with it the groups.
    const std::string group = g->name;
    const std::string node = nodes_->itemText(i).toStdString();
    changeProxyDebounced(change_, group, node);
  });
  return list;
}

const Group* NodeSelectionCard::currentGroup() {
  if (groups_.empty()) groups_ = c_.read(currentGroupsStateProvider).value;
  const auto profile = c_.read(currentProfileProvider);
  if (profile && profile->currentGroupName)
    for (const auto& g : groups_)
      if (g.name == *profile->currentGroupName) return &g;
  // Without a chosen group: GLOBAL only in the global mode, where it is the one that routes;
  // in the other modes the profile's first own group.
  const bool global = c_.read(patchKorvexConfigProvider).mode == Mode::global;
  for (const auto& g : groups_)
    if ((g.name == "GLOBAL") == global) return &g;
  return groups_.empty() ? nullptr : &groups_.front();
}

void NodeSelectionCard::refill() {
  groups_ = c_.read(currentGroupsStateProvider).value;
  const Group* current = currentGroup();
  group_->setText(current ? QString::fromStdString(current->name) : msg::text("noProxy"));
  // The members wait for the host: none are listed in the card's first frame.
  if (!host_->ready()) return;
  filling_ = true;
  nodes_->clear();
  if (!current) {
    nodes_->setEnabled(false);
    delay_->clear();
    filling_ = false;
    return;
  }
  nodes_->setEnabled(true);
  const auto chosen = c_.read(getProxyNameProvider(current->name));
  for (const auto& p : current->all) {
    nodes_->addItem(QString::fromStdString(p.name));
    if (chosen == p.name) nodes_->setCurrentIndex(nodes_->count() - 1);
  }
  const auto resolved =
      resolveSelectedProxy(current->name, c_.read(groupsProvider), c_.read(selectedMapProvider));
  const std::string url = c_.read(realTestUrlProvider(current->name));
  std::optional<Int> delay;
  // The map is read by value: held here, so the entry found in it outlives the look-up.
  const auto delays = c_.read(delayDataSourceProvider);
  if (const auto* inner = delays.find(url))
    if (const auto* d = inner->find(resolved.proxyName)) delay = *d;
  delay_->setText(delayText(delay));
  filling_ = false;
}

const state::Provider<std::shared_ptr<const DashboardAdditions>> dashboardAdditionsProvider(
    "dashboardAdditionsProvider", state::Lifetime::run,
    [](state::Ref&) { return std::make_shared<const DashboardAdditions>(); },
    state::differsAlways<std::shared_ptr<const DashboardAdditions>>);

DashboardPage::DashboardPage(state::Container& c, Actions actions, QWidget* parent)
    : QWidget(parent), c_(c), actions_(std::move(actions)) {
  QWidget* body = controls::scrollingBody(this);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(14);
  for (const auto& make : *c_.read(dashboardAdditionsProvider)) layout->addWidget(make(body));

  // The connection card.
  auto* connection = card(body, "connectionCard");
  auto* cl = new QVBoxLayout(connection);
  cl->setContentsMargins(16, 14, 16, 16);
  cl->setSpacing(10);
  auto* profileSlot = new TapCard(connection, [this] {
    if (actions_.openProfiles) actions_.openProfiles(this);
  });
  profileSlot->setAccessibleName(msg::text("profiles"));
  profileSlot->setBackgroundRole(QPalette::AlternateBase);
  auto* pl = new QVBoxLayout(profileSlot);
  profile_ = new QLabel(profileSlot);
  profile_->setObjectName(QStringLiteral("currentProfile"));
  QFont pf = profile_->font();
  pf.setBold(true);
  profile_->setFont(pf);
  usage_ = title({}, profileSlot);
  usage_->setWordWrap(true);
  pl->addWidget(profile_);
  pl->addWidget(usage_);
  cl->addWidget(profileSlot);
  cl->addWidget(new NodeSelectionCard(c_, actions_.change, connection));
  if (actions_.change.controller) {
    mode_ = new OutboundModeCard(c_, *actions_.change.controller, connection);
    cl->addWidget(mode_);
  }
  if (actions_.change.controller) {
    start_ = new StartButton(c_, *actions_.change.controller, actions_.core, actions_.timers,
                             connection);
    cl->addWidget(start_);
  }
  coreStatus_ = title({}, connection);
  coreStatus_->hide();
  cl->addWidget(coreStatus_);
  layout->addWidget(connection);

  // The card grid.
  grid_ = new QGridLayout;
  grid_->setSpacing(14);
  auto* trafficCard = new TapCard(body, [this] {
    if (actions_.openConnections) actions_.openConnections(this);
  });
  trafficCard->setAccessibleName(msg::text("trafficUsage"));
  auto* tl = new QVBoxLayout(trafficCard);
  tl->addWidget(title(msg::text("trafficUsage"), trafficCard));
  traffic_ = new QLabel(trafficCard);
  traffic_->setObjectName(QStringLiteral("traffic"));
  traffic_->setAccessibleDescription(msg::text("trafficUsage"));
  tl->addWidget(traffic_);
  AppController* ctl = actions_.change.controller;
  systemProxy_ = new controls::SettingItem({}, msg::text("systemProxy"), {}, {}, body);
  tun_ = new controls::SettingItem({}, msg::text("tun"), {}, {}, body);
  vpn_ =
      new controls::SettingItem({}, dashboardWidgetTitle(DashboardWidget::vpnButton), {}, {}, body);
  vpn_->setObjectName(QStringLiteral("vpnButton"));
  auto* ipCard = card(body, "intranetIp");
  auto* il = new QVBoxLayout(ipCard);
  il->addWidget(title(msg::text("intranetIP"), ipCard));
  localIp_ = new QLabel(ipCard);
  localIp_->setObjectName(QStringLiteral("localIp"));
  localIp_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  il->addWidget(localIp_);
  for (QWidget* w : {static_cast<QWidget*>(systemProxy_), static_cast<QWidget*>(tun_),
                     static_cast<QWidget*>(vpn_)}) {
    w->setAutoFillBackground(true);
    w->setBackgroundRole(QPalette::Base);
  }
  for (auto [w, kind] :
       {std::pair{systemProxy_, DashboardWidget::systemProxyButton},
        std::pair{tun_, DashboardWidget::tunButton}, std::pair{vpn_, DashboardWidget::vpnButton}}) {
    new SheetTap(w, [this, kind] {
      if (!c_.read(dashboardSheetsProvider)->make) return false;
      openCardSheet(kind);
      return true;
    });
  }
  // The chain proxy card: its title, opening the chain proxies.
  auto* landing = new TapCard(body, [this] {
    if (actions_.openChainProxy) actions_.openChainProxy(this);
  });
  landing->setObjectName(QStringLiteral("landingProxyButton"));
  landing->setAccessibleName(msg::text("landingProxy"));
  auto* ll = new QHBoxLayout(landing);
  auto* landingIcon = new QLabel(landing);
  landingIcon->setPixmap(ui::theme::glyphIcon(0xe55b).pixmap(24, 24));
  ll->addWidget(landingIcon);
  ll->addWidget(new QLabel(msg::text("landingProxy"), landing), 1);
  cards_ = {{DashboardWidget::trafficUsage, trafficCard},
            {DashboardWidget::systemProxyButton, systemProxy_},
            {DashboardWidget::tunButton, tun_},
            {DashboardWidget::vpnButton, vpn_},
            {DashboardWidget::intranetIp, ipCard},
            {DashboardWidget::landingProxyButton, landing}};
  const int h = static_cast<int>(dashboardCardHeight(1, 1.0));
  for (auto& [kind, w] : cards_) w->setMinimumHeight(h);
  // The card picker: the cards the grid does not show yet.
  auto* pickerRow = new QHBoxLayout;
  pickerRow->addStretch(1);
  feature_ = controls::makeActionButton(controls::glyph::kAdd, msg::text("feature"), body);
  connect(feature_, &QToolButton::clicked, this, [this] { openFeaturePicker(); });
  pickerRow->addWidget(feature_);
  layout->addLayout(pickerRow);
  layout->addLayout(grid_);
  layout->addStretch(1);
  if (ctl) {
    systemProxy_->setDelegate(
        controls::SwitchDelegate{false, [ctl](bool) { ctl->toggleSystemProxy(); }});
    tun_->setDelegate(controls::SwitchDelegate{false, [ctl](bool) { ctl->toggleTun(); }});
  }

  auto profileAgain = [this](const auto&, const auto&) { refreshProfile(); };
  auto cardsAgain = [this](const auto&, const auto&) { refreshCards(); };
  subs_.push_back(c_.listen<std::optional<Profile>>(currentProfileProvider, profileAgain));
  subs_.push_back(c_.listen<Traffic>(totalTrafficProvider, cardsAgain));
  subs_.push_back(c_.listen<std::optional<std::string>>(localIpProvider, cardsAgain));
  subs_.push_back(c_.listen<NetworkProps>(networkSettingProvider, cardsAgain));
  subs_.push_back(c_.listen<KorvexConfig>(patchKorvexConfigProvider, cardsAgain));
  subs_.push_back(c_.listen<VpnProps>(vpnSettingProvider, cardsAgain));
  subs_.push_back(c_.listen<AppSettingProps>(
      appSettingProvider,
      [this](const std::optional<AppSettingProps>& before, const AppSettingProps& now) {
        if (before && before->dashboardWidgets == now.dashboardWidgets) return;
        columns_ = 0;
        layoutCards();
      }));
  refreshProfile();
  refreshCards();
  layoutCards();
}

std::vector<DashboardWidget> DashboardPage::addableWidgets() const {
  const auto shown = c_.read(appSettingProvider).dashboardWidgets;
  std::vector<DashboardWidget> out;
  for (DashboardWidget w :
       {DashboardWidget::outboundMode, DashboardWidget::trafficUsage,
        DashboardWidget::systemProxyButton, DashboardWidget::tunButton, DashboardWidget::vpnButton,
        DashboardWidget::intranetIp, DashboardWidget::landingProxyButton})
    if (std::find(shown.begin(), shown.end(), w) == shown.end()) out.push_back(w);
  return out;
}

QString dashboardWidgetTitle(DashboardWidget w) {
  switch (w) {
    case DashboardWidget::outboundMode:
      return msg::text("outboundMode");
    case DashboardWidget::trafficUsage:
      return msg::text("trafficUsage");
    case DashboardWidget::systemProxyButton:
      return msg::text("systemProxy");
    case DashboardWidget::tunButton:
      return msg::text("tun");
    case DashboardWidget::vpnButton:
      return QStringLiteral("VPN");
    case DashboardWidget::intranetIp:
      return msg::text("intranetIP");
    case DashboardWidget::landingProxyButton:
      return msg::text("landingProxy");
    default:
      return msg::text(enumName(w));
  }
}

void DashboardPage::addWidget(DashboardWidget w) {
  c_.update(appSettingProvider, [w](AppSettingProps a) {
    if (std::find(a.dashboardWidgets.begin(), a.dashboardWidgets.end(), w) ==
        a.dashboardWidgets.end())
      a.dashboardWidgets.push_back(w);
    return a;
  });
}

void DashboardPage::openFeaturePicker() {
  const auto addable = addableWidgets();
  controls::openAdaptive<DashboardWidget>(
      this, {400, false, std::nullopt},
      [addable](QWidget* parent, SheetType type, const controls::ModalAnswer<DashboardWidget>& a) {
        auto* page = new QWidget;
        QWidget* body = controls::scrollingBody(page);
        auto* grid = new QGridLayout(body);
        grid->setContentsMargins(16, 16, 16, 16);
        grid->setSpacing(8);
        int i = 0;
        for (DashboardWidget w : addable) {
          auto* tile = new TapCard(body, [a, w] { a.close(w); });
          tile->setAccessibleName(dashboardWidgetTitle(w));
          tile->setMinimumHeight(static_cast<int>(dashboardCardHeight(1, 1.0)));
          auto* tl = new QVBoxLayout(tile);
          tl->addWidget(new QLabel(dashboardWidgetTitle(w), tile));
          grid->addWidget(tile, i / 2, i % 2);
          ++i;
        }
        grid->setRowStretch(i / 2 + 1, 1);
        auto* frame = new controls::SheetFrame(type, msg::text("feature"), page, {}, parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      })
      .then([this, alive = QPointer<DashboardPage>(this)](
                const async::Future<std::optional<DashboardWidget>>& f) {
        if (!alive || f.failed() || !f.get()) return;
        addWidget(*f.get());
      });
}

void DashboardPage::openCardSheet(DashboardWidget card) {
  auto sheets = c_.read(dashboardSheetsProvider);
  if (!sheets->make) return;
  controls::openAdaptive<bool>(
      this, {400, false, std::nullopt},
      [sheets, card](QWidget* parent, SheetType type, const controls::ModalAnswer<bool>& a) {
        auto* frame = new controls::SheetFrame(type, dashboardWidgetTitle(card), sheets->make(card),
                                               {}, parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      })
      .then([](const async::Future<std::optional<bool>>& f) {
        if (f.failed()) f.ignoreFailure();
      });
}

void DashboardPage::showCoreStatus(const QString& text) {
  coreStatus_->setText(text);
  coreStatus_->setVisible(!text.isEmpty());
}

void DashboardPage::showSystemProxyNote(const QString& text) {
  systemProxy_->setSubtitle(text);
}

void DashboardPage::refreshProfile() {
  const auto p = c_.read(currentProfileProvider);
  if (!p) {
    profile_->setText(msg::text("nullProfileDesc"));
    usage_->clear();
    usage_->hide();
    return;
  }
  profile_->setText(QString::fromStdString(p->label));
  const QString usage = profiles::usageText(p->subscriptionInfo);
  usage_->setText(usage);
  usage_->setVisible(!usage.isEmpty());
}

void DashboardPage::refreshCards() {
  traffic_->setText(trafficText(c_.read(totalTrafficProvider)));
  const auto ip = c_.read(localIpProvider);
  localIp_->setText(!ip           ? QStringLiteral("…")
                    : ip->empty() ? msg::text("noNetwork")
                                  : QString::fromStdString(*ip));
  state::Container* c = &c_;
  vpn_->setDelegate(controls::SwitchDelegate{c_.read(vpnSettingProvider).enable, [c](bool on) {
                                               c->update(vpnSettingProvider, [on](VpnProps v) {
                                                 v.enable = on;
                                                 return v;
                                               });
                                             }});
  AppController* ctl = actions_.change.controller;
  if (!ctl) return;
  systemProxy_->setDelegate(controls::SwitchDelegate{c_.read(networkSettingProvider).systemProxy,
                                                     [ctl](bool) { ctl->toggleSystemProxy(); }});
  tun_->setDelegate(controls::SwitchDelegate{c_.read(patchKorvexConfigProvider).tun.enable,
                                             [ctl](bool) { ctl->toggleTun(); }});
}

void DashboardPage::layoutCards() {
  const int columns = width() > 800 ? 4 : width() > 500 ? 2 : 1;
  if (columns == columns_) return;
  columns_ = columns;
  // The cards of the setting, in its order; the outbound mode is the connection card's row.
  const auto shown = c_.read(appSettingProvider).dashboardWidgets;
  if (mode_)
    mode_->setVisible(std::find(shown.begin(), shown.end(), DashboardWidget::outboundMode) !=
                      shown.end());
  for (auto& [kind, w] : cards_) {
    grid_->removeWidget(w);
    w->hide();
  }
  for (int i = 0; i < 4; ++i) grid_->setColumnStretch(i, i < columns ? 1 : 0);
  int at = 0;
  for (DashboardWidget kind : shown) {
    auto it = std::find_if(cards_.begin(), cards_.end(),
                           [kind](const auto& card) { return card.first == kind; });
    if (it == cards_.end()) continue;
    grid_->addWidget(it->second, at / columns, at % columns);
    it->second->show();
    ++at;
  }
  feature_->setVisible(!addableWidgets().empty());
}

void DashboardPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutCards();
}

}  // namespace tessik::app::home
