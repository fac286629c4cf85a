#include "account/home_prompts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "account/account_glyphs.h"
#include "account/account_logic.h"
#include "account/notice_centre.h"
#include "account/panel_rich_text.h"
#include "controls/app_modal.h"
#include "model/app_log.h"
#include "panel/panel_client.h"
#include "panel/panel_session.h"
#include "panel/remote_config.h"
#include "ui/theme.h"

namespace tessik::app::account {
namespace {

bool gNoticePopupShown = false;
bool gCheckInPromptHandled = false;

constexpr std::int64_t kPromptsDelayMs = 500;
constexpr std::int64_t kNoticePopupDelayMs = 500;
constexpr std::int64_t kCheckInDelayMs = 800;
constexpr std::int64_t kSubscriptionWaitMs = 5000;
constexpr std::int64_t kSubscriptionPollMs = 100;
constexpr char32_t kPopupNoticeGlyph = 0xE7F4;
constexpr char32_t kPopupCloseGlyph = 0xE5CD;
constexpr char32_t kCheckinGlyph = 0xE614;
constexpr char32_t kCheckinDoneGlyph = 0xE86C;

QDateTime systemNow() {
  return QDateTime::currentDateTime();
}

}  // namespace

bool noticePopupShown() {
  return gNoticePopupShown;
}

bool checkInPromptHandled() {
  return gCheckInPromptHandled;
}

void resetHomePromptFlags() {
  gNoticePopupShown = false;
  gCheckInPromptHandled = false;
}

std::string checkinDateKey(const std::optional<std::string>& email) {
  std::string key = "checkin_last_shown_date";
  if (email && !email->empty()) key += "_" + *email;
  return key;
}

std::string localDateText(const QDateTime& at) {
  return at.toLocalTime().toString(Qt::ISODate).left(10).toStdString();
}

std::optional<Json> popupNoticeOf(const std::vector<Json>& notices) {
  for (const Json& n : notices)
    if (isPopupNotice(n)) return n;
  return std::nullopt;
}

HomePrompts::HomePrompts(Options options, QWidget* parent)
    : QWidget(parent), o_(std::move(options)) {
  setObjectName(QStringLiteral("homePrompts"));
  // Only a holder of the prompts' timers and the place their dialogs open over.
  hide();
  if (!o_.showNotice) o_.showNotice = openNoticePopup;
  if (!o_.now) o_.now = systemNow;
  if (!o_.showCheckIn) {
    o_.showCheckIn = [s = o_.services, now = o_.now](QWidget* over, const std::string& key) {
      openCheckinDialog(over, s, key, now);
    };
  }
  runDetached(startHomePrompts());
}

HomePrompts::~HomePrompts() {
  *alive_ = false;
  for (Timers::Id id : timers_) o_.services.timers->cancel(id);
}

async::Future<void> HomePrompts::delay(std::int64_t ms) {
  // Not a coroutine: the timer alone holds the promise, so a cancelled wait ends its waiter.
  async::Promise<void> fired;
  timers_.push_back(o_.services.timers->start(ms, [fired] { fired.set(); }));
  return fired.future();
}

async::Future<void> HomePrompts::startHomePrompts() {
  auto alive = alive_;
  try {
    co_await delay(kPromptsDelayMs);
    if (!*alive) co_return;
    const RemoteAppConfig config = co_await o_.services.panel->config().loadRemoteConfig();
    if (!*alive) co_return;
    if (!gNoticePopupShown) co_await showLatestNoticePopup();
    if (!*alive) co_return;
    maybeStartCheckinPrompt(config.checkIn);
  } catch (const std::exception& e) {
    // The prompts never trouble the user with their failures.
    logApp(std::string("home prompts: ") + e.what(), AppLogLevel::debug);
  }
}

async::Future<void> HomePrompts::showLatestNoticePopup() {
  auto alive = alive_;
  std::optional<Json> notice;
  try {
    const std::vector<Json> notices = co_await o_.services.panel->client().getNotices();
    if (!*alive || notices.empty()) {
      gNoticePopupShown = true;
      co_return;
    }
    notice = popupNoticeOf(notices);
  } catch (const std::exception& e) {
    // Tried again at the next start of the home page.
    logApp(std::string("notice pop-up: ") + e.what(), AppLogLevel::debug);
    co_return;
  }
  if (!notice) {
    gNoticePopupShown = true;
    co_return;
  }
  const std::string title = noticeTitle(*notice);
  const std::string content = noticeContent(*notice);
  timers_.push_back(o_.services.timers->start(kNoticePopupDelayMs, [this, alive, title, content] {
    if (!*alive) return;
    gNoticePopupShown = true;
    o_.showNotice(this, title, content);
  }));
}

void HomePrompts::maybeStartCheckinPrompt(Int checkInSetting) {
  if (gCheckInPromptHandled) return;
  if (checkInSetting == 1) {
    runDetached(maybeShowCheckInPrompt());
  } else {
    gCheckInPromptHandled = true;
  }
}

async::Future<void> HomePrompts::maybeShowCheckInPrompt() {
  auto alive = alive_;
  panel::PanelSession& session = o_.services.panel->session();
  // The subscription may still be on its way (the dashboard's check asks for it).
  for (std::int64_t waited = 0; !session.subscribeInfo() && waited < kSubscriptionWaitMs;
       waited += kSubscriptionPollMs) {
    co_await delay(kSubscriptionPollMs);
    if (!*alive) co_return;
  }
  const auto& sub = session.subscribeInfo();
  if (!sub || !sub->expiredAt || *sub->expiredAt == 0 ||
      o_.services.nowMs() >= normalizeEpochMillis(*sub->expiredAt)) {
    gCheckInPromptHandled = true;
    co_return;
  }
  const auto& user = session.userInfo();
  const std::string key = checkinDateKey(user ? std::optional(user->email) : std::nullopt);
  Preferences* prefs = o_.services.preferences();
  if (prefs && prefs->getString(key) == localDateText(o_.now())) {
    gCheckInPromptHandled = true;
    co_return;
  }
  gCheckInPromptHandled = true;
  timers_.push_back(o_.services.timers->start(kCheckInDelayMs, [this, alive, key] {
    if (*alive) o_.showCheckIn(this, key);
  }));
}

void openNoticePopup(QWidget* over, const std::string& title, const std::string& content) {
  const ui::ColorScheme scheme = panelTextScheme(*over);
  controls::showAppModal<bool>(over, [title, content, scheme, over](
                                         QWidget* parent, const controls::ModalAnswer<bool>& a) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("noticePopup"));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    const QSize window = over->window()->size();
    card->setMaximumSize(std::min(window.width() * 4 / 5, 800), window.height() * 4 / 5);
    card->setMinimumWidth(std::min(window.width() * 4 / 5, 480));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 16, 0, 0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 0, 16, 8);
    auto* icon = new QLabel(card);
    icon->setPixmap(
        ui::theme::glyphIcon(kPopupNoticeGlyph, card->palette().color(QPalette::Highlight))
            .pixmap(24));
    auto* heading = new QLabel(QString::fromStdString(title), card);
    QFont f = heading->font();
    f.setPixelSize(22);
    f.setWeight(QFont::Bold);
    heading->setFont(f);
    heading->setWordWrap(true);
    auto* close = new QToolButton(card);
    close->setIcon(ui::theme::glyphIcon(kPopupCloseGlyph));
    close->setAccessibleName(pageText("checkinClose"));
    close->setToolTip(pageText("checkinClose"));
    close->setAutoRaise(true);
    header->addWidget(icon);
    header->addWidget(heading, 1);
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);
    auto* line = new QFrame(card);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    auto* scroll = new QScrollArea(card);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget(scroll);
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(24, 12, 24, 60);
    auto* body =
        new PanelRichText(QString::fromStdString(content), RichTextVariant::notice, scheme, inner);
    body->usePopupImageFailureText();
    body->setObjectName(QStringLiteral("noticePopupBody"));
    innerColumn->addWidget(body);
    innerColumn->addStretch(1);
    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    QObject::connect(close, &QToolButton::clicked, [a] { a.close(true); });
    return card;
  }).ignoreFailure();
}

