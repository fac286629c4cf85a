#include "ui/pages.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QVBoxLayout>

#include "l10n/message_loader.h"
#include "model/core_messages.h"
#include "model/providers.h"
#include "shell/formatting.h"
#include "ui/app_messages.h"
#include "ui/root_view.h"

namespace tessik::app::ui {

using namespace providers;

namespace {

const l10n::AppMessages& pageTexts() {
  return l10n::currentMessages();
}

// A page's title: 1.4 times the application font, bold, following a change of the text scale
// (a font set on a widget no longer follows the application's by itself).
class PageTitle : public QLabel {
 public:
  PageTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setObjectName("pageTitle");
    applyFont();
    // The change is announced to the application object (and top-level windows) only.
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == qApp && e->type() == QEvent::ApplicationFontChange) applyFont();
    return false;
  }

 private:
  void applyFont() {
    QFont font = enlargedFont(QApplication::font(this), 1.4);
    font.setBold(true);
    setFont(font);
  }
};

QLabel* pageTitle(const QString& text, QWidget* parent) {
  return new PageTitle(text, parent);
}

}  // namespace

DashboardPage::DashboardPage(state::Container& c, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("dashboardPage");
  title_ = pageTitle({}, this);
  start_ = new QCheckBox(this);
  systemProxy_ = new QCheckBox(this);
  proxyCard_ = new QLabel(this);
  proxyCard_->setWordWrap(true);
  coreStatus_ = new QLabel(this);
  localIp_ = new QLabel(this);
  subscription_ = new QLabel(this);
  subscription_->setObjectName("subscriptionUsage");
  subscription_->setWordWrap(true);
  traffic_ = new QLabel(this);
  traffic_->setObjectName("trafficUsage");
  connect(start_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_ && actions_.setStarted) actions_.setStarted(on);
  });
  connect(systemProxy_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_ && actions_.setSystemProxy) actions_.setSystemProxy(on);
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  layout->addWidget(title_);
  layout->addWidget(start_);
  layout->addWidget(systemProxy_);
  layout->addWidget(proxyCard_);
  layout->addWidget(coreStatus_);
  layout->addWidget(localIp_);
  layout->addWidget(traffic_);
  layout->addWidget(subscription_);
  layout->addStretch(1);
  retext();

  // The local address card: a wait mark until the first look, "No network" for none found.
  localIpSub_ = c.listen<std::optional<std::string>>(
      localIpProvider,
      [this](const std::optional<std::optional<std::string>>&,
             const std::optional<std::string>& ip) {
        localIpValue_ = ip;
        showLocalIp();
      },
      true);
  // The current subscription's traffic and expiry, as its server last reported them.
  subscriptionSub_ = c.listen<std::optional<Profile>>(
      currentProfileProvider,
      [this](const std::optional<std::optional<Profile>>&, const std::optional<Profile>& p) {
        showSubscription(p ? p->subscriptionInfo : std::nullopt);
      },
      true);
  // The traffic card follows the samples of the running proxy and the connections it reports.
  auto refreshTraffic = [this, &c] {
    const auto samples = c.read(trafficsProvider);
    showTraffic(samples.empty() ? std::nullopt : std::optional<Traffic>(samples.back()),
                c.read(totalTrafficProvider), c.read(requestsProvider).size());
  };
  speedSub_ = c.listen<BoundedList<Traffic>>(
      trafficsProvider, [refreshTraffic](const std::optional<BoundedList<Traffic>>&,
                                         const BoundedList<Traffic>&) { refreshTraffic(); });
  totalSub_ = c.listen<Traffic>(
      totalTrafficProvider,
      [refreshTraffic](const std::optional<Traffic>&, const Traffic&) { refreshTraffic(); });
  connectionsSub_ = c.listen<BoundedList<TrackerInfo>>(
      requestsProvider, [refreshTraffic](const std::optional<BoundedList<TrackerInfo>>&,
                                         const BoundedList<TrackerInfo>&) { refreshTraffic(); });
  refreshTraffic();
}

