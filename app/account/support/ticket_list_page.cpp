#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/support/ticket_pages.h"
#include "controls/adaptive.h"
#include "controls/app_modal.h"
#include "shop/shop_services.h"
#include "shop/shop_widgets.h"

namespace tessik::app::support {

using account::pageText;
using shop::qs;

namespace {

QLabel* ticketLabel(const QString& text, QWidget* parent, bool bold = false) {
  return shop::shopLabel(text, parent, bold);
}

// A card that runs `tap` when clicked anywhere outside its own buttons.
class TapCard : public QFrame {
 public:
  TapCard(std::function<void()> tap, QWidget* parent) : QFrame(parent), tap_(std::move(tap)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) tap_();
  }

 private:
  std::function<void()> tap_;
};

QString tintOf(Int level) {
  switch (level) {
    case 2:
      return QStringLiteral("rgba(255, 218, 214, 0.5)");
    case 1:
      return QStringLiteral("rgba(215, 227, 255, 0.5)");
    default:
      return QStringLiteral("rgba(209, 228, 255, 0.5)");
  }
}

// The new-ticket dialog: answers true once both texts are valid; the draft follows every edit.
async::Future<std::optional<bool>> showNewTicketDialog(QWidget* context,
                                                       std::shared_ptr<TicketDraft> draft) {
  return controls::showAppModal<bool>(
      context, [draft](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* form = new QWidget;
        auto* column = new QVBoxLayout(form);
        auto* subject = new QLineEdit(draft->subject, form);
        subject->setPlaceholderText(pageText("ticketTitle"));
        subject->setAccessibleName(pageText("ticketTitle"));
        auto* subjectError = ticketLabel({}, form);
        subjectError->setStyleSheet(QStringLiteral("color: #BA1A1A"));
        subjectError->hide();
        auto* level = new QComboBox(form);
        level->setAccessibleName(pageText("priority"));
        for (Int v : {0, 1, 2}) level->addItem(pageText(ticketLevelKey(v)), QVariant::fromValue(v));
        level->setCurrentIndex(static_cast<int>(std::clamp<Int>(draft->level, 0, 2)));
        auto* message = new QPlainTextEdit(draft->message, form);
        message->setPlaceholderText(pageText("ticketContent"));
        message->setAccessibleName(pageText("ticketContent"));
        message->setFixedHeight(message->fontMetrics().lineSpacing() * 3 + 16);
        auto* messageError = ticketLabel({}, form);
        messageError->setStyleSheet(QStringLiteral("color: #BA1A1A"));
        messageError->hide();
        column->addWidget(ticketLabel(pageText("ticketTitle"), form));
        column->addWidget(subject);
        column->addWidget(subjectError);
        column->addWidget(ticketLabel(pageText("priority"), form));
        column->addWidget(level);
        column->addWidget(ticketLabel(pageText("ticketContent"), form));
        column->addWidget(message);
        column->addWidget(messageError);
        QObject::connect(subject, &QLineEdit::textChanged, form,
                         [draft](const QString& t) { draft->subject = t.trimmed(); });
        QObject::connect(message, &QPlainTextEdit::textChanged, form,
                         [draft, message] { draft->message = message->toPlainText().trimmed(); });
        QObject::connect(level, &QComboBox::currentIndexChanged, form, [draft, level](int i) {
          draft->level = i < 0 ? 0 : level->itemData(i).toLongLong();
        });
        auto* cancel = new QPushButton(pageText("cancel"));
        auto* create = new QPushButton(pageText("create"));
        QObject::connect(cancel, &QPushButton::clicked, [a] { a.close(false); });
        QObject::connect(create, &QPushButton::clicked, form, [=] {
          const bool subjectOk = !draft->subject.isEmpty();
          const bool messageOk = !draft->message.isEmpty();
          subjectError->setText(pageText("pleaseInputTicketTitle"));
          subjectError->setVisible(!subjectOk);
          messageError->setText(pageText("pleaseInputTicketContent"));
          messageError->setVisible(!messageOk);
          if (subjectOk && messageOk) a.close(true);
        });
        return controls::makeDialogCard(parent, pageText("createTicket"), form, {cancel, create});
      });
}

async::Future<std::vector<Ticket>> fetchTickets(SupportServices s) {
  auto reply = co_await s.client().getTickets();
  co_return readAll(reply, &ticketFromJson, "getTicketListFailed");
}

async::Future<std::optional<bool>> confirmClose(QWidget* context) {
  return controls::showAppModal<bool>(
      context, [](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* text = ticketLabel(pageText("confirmCloseTicket"), nullptr);
        auto* cancel = new QPushButton(pageText("cancel"));
        auto* yes = new QPushButton(pageText("confirm"));
        QObject::connect(cancel, &QPushButton::clicked, [a] { a.close(false); });
        QObject::connect(yes, &QPushButton::clicked, [a] { a.close(true); });
        return controls::makeDialogCard(parent, pageText("closeTicket"), text, {cancel, yes});
      });
}

}  // namespace