CheckinDialog::CheckinDialog(AccountServices services, std::string key,
                             std::function<QDateTime()> now, std::function<void()> close,
                             QWidget* parent)
    : QWidget(parent), s_(std::move(services)), key_(std::move(key)), now_(std::move(now)) {
  setObjectName(QStringLiteral("checkinDialog"));
  setMaximumWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 16);
  auto* band = new QFrame(this);
  band->setAutoFillBackground(true);
  QPalette bp = band->palette();
  const QColor primary = palette().color(QPalette::Highlight);
  QLinearGradient gradient(0, 0, 1, 1);
  gradient.setCoordinateMode(QGradient::ObjectMode);
  gradient.setColorAt(0, primary);
  QColor faded = primary;
  faded.setAlphaF(0.75);
  gradient.setColorAt(1, faded);
  bp.setBrush(QPalette::Window, QBrush(gradient));
  bp.setColor(QPalette::WindowText, palette().color(QPalette::HighlightedText));
  band->setPalette(bp);
  auto* bandColumn = new QVBoxLayout(band);
  bandColumn->setContentsMargins(20, 20, 20, 16);
  badge_ = new QLabel(band);
  badge_->setFixedSize(56, 56);
  badge_->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(pageText("checkinTitle"), band);
  QFont tf = title->font();
  tf.setBold(true);
  tf.setPixelSize(20);
  title->setFont(tf);
  auto* subtitle = new QLabel(pageText("checkinSubtitle"), band);
  bandColumn->addWidget(badge_, 0, Qt::AlignHCenter);
  bandColumn->addWidget(title, 0, Qt::AlignHCenter);
  bandColumn->addWidget(subtitle, 0, Qt::AlignHCenter);
  column->addWidget(band);

  desc_ = new QLabel(pageText("checkinDesc"), this);
  desc_->setAlignment(Qt::AlignCenter);
  desc_->setWordWrap(true);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("checkinMessage"));
  message_->setWordWrap(true);
  message_->setAutoFillBackground(true);
  message_->setContentsMargins(12, 10, 12, 10);
  auto* inset = new QVBoxLayout;
  inset->setContentsMargins(20, 12, 20, 4);
  inset->addWidget(desc_);
  inset->addWidget(message_);
  column->addLayout(inset);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(20, 8, 20, 0);
  later_ = new QPushButton(this);
  claim_ = new QPushButton(pageText("checkinButton"), this);
  claim_->setDefault(true);
  buttons->addWidget(later_, 1);
  buttons->addWidget(claim_, 1);
  column->addLayout(buttons);
  connect(later_, &QPushButton::clicked, this, [close] {
    if (close) close();
  });
  connect(claim_, &QPushButton::clicked, this, [this] { runDetached(doDailyCheckIn()); });
  redraw();
}