void DashboardPage::showTraffic(const std::optional<Traffic>& speed, const Traffic& total,
                                std::size_t connections) {
  const auto text = [](const Num& bytes, const char* suffix) {
    const TrafficShow t = shell::formatTraffic(bytes.asDouble());
    return QString::fromStdString(t.value + " " + t.unit) + QString::fromUtf8(suffix);
  };
  const Traffic now = speed.value_or(Traffic{});
  const QString up = messages::text("upload"), down = messages::text("download");
  traffic_->setText(messages::text("trafficUsage") + QStringLiteral(": ") + up +
                    QStringLiteral(" ") + text(now.up, "/s") + QStringLiteral(" · ") + down +
                    QStringLiteral(" ") + text(now.down, "/s") + QStringLiteral("\n") +
                    messages::text("total") + QStringLiteral(": ") + up + QStringLiteral(" ") +
                    text(total.up, "") + QStringLiteral(" · ") + down + QStringLiteral(" ") +
                    text(total.down, "") + QStringLiteral("\n") + messages::text("connections") +
                    QStringLiteral(": ") + QString::number(connections));
}

void DashboardPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

void DashboardPage::retext() {
  title_->setText(pageTexts().dashboard());
  start_->setText(pageTexts().start());
  systemProxy_->setText(pageTexts().systemProxy());
  showSystemProxy(systemProxy_->isChecked(), card_);
  showCoreStatus(coreStatusValue_);
  showLocalIp();
  showSubscription(subscriptionValue_);
}

void DashboardPage::showLocalIp() {
  const auto& ip = localIpValue_ ? *localIpValue_ : std::optional<std::string>();
  const QString value = !ip           ? QStringLiteral("…")
                        : ip->empty() ? pageTexts().noNetwork()
                                      : QString::fromStdString(*ip);
  localIp_->setText(pageTexts().intranetIP() + QStringLiteral(": ") + value);
}

void DashboardPage::showSubscription(const std::optional<SubscriptionInfo>& info) {
  subscriptionValue_ = info;
  const auto usage =
      info ? shell::subscriptionUsage(*info, QDateTime::currentSecsSinceEpoch()) : std::nullopt;
  subscription_->setVisible(usage.has_value());
  if (!usage) return;
  const auto traffic = [](const TrafficShow& t) {
    return QString::fromStdString(t.value + " " + t.unit);
  };
  QString text = pageTexts().alreadyTraffic() + QStringLiteral(": ") + traffic(usage->used);
  if (usage->total) text += QStringLiteral("/") + traffic(*usage->total);
  text += QStringLiteral("\n") + pageTexts().expirationTime() + QStringLiteral(": ") +
          (!usage->expiryDate ? pageTexts().noExpired()
           : usage->expired   ? pageTexts().expired()
                              : QString::fromStdString(*usage->expiryDate));
  subscription_->setText(text);
}

void DashboardPage::showStarted(bool started) {
  updating_ = true;
  start_->setChecked(started);
  updating_ = false;
}

void DashboardPage::showSystemProxy(bool enabled, const SystemProxyCard& card) {
  updating_ = true;
  systemProxy_->setChecked(enabled);
  updating_ = false;
  card_ = card;
  using K = SystemProxyCard::Kind;
  switch (card.kind) {
    case K::on:
      proxyCard_->setText(pageTexts().systemProxy() + QStringLiteral(": 127.0.0.1:") +
                          QString::number(card.port));
      break;
    case K::off:
      proxyCard_->clear();
      break;
    case K::noDesktop:
      proxyCard_->setText(pageTexts().unknownPlatform());
      break;
    case K::error:
      proxyCard_->setText(card.error);
      break;
  }
}

void DashboardPage::showCoreStatus(CoreStatus status) {
  coreStatusValue_ = status;
  const QString state = status == CoreStatus::connected    ? pageTexts().connected()
                        : status == CoreStatus::connecting ? pageTexts().connecting()
                                                           : pageTexts().disconnected();
  coreStatus_->setText(pageTexts().coreStatus() + QStringLiteral(": ") + state);
}

