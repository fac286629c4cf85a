#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTimer>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/support/ticket_pages.h"
#include "controls/adaptive.h"
#include "shop/shop_services.h"
#include "shop/shop_widgets.h"

namespace tessik::app::support {

using account::pageText;
using shop::qs;

TicketDetailPage::TicketDetailPage(SupportServices services, Int ticketId, SheetType,
                                   QWidget* parent)
    : QWidget(parent), s_(std::move(services)), id_(ticketId), timer_(s_.timers) {
  setObjectName(QStringLiteral("ticketDetailPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget(this);
  new QVBoxLayout(body_);
  body_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body_, 1);
  replyBar_ = new QWidget(this);
  auto* bar = new QHBoxLayout(replyBar_);
  bar->setContentsMargins(12, 8, 12, 12);
  reply_ = new QLineEdit(replyBar_);
  reply_->setObjectName(QStringLiteral("ticketReplyField"));
  reply_->setPlaceholderText(pageText("inputReplyContent"));
  reply_->setAccessibleName(pageText("inputReplyContent"));
  send_ = new QPushButton(pageText("send"), replyBar_);
  send_->setObjectName(QStringLiteral("ticketSendButton"));
  send_->setAccessibleName(pageText("send"));
  bar->addWidget(reply_, 1);
  bar->addWidget(send_);
  column->addWidget(replyBar_);
  connect(reply_, &QLineEdit::returnPressed, this, [this] { sendTicketReply(); });
  connect(send_, &QPushButton::clicked, this, [this] { sendTicketReply(); });

  auto* refresh = controls::makeActionButton(controls::glyph::kRefresh, pageText("refresh"), this);
  refresh->setObjectName(QStringLiteral("ticketDetailRefresh"));
  connect(refresh, &QToolButton::clicked, this,
          [this] { account::runDetached(loadTicketDetail()); });
  close_ = controls::makeActionButton(controls::glyph::kClose, pageText("closeTicket"), this);
  close_->setObjectName(QStringLiteral("ticketDetailClose"));
  connect(close_, &QToolButton::clicked, this, [this] { closeTicketFromDetail(); });

  watch_ = std::make_unique<ActivityWatch>(
      s_.activity, [this] { startAutoRefresh(); }, [this] { stopAutoRefresh(); });
  render();
  account::runDetached(loadTicketDetail(true));
}

TicketDetailPage::~TicketDetailPage() {
  *alive_ = false;
  stopAutoRefresh();
  watch_.reset();
}

void TicketDetailPage::startAutoRefresh() {
  if (!ticket_ || !ticket_->open()) return;
  timer_.start(8000, [this] { account::runDetached(pollTicketDetail()); });
}

void TicketDetailPage::apply(Ticket ticket) {
  messageCount_ = ticket.messageCount();
  ticket_ = std::move(ticket);
}

async::Future<void> TicketDetailPage::loadTicketDetail(bool first) {
  if (first) loading_ = true;
  error_.reset();
  render();
  auto alive = alive_;
  try {
    auto reply = co_await s_.client().getTicket(id_);
    if (!*alive) co_return;
    apply(readTicket(reply, "getTicketDetailFailed"));
    loading_ = false;
    render();
    if (first) {
      startAutoRefresh();
      scrollToBottom();
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    error_ = shop::failureText(e);
    loading_ = false;
    render();
  }
}

async::Future<void> TicketDetailPage::pollTicketDetail() {
  if (polling_) co_return;
  polling_ = true;
  auto alive = alive_;
  try {
    auto reply = co_await s_.client().getTicket(id_);
    if (!*alive) co_return;
    Ticket ticket = readTicket(reply, "getTicketDetailFailed");
    const bool grew = ticket.messageCount() > messageCount_;
    apply(std::move(ticket));
    if (!ticket_->open()) stopAutoRefresh();
    render();
    if (grew) scrollToBottom();
  } catch (const std::exception&) {
    // A failed poll is silent; the next one tries again.
  }
  if (*alive) polling_ = false;
}

void TicketDetailPage::sendTicketReply() {
  if (sending_ || !throttle_.pass(*s_.timers)) return;
  account::runDetached(sendFlow());
}

async::Future<void> TicketDetailPage::sendFlow() {
  const QString text = reply_->text().trimmed();
  if (text.isEmpty()) co_return;
  sending_ = true;
  render();
  auto alive = alive_;
  try {
    const bool accepted = co_await s_.client().replyTicket(id_, text.toStdString());
    if (!*alive) co_return;
    if (!accepted) {
      // The panel said no: the text stays for another try.
      showSupportSnack(this, s_, pageText("replyFailed"), SnackColour::red);
    } else {
      reply_->clear();
      auto reply = co_await s_.client().getTicket(id_);
      if (!*alive) co_return;
      apply(readTicket(reply, "getTicketDetailFailed"));
      render();
      scrollToBottom();
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    // A failed send keeps the text; a failed reload after a sent reply has cleared it.
    showSupportSnack(this, s_,
                     pageText("replyFailed") + QLatin1Char(':') + qs(shop::failureText(e)),
                     SnackColour::red);
  }
  sending_ = false;
  render();
}

void TicketDetailPage::closeTicketFromDetail() {
  if (!throttle_.pass(*s_.timers)) return;
  account::runDetached(closeFlow());
}

async::Future<void> TicketDetailPage::closeFlow() {
  auto alive = alive_;
  try {
    const bool closed = co_await s_.client().closeTicket(id_);
    if (!*alive) co_return;
    if (!closed) {
      // A refusal is no close: the page stays, with its polls.
      showSupportSnack(this, s_, pageText("failedToCloseTicket"), SnackColour::red);
      co_return;
    }
    stopAutoRefresh();
    showSupportSnack(this, s_, pageText("ticketClosed"), SnackColour::green);
    if (onClose) onClose(true);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    showSupportSnack(this, s_,
                     pageText("failedToCloseTicket") + QLatin1Char(':') + qs(shop::failureText(e)),
                     SnackColour::red);
  }
}

void TicketDetailPage::scrollToBottom() {
  ++scrolls_;
  // After the next frame, when the new messages have their size.
  QTimer::singleShot(0, this, [this] {
    if (!scroll_) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    auto* move = new QPropertyAnimation(bar, "value", bar);
    move->setDuration(300);
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    move->setEasingCurve(curve);
    move->setStartValue(bar->value());
    move->setEndValue(bar->maximum());
    move->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

void TicketDetailPage::render() {
  const bool open = ticket_ && ticket_->open();
  close_->setVisible(open);
  replyBar_->setVisible(open && !loading_ && !error_);
  send_->setEnabled(!sending_);
  send_->setText(sending_ ? QStringLiteral("…") : pageText("send"));
  scroll_ = nullptr;
  QWidget* state = supportStateView(
      body_, loading_ || (!error_ && !ticket_), error_, false, {},
      [this] { account::runDetached(loadTicketDetail()); }, QStringLiteral("ticketDetailState"));
  if (state) {
    replaceView(body_, state);
    return;
  }
  QVBoxLayout* column = nullptr;
  auto* scroll = static_cast<QScrollArea*>(shop::scrollingColumn(body_, column));
  scroll_ = scroll;
  const Ticket& t = *ticket_;
  auto* header = new QFrame(scroll);
  header->setFrameShape(QFrame::StyledPanel);
  auto* headerColumn = new QVBoxLayout(header);
  auto* top = new QHBoxLayout;
  auto* subject = shop::shopLabel(qs(t.subject), header, true, 18);
  subject->setObjectName(QStringLiteral("ticketSubject"));
  top->addWidget(subject, 1);
  auto* status = shop::shopLabel(ticketStatusText(t.status), header);
  status->setObjectName(QStringLiteral("ticketStatusChip"));
  status->setStyleSheet(t.open() ? QStringLiteral("background: #D1E4FF; color: #001D36;"
                                                  " border-radius: 8px; padding: 2px 8px")
                                 : QStringLiteral("border: 1px solid palette(mid);"
                                                  " border-radius: 8px; padding: 2px 8px"));
  top->addWidget(status);
  headerColumn->addLayout(top);
  auto* second = new QHBoxLayout;
  auto* level =
      shop::shopLabel(pageText("priority") + QLatin1Char(':') + ticketLevelText(t.level), header);
  level->setObjectName(QStringLiteral("ticketLevelChip"));
  level->setStyleSheet(t.level == 2   ? QStringLiteral("background: #FFDAD6; color: #410002;"
                                                         " border-radius: 8px; padding: 2px 8px")
                       : t.level == 1 ? QStringLiteral("background: #DAE2F9; color: #131C2B;"
                                                       " border-radius: 8px; padding: 2px 8px")
                                      : QStringLiteral("border: 1px solid palette(mid);"
                                                       " border-radius: 8px; padding: 2px 8px"));
  second->addWidget(level);
  second->addStretch(1);
  second->addWidget(shop::shopLabel(formatTicketTime(t.createdAt), header));
  headerColumn->addLayout(second);
  column->addWidget(header);
  if (!t.messages || t.messages->empty()) {
    auto* none = shop::shopLabel(pageText("noTicket"), scroll);
    none->setAlignment(Qt::AlignCenter);
    column->addWidget(none);
  } else {
    for (std::size_t i = 0; i < t.messages->size(); ++i) {
      const TicketMessage& m = (*t.messages)[i];
      auto* card = new QWidget(scroll);
      card->setObjectName(QStringLiteral("ticketMessage"));
      auto* cardColumn = new QVBoxLayout(card);
      cardColumn->setSpacing(4);
      auto* bubble = shop::shopLabel(qs(m.message), card);
      bubble->setObjectName(m.isMe ? QStringLiteral("myMessage") : QStringLiteral("staffMessage"));
      bubble->setTextInteractionFlags(Qt::TextSelectableByMouse);
      bubble->setStyleSheet(m.isMe ? QStringLiteral("background: #D1E4FF; color: #001D36;"
                                                    " border-radius: 12px; padding: 8px 12px")
                                   : QStringLiteral("background: palette(midlight);"
                                                    " border-radius: 12px; padding: 8px 12px"));
      auto* time = shop::shopLabel(formatTicketTime(m.createdAt), card);
      time->setObjectName(QStringLiteral("ticketMessageTime"));
      QFont small = time->font();
      small.setPointSizeF(small.pointSizeF() * 0.85);
      time->setFont(small);
      // A row rather than an alignment: the bubble keeps its height for its width, so a long
      // message wraps instead of being cut.
      bubble->setMaximumWidth(340);
      auto* row = new QHBoxLayout;
      if (m.isMe) row->addStretch(1);
      row->addWidget(bubble);
      if (!m.isMe) row->addStretch(1);
      cardColumn->addLayout(row);
      cardColumn->addWidget(time, 0, m.isMe ? Qt::AlignRight : Qt::AlignLeft);
      column->addWidget(card);
      if (i + 1 < t.messages->size()) {
        auto* line = new QFrame(scroll);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setStyleSheet(QStringLiteral("color: palette(midlight)"));
        column->addWidget(line);
      }
    }
  }
  column->addStretch(1);
  replaceView(body_, scroll);
}

async::Future<std::optional<bool>> openTicketDetailSheet(QWidget* context, const SupportServices& s,
                                                         Int id) {
  return controls::openAdaptive<bool>(
      context, {450, false, std::nullopt},
      [&](QWidget* parent, SheetType type, const controls::ModalAnswer<bool>& a) -> QWidget* {
        auto* page = new TicketDetailPage(s, id, type);
        page->onClose = [a](bool result) { a.close(result); };
        QList<QWidget*> actions{
            page->findChild<QToolButton*>(QStringLiteral("ticketDetailRefresh")),
            page->findChild<QToolButton*>(QStringLiteral("ticketDetailClose"))};
        auto* frame =
            new controls::SheetFrame(type, pageText("ticketDetail"), page, actions, parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      });
}

}  // namespace tessik::app::support