TicketListPage::TicketListPage(SupportServices services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)), timer_(s_.timers) {
  setObjectName(QStringLiteral("ticketListPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget(this);
  new QVBoxLayout(body_);
  body_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body_, 1);
  create_ = new QPushButton(this);
  create_->setObjectName(QStringLiteral("create_ticket_fab"));
  create_->setAccessibleName(pageText("createTicket"));
  create_->setMinimumHeight(40);
  connect(create_, &QPushButton::clicked, this, [this] { submitNewTicket(); });
  auto* fabRow = new QHBoxLayout;
  fabRow->setContentsMargins(12, 8, 16, 16);
  fabRow->addStretch(1);
  fabRow->addWidget(create_);
  column->addLayout(fabRow);
  refresh_ = controls::makeActionButton(controls::glyph::kRefresh, pageText("refresh"), this);
  refresh_->setObjectName(QStringLiteral("ticketListRefresh"));
  connect(refresh_, &QToolButton::clicked, this,
          [this] { account::runDetached(loadTicketList()); });
  watch_ = std::make_unique<ActivityWatch>(
      s_.activity,
      [this] {
        if (!error_ && !tickets_.empty()) startAutoRefresh();
      },
      [this] { stopAutoRefresh(); });
  render();
  account::runDetached(loadTicketList(true));
}

TicketListPage::~TicketListPage() {
  *alive_ = false;
  stopAutoRefresh();
  watch_.reset();
}

void TicketListPage::startAutoRefresh() {
  timer_.start(15000, [this] { account::runDetached(pollTicketList()); });
}

void TicketListPage::addReplyWaiting(const std::vector<Ticket>& tickets) {
  for (const Ticket& t : tickets) {
    if (t.replyWaiting()) replyWaiting_.insert(t.id);
  }
}

void TicketListPage::publishBadges() {
  updateTicketBadges(s_.panel->session(), tickets_);
  if (onBadges) onBadges();
}

async::Future<void> TicketListPage::loadTicketList(bool first) {
  if (refreshing_ || loadInFlight_) co_return;
  loadInFlight_ = true;
  (first ? loading_ : refreshing_) = true;
  error_.reset();
  render();
  auto alive = alive_;
  try {
    auto tickets = co_await fetchTickets(s_);
    if (!*alive) co_return;
    tickets_ = std::move(tickets);
    loading_ = refreshing_ = false;
    if (first) replyWaiting_.clear();
    addReplyWaiting(tickets_);
    render();
    publishBadges();
    if (first) startAutoRefresh();
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    error_ = shop::failureText(e);
    loading_ = refreshing_ = false;
    render();
  }
  loadInFlight_ = false;
}

async::Future<void> TicketListPage::pollTicketList() {
  if (polling_ || loadInFlight_) co_return;
  polling_ = true;
  auto alive = alive_;
  try {
    auto tickets = co_await fetchTickets(s_);
    if (!*alive) co_return;
    tickets_ = std::move(tickets);
    addReplyWaiting(tickets_);
    render();
    publishBadges();
  } catch (const std::exception&) {
    // A failed poll changes nothing; the next one tries again.
  }
  if (*alive) polling_ = false;
}

void TicketListPage::openTicketDetail(Int id) {
  if (replyWaiting_.erase(id)) render();
  QPointer<TicketListPage> self(this);
  openTicketDetailSheet(this, s_, id).then([self](const async::Future<std::optional<bool>>& f) {
    if (f.failed()) f.ignoreFailure();
    if (self) account::runDetached(self->loadTicketList());
  });
}

void TicketListPage::submitNewTicket() {
  if (creating_ || !throttle_.pass(*s_.timers)) return;
  account::runDetached(createFlow());
}

async::Future<void> TicketListPage::createFlow() {
  creating_ = true;
  render();
  auto alive = alive_;
  // The dialog starts from the texts of a create that did not go through.
  auto draft = std::make_shared<TicketDraft>(draft_);
  std::optional<bool> answer;
  try {
    answer = co_await showNewTicketDialog(this, draft);
  } catch (...) {
  }
  if (!*alive) co_return;
  draft_ = *draft;
  if (!answer.value_or(false)) {
    creating_ = false;
    render();
    co_return;
  }
  try {
    const bool saved = co_await s_.client().saveTicket(draft->subject.toStdString(), draft->level,
                                                       draft->message.toStdString());
    if (!*alive) co_return;
    if (saved) {
      draft_ = {};
      co_await loadTicketList();
      if (!*alive) co_return;
      showSupportSnack(this, s_, pageText("ticketCreatedSuccessfully"));
    } else {
      // A refusal is said as such; the texts wait for the next dialog.
      showSupportSnack(this, s_, pageText("createTicketFailed"), SnackColour::red);
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    showSupportSnack(this, s_, qs(shop::failureText(e)));
  }
  creating_ = false;
  render();
}

void TicketListPage::closeTicketFromList(Int id) {
  if (!throttle_.pass(*s_.timers) || closing_) return;
  account::runDetached(closeFlow(id));
}

async::Future<void> TicketListPage::closeFlow(Int id) {
  auto alive = alive_;
  std::optional<bool> answer;
  try {
    answer = co_await confirmClose(this);
  } catch (...) {
  }
  if (!*alive || !answer.value_or(false)) co_return;
  closing_ = true;
  render();
  try {
    const bool closed = co_await s_.client().closeTicket(id);
    if (!*alive) co_return;
    if (closed) {
      replyWaiting_.erase(id);
      co_await loadTicketList();
      if (!*alive) co_return;
      showSupportSnack(this, s_, pageText("ticketClosed"));
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    showSupportSnack(this, s_, qs(shop::failureText(e)));
  }
  closing_ = false;
  render();
}

QWidget* TicketListPage::ticketCard(const Ticket& t, QWidget* parent) {
  auto* card = new TapCard([this, id = t.id] { openTicketDetail(id); }, parent);
  card->setObjectName(QStringLiteral("ticketCard"));
  card->setFrameShape(QFrame::StyledPanel);
  card->setAccessibleName(qs(t.subject));
  card->setCursor(Qt::PointingHandCursor);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 8);
  auto* strip = new QWidget(card);
  strip->setObjectName(QStringLiteral("ticketLevelStrip"));
  strip->setAttribute(Qt::WA_StyledBackground);
  strip->setStyleSheet(
      QStringLiteral("#ticketLevelStrip { background: %1; }").arg(tintOf(t.level)));
  auto* stripRow = new QHBoxLayout(strip);
  stripRow->setContentsMargins(12, 6, 12, 6);
  stripRow->addWidget(ticketLabel(
      QStringLiteral("⚑ ") + pageText("priority") + QLatin1Char(':') + ticketLevelText(t.level),
      strip));
  stripRow->addStretch(1);
  stripRow->addWidget(ticketLabel(formatPanelDateTime(t.createdAt), strip));
  column->addWidget(strip);
  auto* subjectRow = new QHBoxLayout;
  subjectRow->setContentsMargins(12, 4, 12, 0);
  auto* subject = ticketLabel(qs(t.subject), card, true);
  subject->setObjectName(QStringLiteral("ticketSubject"));
  subjectRow->addWidget(subject);
  if (replyWaiting_.count(t.id)) {
    auto* dot = new QLabel(QStringLiteral("●"), card);
    dot->setObjectName(QStringLiteral("replyWaitingDot"));
    dot->setAccessibleName(QStringLiteral("replyWaitingDot"));
    dot->setStyleSheet(QStringLiteral("color: #BA1A1A; font-size: 8px"));
    subjectRow->addWidget(dot);
  }
  subjectRow->addStretch(1);
  if (!t.open()) {
    auto* chip = ticketLabel(ticketStatusText(t.status), card);
    chip->setObjectName(QStringLiteral("ticketStatusChip"));
    chip->setStyleSheet(
        QStringLiteral("border: 1px solid palette(mid); border-radius: 8px;"
                       " padding: 2px 8px"));
    subjectRow->addWidget(chip);
  } else if (closing_) {
    subjectRow->addWidget(ticketLabel(QStringLiteral("…"), card));
  } else {
    auto* close = new QPushButton(QStringLiteral("✕ ") + pageText("closeTicket"), card);
    close->setObjectName(QStringLiteral("ticketCloseButton"));
    close->setAccessibleName(pageText("closeTicket") + QLatin1Char(' ') + qs(t.subject));
    close->setFlat(true);
    connect(close, &QPushButton::clicked, this, [this, id = t.id] { closeTicketFromList(id); });
    subjectRow->addWidget(close);
  }
  column->addLayout(subjectRow);
  if (t.messages && !t.messages->empty()) {
    auto* last = new QLabel(card);
    last->setObjectName(QStringLiteral("ticketLastMessage"));
    const QString text = qs(t.messages->back().message).simplified();
    last->setText(text);
    last->setWordWrap(true);
    last->setMaximumHeight(last->fontMetrics().lineSpacing() * 2 + 2);
    last->setContentsMargins(12, 0, 12, 0);
    column->addWidget(last);
  }
  // The card opens the detail; its own button closes the ticket instead.
  auto* open = new QPushButton(pageText("ticketDetail"), card);
  open->setObjectName(QStringLiteral("ticketOpenButton"));
  open->setAccessibleName(pageText("ticketDetail") + QLatin1Char(' ') + qs(t.subject));
  open->setFlat(true);
  connect(open, &QPushButton::clicked, this, [this, id = t.id] { openTicketDetail(id); });
  auto* openRow = new QHBoxLayout;
  openRow->setContentsMargins(12, 0, 12, 0);
  openRow->addStretch(1);
  openRow->addWidget(open);
  column->addLayout(openRow);
  return card;
}

void TicketListPage::render() {
  refresh_->setEnabled(!refreshing_);
  create_->setEnabled(!creating_);
  create_->setText((creating_ ? QStringLiteral("… ") : QStringLiteral("+ ")) +
                   pageText("createTicket"));
  QWidget* state = supportStateView(
      body_, loading_, error_, tickets_.empty(), pageText("noTicket"),
      [this] { account::runDetached(loadTicketList()); }, QStringLiteral("ticketListState"));
  if (state) {
    replaceView(body_, state);
    return;
  }
  QVBoxLayout* column = nullptr;
  QWidget* scroll = shop::scrollingColumn(body_, column);
  for (const Ticket& t : tickets_) column->addWidget(ticketCard(t, scroll));
  column->addStretch(1);
  replaceView(body_, scroll);
}

void openTicketList(QWidget* context, const SupportServices& s,
                    std::function<void()> badgesChanged) {
  shop::openSheetPage(context, pageText("myTickets"), [&](const controls::ModalAnswer<bool>&) {
    auto* page = new TicketListPage(s);
    page->onBadges = badgesChanged;
    QList<QWidget*> actions{page->findChild<QToolButton*>(QStringLiteral("ticketListRefresh"))};
    return shop::SheetPage{page, actions};
  });
}

}  // namespace tessik::app::support