LogsPage::LogsPage(state::Container& c, QWidget* parent) : QWidget(parent), c_(c) {
  setObjectName("logsPage");
  title_ = pageTitle({}, this);
  filter_ = new QLineEdit(this);
  filter_->setClearButtonEnabled(true);
  list_ = new QListWidget(this);
  list_->setObjectName("logsList");
  list_->setUniformItemSizes(true);
  empty_ = new QLabel(this);
  empty_->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  layout->addWidget(title_);
  layout->addWidget(filter_);
  layout->addWidget(list_, 1);
  layout->addWidget(empty_, 1);
  connect(filter_, &QLineEdit::textChanged, this, [this] { refill(); });
  logsSub_ = c.listen<BoundedList<Log>>(
      logsProvider,
      [this](const std::optional<BoundedList<Log>>&, const BoundedList<Log>&) { refill(); });
  retext();
  refill();
}

void LogsPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

void LogsPage::retext() {
  title_->setText(pageTexts().logs());
  filter_->setPlaceholderText(pageTexts().search());
  empty_->setText(pageTexts().nullTip(pageTexts().logs()));
}

int LogsPage::shownLines() const {
  return list_->count();
}

void LogsPage::refill() {
  const auto logs = c_.read(logsProvider);
  const QString needle = filter_->text().trimmed();
  list_->clear();
  for (const Log& log : logs) {
    const QString line =
        QStringLiteral("%1  %2  %3")
            .arg(QString::fromStdString(log.dateTime),
                 QString::fromUtf8(enumName(log.logLevel).data(),
                                   static_cast<qsizetype>(enumName(log.logLevel).size())),
                 QString::fromStdString(log.payload));
    if (!needle.isEmpty() && !line.contains(needle, Qt::CaseInsensitive)) continue;
    list_->addItem(line);
  }
  list_->scrollToBottom();
  list_->setVisible(list_->count() > 0);
  empty_->setVisible(list_->count() == 0);
}

ResourcesPage::ResourcesPage(state::Container& c, QWidget* parent) : QWidget(parent), c_(c) {
  setObjectName("resourcesPage");
  list_ = new QListWidget(this);
  title_ = pageTitle({}, this);
  description_ = new QLabel(this);
  empty_ = new QLabel(this);
  empty_->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  layout->addWidget(title_);
  layout->addWidget(description_);
  layout->addWidget(list_, 1);
  layout->addWidget(empty_, 1);
  providersSub_ = c.listen<std::vector<ExternalProvider>>(
      providersProvider, [this](const std::optional<std::vector<ExternalProvider>>&,
                                const std::vector<ExternalProvider>&) { refill(); });
  retext();
  refill();
}

void ResourcesPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

void ResourcesPage::retext() {
  title_->setText(pageTexts().resources());
  description_->setText(pageTexts().resourcesDesc());
  empty_->setText(pageTexts().nullTip(pageTexts().externalResources()));
}

void ResourcesPage::refill() {
  list_->clear();
  for (const auto& p : c_.read(providersProvider)) {
    list_->addItem(QStringLiteral("%1  ·  %2  ·  %3  ·  %4")
                       .arg(QString::fromStdString(p.name), QString::fromStdString(p.type),
                            QString::fromStdString(p.vehicleType))
                       .arg(p.count));
  }
  list_->setVisible(list_->count() > 0);
  empty_->setVisible(list_->count() == 0);
}

PlaceholderPage::PlaceholderPage(std::string titleKey, QWidget* parent)
    : QWidget(parent), titleKey_(std::move(titleKey)) {
  setObjectName("placeholderPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  title_ = pageTitle({}, this);
  layout->addWidget(title_);
  note_ = new QLabel(this);
  note_->setWordWrap(true);
  layout->addWidget(note_);
  layout->addStretch(1);
  retext();
}

void PlaceholderPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

void PlaceholderPage::retext() {
  title_->setText(messages::text(titleKey_));
  note_->setText(pageTexts().noAvailable());
}

}  // namespace tessik::app::ui
