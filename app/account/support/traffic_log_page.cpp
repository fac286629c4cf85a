#include "account/support/traffic_log_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "controls/adaptive.h"
#include "shop/shop_services.h"
#include "shop/shop_widgets.h"

namespace tessik::app::support {

using account::pageText;
using shop::qs;

namespace {

// A waiter on the page timers.
async::Future<void> pause(Timers& timers, std::int64_t ms) {
  async::Promise<void> done;
  timers.start(ms, [done]() mutable { done.set(); });
  return done.future();
}

QWidget* trafficColumn(const QString& icon, const QString& label, const QString& value,
                       const QString& colour, const QString& name, QWidget* parent) {
  auto* column = new QWidget(parent);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(4, 4, 4, 4);
  auto* title = shop::shopLabel(icon + QLatin1Char(' ') + label, column);
  QFont small = title->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  title->setFont(small);
  title->setAlignment(Qt::AlignCenter);
  auto* text = shop::shopLabel(value, column, true);
  text->setObjectName(name);
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(QStringLiteral("color: %1").arg(colour));
  layout->addWidget(title);
  layout->addWidget(text);
  return column;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(50);
  line->setStyleSheet(QStringLiteral("color: palette(midlight)"));
  return line;
}

}  // namespace

TrafficLogPage::TrafficLogPage(SupportServices services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)) {
  setObjectName(QStringLiteral("trafficLogPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget(this);
  new QVBoxLayout(body_);
  body_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body_);
  refresh_ = controls::makeActionButton(controls::glyph::kRefresh, pageText("refresh"), this);
  refresh_->setObjectName(QStringLiteral("trafficLogRefresh"));
  connect(refresh_, &QToolButton::clicked, this,
          [this] { account::runDetached(refreshTrafficLog()); });
  render();
  account::runDetached(loadTrafficLog());
}

TrafficLogPage::~TrafficLogPage() {
  *alive_ = false;
}

async::Future<void> TrafficLogPage::loadTrafficLog() {
  loading_ = true;
  error_.reset();
  render();
  auto alive = alive_;
  try {
    auto reply = co_await s_.client().getTrafficLog();
    if (!*alive) co_return;
    records_ = readAll(reply, &trafficLogFromJson, "getTrafficLogFailed");
    loading_ = false;
    render();
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    error_ = shop::failureText(e);
    loading_ = false;
    render();
  }
}

async::Future<void> TrafficLogPage::refreshTrafficLog() {
  if (refreshing_) co_return;
  refreshing_ = true;
  render();
  auto alive = alive_;
  co_await loadTrafficLog();
  if (!*alive) co_return;
  co_await pause(*s_.timers, 500);
  if (!*alive) co_return;
  refreshing_ = false;
  render();
}

void TrafficLogPage::render() {
  refresh_->setEnabled(!refreshing_);
  QWidget* state = supportStateView(
      body_, loading_, error_ ? std::optional<std::string>("⚠ " + *error_) : std::nullopt,
      records_.empty(), QStringLiteral("▥ ") + pageText("noTrafficRecord"),
      [this] { account::runDetached(loadTrafficLog()); }, QStringLiteral("trafficLogState"));
  if (state) {
    replaceView(body_, state);
    return;
  }
  QVBoxLayout* column = nullptr;
  QWidget* scroll = shop::scrollingColumn(body_, column);
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  for (const TrafficLog& r : records_) {
    auto* card = new QFrame(scroll);
    card->setObjectName(QStringLiteral("trafficRecord"));
    card->setFrameShape(QFrame::StyledPanel);
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(0, 0, 0, 4);
    auto* strip = new QWidget(card);
    strip->setObjectName(QStringLiteral("trafficStrip"));
    strip->setAttribute(Qt::WA_StyledBackground);
    strip->setStyleSheet(QStringLiteral("#trafficStrip { background: rgba(209, 228, 255, %1); }")
                             .arg(dark ? 0.3 : 0.5));
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(12, 6, 12, 6);
    auto* date = shop::shopLabel(formatTrafficDate(r.recordAt), strip);
    date->setObjectName(QStringLiteral("trafficDate"));
    stripRow->addWidget(date);
    stripRow->addStretch(1);
    auto* rate = shop::shopLabel(
        pageText("magnification") + QLatin1Char(':') + qs(r.serverRate) + QLatin1Char('x'), strip);
    rate->setObjectName(QStringLiteral("trafficRate"));
    rate->setStyleSheet(
        QStringLiteral("border: 1px solid palette(mid); border-radius: 8px;"
                       " padding: 2px 8px"));
    stripRow->addWidget(rate);
    cardColumn->addWidget(strip);
    auto* row = new QHBoxLayout;
    row->addWidget(trafficColumn(QStringLiteral("↑"), pageText("upload"), formatTrafficBytes(r.u),
                                 QStringLiteral("#0061A4"), QStringLiteral("trafficUpload"), card),
                   1);
    row->addWidget(divider(card));
    row->addWidget(
        trafficColumn(QStringLiteral("↓"), pageText("download"), formatTrafficBytes(r.d),
                      QStringLiteral("#535F70"), QStringLiteral("trafficDownload"), card),
        1);
    row->addWidget(divider(card));
    row->addWidget(
        trafficColumn(QStringLiteral("Σ"), pageText("total"), formatTrafficBytes(r.u + r.d),
                      QStringLiteral("#6B5778"), QStringLiteral("trafficTotal"), card),
        1);
    cardColumn->addLayout(row);
    column->addWidget(card);
  }
  column->addStretch(1);
  replaceView(body_, scroll);
}

void openTrafficLog(QWidget* context, const SupportServices& s) {
  shop::openSheetPage(context, pageText("trafficDetail"), [&](const controls::ModalAnswer<bool>&) {
    auto* page = new TrafficLogPage(s);
    return shop::SheetPage{page, {page->refreshButton()}};
  });
}

}  // namespace tessik::app::support