CheckinDialog::~CheckinDialog() {
  *alive_ = false;
}

async::Future<void> CheckinDialog::doDailyCheckIn() {
  auto alive = alive_;
  if (busy_ || done_) co_return;
  busy_ = true;
  redraw();
  std::optional<std::string> answer;
  std::string failure;
  try {
    answer = co_await s_.panel->client().checkIn();
  } catch (...) {
    failure = async::errorText(std::current_exception());
  }
  if (!*alive) co_return;
  busy_ = false;
  if (answer) {
    // The date of the answer, not of the press; a failed write only brings the prompt back.
    if (Preferences* prefs = s_.preferences()) prefs->setString(key_, localDateText(now_()));
    done_ = true;
    messageText_ = *answer;
  } else {
    messageText_ = failure;
  }
  redraw();
}

void CheckinDialog::redraw() {
  const QColor onBand = palette().color(QPalette::HighlightedText);
  badge_->setPixmap(
      ui::theme::glyphIcon(done_ ? kCheckinDoneGlyph : kCheckinGlyph, onBand).pixmap(32));
  desc_->setVisible(!messageText_);
  message_->setVisible(messageText_.has_value());
  if (messageText_) {
    message_->setText(QString::fromStdString(*messageText_));
    QPalette p = message_->palette();
    p.setColor(QPalette::Window, done_ ? QColor(0xD6, 0xE3, 0xFF) : QColor(0xFF, 0xDA, 0xD6));
    p.setColor(QPalette::WindowText, done_ ? QColor(0x00, 0x1B, 0x3E) : QColor(0x41, 0x00, 0x02));
    message_->setPalette(p);
  }
  later_->setText(pageText(done_ ? "checkinClose" : "checkinLater"));
  later_->setAccessibleName(later_->text());
  later_->setEnabled(!busy_);
  claim_->setVisible(!done_);
  claim_->setEnabled(!busy_);
  claim_->setText(busy_ ? pageText("checking") : pageText("checkinButton"));
  claim_->setAccessibleName(pageText("checkinButton"));
}

void openCheckinDialog(QWidget* over, AccountServices services, const std::string& key,
                       std::function<QDateTime()> now) {
  controls::showAppModal<bool>(
      over,
      [services, key, now](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* card = new QFrame(parent);
        card->setFrameShape(QFrame::StyledPanel);
        card->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new CheckinDialog(
            services, key, now, [a] { a.close(true); }, card));
        return card;
      },
      false)
      .ignoreFailure();
}

}  // namespace tessik::app::account
