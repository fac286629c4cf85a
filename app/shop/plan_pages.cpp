#include "shop/plan_pages.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "l10n/message_loader.h"
#include "panel/panel_client.h"
#include "shop/order_payment_page.h"
#include "shop/shop_widgets.h"

namespace tessik::app::shop {

namespace {

QLabel* text(const QString& t, QWidget* parent, bool bold = false, int px = 0) {
  return shopLabel(t, parent, bold, px);
}

// The markup content's look: accent-coloured bold and links, small spacing.
QString planContentStyle() {
  return QStringLiteral(
      "<style>strong{color:#1565C0;font-weight:bold;}a{color:#1565C0;text-decoration:underline;}"
      "p,ul,li{margin:2px 0;}</style>");
}

bool anyPeriodPrice(const Plan& p) {
  return p.monthPrice || p.quarterPrice || p.halfYearPrice || p.yearPrice || p.twoYearPrice ||
         p.threeYearPrice;
}

}  // namespace

PlanContent parsePlanContent(const std::string& content) {
  const Json j = Json::parse(content, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return content;
  std::vector<PlanFeature> features;
  for (const Json& e : j) {
    PlanFeature f;
    if (e.is_object()) {
      if (auto it = e.find("feature"); it != e.end() && !it->is_null()) {
        f.feature = it->is_string() ? it->get<std::string>() : it->dump();
      }
      if (auto it = e.find("support"); it != e.end()) f.support = *it == Json(true);
    }
    features.push_back(std::move(f));
  }
  return features;
}

std::optional<std::pair<Int, const char*>> firstPlanPrice(const Plan& p) {
  const std::array<std::pair<const std::optional<Int>*, const char*>, 8> prices{{
      {&p.monthPrice, "month"},
      {&p.quarterPrice, "quarter"},
      {&p.halfYearPrice, "halfYear"},
      {&p.yearPrice, "year"},
      {&p.twoYearPrice, "twoYear"},
      {&p.threeYearPrice, "threeYear"},
      {&p.onetimePrice, "oneTime"},
      {&p.resetPrice, "resetPrice"},
  }};
  for (const auto& [price, key] : prices) {
    if (*price) return std::make_pair(**price, key);
  }
  return std::nullopt;
}

std::string planTrafficText(std::optional<Int> traffic) {
  if (!traffic || *traffic == 0) return shopText("unlimited").toStdString();
  return std::to_string(*traffic) + " GB";
}

bool planInCategory(const Plan& p, PlanFilter filter) {
  switch (filter) {
    case PlanFilter::all:
      return true;
    case PlanFilter::periodic:
      return anyPeriodPrice(p);
    case PlanFilter::onetime:
      return !anyPeriodPrice(p) && (p.onetimePrice || p.resetPrice);
  }
  return false;
}

int planFilterPage(PlanFilter filter) {
  return static_cast<int>(filter);
}

PlanFilter planFilterOfPage(int page) {
  return static_cast<PlanFilter>(std::clamp(page, 0, 2));
}

bool isOpenablePlanLink(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https" || scheme == "mailto");
}

// ---- category pager ------------------------------------------------------------------------

CategoryPager::CategoryPager(QWidget* parent) : QWidget(parent), strip_(new QWidget(this)) {
  setObjectName(QStringLiteral("plansPager"));
}

void CategoryPager::setPages(std::vector<QWidget*> pages, std::vector<QString> names, int current) {
  if (slide_) slide_->stop();
  for (QWidget* p : pages_) p->deleteLater();
  pages_ = std::move(pages);
  names_ = std::move(names);
  for (QWidget* p : pages_) p->setParent(strip_);
  current_ = current;
  place();
  settled();
}

void CategoryPager::settled() {
  // Only the shown page is on screen (and to screen readers) between slides.
  for (std::size_t p = 0; p < pages_.size(); ++p)
    pages_[p]->setVisible(static_cast<int>(p) == current_);
  const auto i = static_cast<std::size_t>(current_);
  setAccessibleDescription(i < names_.size() ? names_[i] : QString());
}

bool CategoryPager::sliding() const {
  return slide_ && slide_->state() == QAbstractAnimation::Running;
}

void CategoryPager::slideTo(int page) {
  page = std::clamp(page, 0, std::max(0, static_cast<int>(pages_.size()) - 1));
  if (page == current_ && !sliding()) return;
  current_ = page;
  if (slide_) slide_->stop();
  slide_ = new QPropertyAnimation(strip_, "pos", this);
  slide_->setDuration(kSlideMs);
  // The ease-out cubic curve: control points (0.215, 0.61) and (0.355, 1.0).
  slide_->setEasingCurve(QEasingCurve::OutCubic);
  slide_->setEndValue(QPoint(-current_ * width(), 0));
  setAccessibleDescription({});
  for (QWidget* p : pages_) p->show();
  connect(slide_, &QPropertyAnimation::finished, this, [this] { settled(); });
  slide_->start(QAbstractAnimation::DeleteWhenStopped);
}

void CategoryPager::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wasSliding = sliding();
  if (slide_) slide_->stop();
  place();
  if (wasSliding) settled();
}

void CategoryPager::place() {
  const int w = width();
  const int h = height();
  strip_->setGeometry(-current_ * w, 0, w * std::max<int>(1, pages_.size()), h);
  for (std::size_t i = 0; i < pages_.size(); ++i)
    pages_[i]->setGeometry(static_cast<int>(i) * w, 0, w, h);
}

// ---- plans page ---------------------------------------------------------------------------

PlansPage::PlansPage(ShopServices services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)) {
  setObjectName(QStringLiteral("plansPage"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 8, 12, 4);
  bar->addWidget(text(shopText("plans"), this, true, 20), 1);
  refresh_ = new QToolButton(this);
  refresh_->setToolTip(shopText("refresh"));
  refresh_->setAccessibleName(shopText("refresh"));
  bar->addWidget(refresh_);
  col->addLayout(bar);
  body_ = new QWidget(this);
  new QVBoxLayout(body_);
  body_->layout()->setContentsMargins(0, 0, 0, 0);
  col->addWidget(body_, 1);
  connect(refresh_, &QToolButton::clicked, this, [this] { refreshPlanList(); });
  symbol_ = s_.currencySymbol();
  sessionSub_ = s_.panel->session().listenToChanges([this] {
    if (s_.currencySymbol() == symbol_) return;
    symbol_ = s_.currencySymbol();
    if (!loading_ && !error_ && !all_.empty()) render();
  });
  render();
  loadPlanList();
}

PlansPage::~PlansPage() {
  *alive_ = false;
}

void PlansPage::loadPlanList() {
  runDetached(loadFlow());
}

async::Future<void> PlansPage::loadFlow() {
  auto alive = alive_;
  loading_ = true;
  error_.reset();
  render();
  try {
    auto reply = co_await s_.client().fetchPlans();
    if (!*alive) co_return;
    if (onPlansArrived) onPlansArrived();
    contents_.clear();
    for (const Plan& p : reply.data) {
      if (p.content && !p.content->empty()) contents_.emplace(p.id, parsePlanContent(*p.content));
    }
    all_ = std::move(reply.data);
    loading_ = false;
    paintPending_ = true;
    render();
  } catch (...) {
    auto failure = std::current_exception();
    if (!*alive) co_return;
    if (panel::isLoginExpiredError(failure)) {
      runDetached(s_.panel->session().logoutAndGoToLogin());
      co_return;
    }
    error_ = shopText("getPlanDetailFailed").toStdString();
    loading_ = false;
    render();
  }
}

void PlansPage::refreshPlanList() {
  runDetached(refreshFlow());
}

async::Future<void> PlansPage::refreshFlow() {
  auto alive = alive_;
  if (refreshing_) co_return;
  refreshing_ = true;
  render();
  co_await loadFlow();
  co_await async::delay(*s_.timers, 500);
  if (!*alive) co_return;
  refreshing_ = false;
  render();
}

void PlansPage::selectCategory(PlanFilter filter) {
  if (filter == category_) return;
  category_ = filter;
  checkSegment();
  if (pager_) pager_->slideTo(planFilterPage(filter));
}

void PlansPage::swipeCategory(int step) {
  const int page = std::clamp(planFilterPage(category_) + step, 0, 2);
  selectCategory(planFilterOfPage(page));
}

void PlansPage::checkSegment() {
  if (!segments_) return;
  if (auto* b = segments_->button(planFilterPage(category_))) b->setChecked(true);
}

void PlansPage::openPlanFromList(Int planId) {
  runDetached(openFlow(planId));
}

async::Future<void> PlansPage::openFlow(Int planId) {
  auto alive = alive_;
  if (busy_.count(planId)) co_return;
  busy_.insert(planId);
  render();
  try {
    auto detail = co_await s_.client().fetchPlanDetail(planId);
    if (!*alive) co_return;
    busy_.erase(planId);
    render();
    openPlanPurchasePage(this, s_, std::move(detail));
  } catch (...) {
    auto failure = std::current_exception();
    if (!*alive) co_return;
    busy_.erase(planId);
    render();
    if (panel::isLoginExpiredError(failure)) {
      runDetached(s_.panel->session().logoutAndGoToLogin());
      co_return;
    }
    showSnack(this, s_, shopText("gettingPlanInfoFailed") + ": " + qs(failureText(failure)), 4000,
              SnackTone::failure);
  }
}

void PlansPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  const int cols = w > 960 ? 3 : w > 600 ? 2 : 1;
  if (cols != columns_ && !loading_ && !error_ && !all_.empty()) render();
}

void PlansPage::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (paintPending_) {
    paintPending_ = false;
    if (onPainted) onPainted();
  }
}

void PlansPage::render() {
  setRefreshBusy(refresh_, refreshing_);
  pager_ = nullptr;
  segments_ = nullptr;
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  if (loading_) {
    auto* l = text(QStringLiteral("…"), body_);
    l->setAlignment(Qt::AlignCenter);
    content_ = l;
  } else if (error_) {
    content_ = messageView(
        body_, qs(*error_), [this] { loadPlanList(); }, QStringLiteral("plansError"));
  } else if (all_.empty()) {
    content_ = new QWidget(body_);
    auto* col = new QVBoxLayout(content_);
    col->addStretch(1);
    for (const char* key : {"noPlanUse", "switchCategory"}) {
      auto* l = text(shopText(key), content_);
      l->setAlignment(Qt::AlignCenter);
      col->addWidget(l);
    }
    col->addStretch(1);
  } else {
    content_ = new QWidget(body_);
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    auto* segments = new QHBoxLayout;
    segments->setContentsMargins(12, 0, 12, 0);
    segments_ = new QButtonGroup(content_);
    const std::array<std::pair<PlanFilter, const char*>, 3> cats{
        {{PlanFilter::all, "all"},
         {PlanFilter::periodic, "periodic"},
         {PlanFilter::onetime, "oneTimePrice"}}};
    for (const auto& [filter, key] : cats) {
      auto* b = new QPushButton(shopText(key), content_);
      b->setAccessibleName(shopText(key));
      b->setCheckable(true);
      b->setChecked(filter == category_);
      segments_->addButton(b, planFilterPage(filter));
      connect(b, &QPushButton::clicked, this, [this, f = filter] { selectCategory(f); });
      segments->addWidget(b, 1);
    }
    col->addLayout(segments);
    pager_ = new CategoryPager(content_);
    std::vector<QWidget*> pages;
    std::vector<QString> names;
    for (const auto& [filter, key] : cats) {
      pages.push_back(buildCategory(filter));
      names.push_back(shopText(key));
    }
    pager_->setPages(std::move(pages), std::move(names), planFilterPage(category_));
    col->addWidget(pager_, 1);
  }
  body_->layout()->addWidget(content_);
}

QWidget* PlansPage::buildCategory(PlanFilter filter) {
  std::vector<const Plan*> plans;
  for (const Plan& p : all_) {
    if (planInCategory(p, filter)) plans.push_back(&p);
  }
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setObjectName(QStringLiteral("plansScroll"));
  scroll->viewport()->setBackgroundRole(QPalette::Window);
  auto* inner = new QWidget;
  scroll->setWidget(inner);
  DragGestures::install(
      scroll, [this] { loadPlanList(); }, [this](int step) { swipeCategory(step); });
  if (plans.empty()) {
    auto* col = new QVBoxLayout(inner);
    col->addStretch(1);
    for (const char* key : {"noPlanUse", "switchCategory"}) {
      auto* l = text(shopText(key), inner);
      l->setAlignment(Qt::AlignCenter);
      col->addWidget(l);
    }
    col->addStretch(1);
    return scroll;
  }
  const int w = std::max(width(), 1);
  columns_ = w > 960 ? 3 : w > 600 ? 2 : 1;
  const int cardWidth = (w - 24 - (columns_ - 1) * 10) / columns_;
  auto* grid = new QGridLayout(inner);
  grid->setContentsMargins(12, 8, 12, 24);
  grid->setSpacing(10);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    grid->addWidget(buildCard(*plans[i], cardWidth), static_cast<int>(i) / columns_,
                    static_cast<int>(i) % columns_, Qt::AlignTop);
  }
  grid->setRowStretch(static_cast<int>((plans.size() + columns_ - 1) / columns_), 1);
  return scroll;
}

QWidget* PlansPage::buildCard(const Plan& plan, int width) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("planCard"));
  card->setAccessibleName(qs(plan.name));
  card->setMinimumWidth(std::max(120, width - 2));
  card->setStyleSheet(QStringLiteral(
      "QFrame#planCard{border:1px solid rgba(0,0,0,0.15);border-radius:12px;background:white;}"));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(14, 12, 14, 12);
  auto* header = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  auto* name = new QLabel(card);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPixelSize(16);
  name->setFont(bold);
  name->setText(name->fontMetrics().elidedText(qs(plan.name), Qt::ElideRight, width / 2));
  left->addWidget(name);
  auto* chip = text(qs(planTrafficText(plan.transferEnable)), card);
  chip->setStyleSheet(
      QStringLiteral("background:#E3F2FD;border-radius:8px;padding:2px 8px;color:#1565C0;"));
  left->addWidget(chip, 0, Qt::AlignLeft);
  header->addLayout(left, 1);
  if (const auto price = firstPlanPrice(plan)) {
    auto* right = new QVBoxLayout;
    auto* amount = text(qs(formatMoney(price->first, s_.currencySymbol())), card, true, 18);
    amount->setAlignment(Qt::AlignRight);
    amount->setStyleSheet(QStringLiteral("color:#1565C0;"));
    auto* period = text(shopText(price->second), card);
    period->setAlignment(Qt::AlignRight);
    right->addWidget(amount);
    right->addWidget(period);
    header->addLayout(right);
  }
  col->addLayout(header);
  if (auto it = contents_.find(plan.id); it != contents_.end()) {
    if (const auto* features = std::get_if<std::vector<PlanFeature>>(&it->second)) {
      for (const PlanFeature& f : *features) {
        auto* line =
            text((f.support ? QStringLiteral("✔ ") : QStringLiteral("✘ ")) + qs(f.feature), card);
        line->setStyleSheet(f.support ? QStringLiteral("color:#2E7D32;")
                                      : QStringLiteral("color:#9E9E9E;"));
        col->addWidget(line);
      }
    } else {
      auto* html = new QLabel(card);
      html->setObjectName(QStringLiteral("planContent"));
      html->setTextFormat(Qt::RichText);
      html->setWordWrap(true);
      html->setStyleSheet(QStringLiteral("font-size:13px;"));
      html->setText(planContentStyle() + qs(std::get<std::string>(it->second)));
      html->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
      connect(html, &QLabel::linkActivated, this, [this](const QString& link) {
        const QUrl url(link);
        if (isOpenablePlanLink(url) && s_.launchUrl) s_.launchUrl(url);
      });
      col->addWidget(html);
    }
  }
  auto* buy = new QPushButton(card);
  buy->setObjectName(QStringLiteral("planBuy"));
  buy->setMinimumHeight(44);
  const bool busy = busy_.count(plan.id) != 0;
  buy->setText(busy ? QStringLiteral("…") : shopText("buy"));
  buy->setAccessibleName(shopText("buy") + " " + qs(plan.name));
  buy->setEnabled(!busy);
  buy->setStyleSheet(QStringLiteral(
      "QPushButton{background:#1565C0;color:white;border-radius:10px;font-weight:bold;}"
      "QPushButton:disabled{background:#90A4AE;}"));
  connect(buy, &QPushButton::clicked, this, [this, id = plan.id] { openPlanFromList(id); });
  col->addWidget(buy);
  return card;
}

// ---- plan purchase page -------------------------------------------------------------------

PlanPurchasePage::PlanPurchasePage(ShopServices services, panel::PlanDetail plan, bool forReset,
                                   controls::ModalAnswer<bool> answer, QWidget* parent)
    : QWidget(parent),
      s_(std::move(services)),
      plan_(std::move(plan)),
      forReset_(forReset),
      answer_(std::move(answer)) {
  setObjectName(QStringLiteral("planPurchasePage"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  const TitleBar bar = makeTitleBar(this, shopText("planDetail"), true);
  refresh_ = bar.refresh;
  auto* back = bar.back;
  col->addLayout(bar.layout);
  body_ = new QWidget(this);
  new QVBoxLayout(body_);
  body_->layout()->setContentsMargins(0, 0, 0, 0);
  col->addWidget(body_, 1);
  couponField_ = new QLineEdit(this);
  couponField_->setPlaceholderText(shopText("couponCodeInput"));
  couponField_->setAccessibleName(shopText("couponCodeInput"));
  buy_ = new QPushButton(this);
  buy_->setObjectName(QStringLiteral("buyNow"));
  buy_->setMinimumHeight(50);
  buy_->setStyleSheet(QStringLiteral(
      "QPushButton{background:#1565C0;color:white;border-radius:12px;font-weight:bold;"
      "font-size:16px;} QPushButton:disabled{background:#BDBDBD;}"));
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(16, 8, 16, 12);
  bottom->addWidget(buy_);
  col->addLayout(bottom);
  connect(back, &QPushButton::clicked, this, [this] { answer_.dismiss(); });
  connect(refresh_, &QToolButton::clicked, this, [this] { refreshPlanPurchase(); });
  connect(buy_, &QPushButton::clicked, this, [this] { buyNow(); });
  connect(couponField_, &QLineEdit::returnPressed, this, [this] { checkCouponCode(); });
  // The options follow the subscription (the reset package) and the prices the currency
  // symbol while the page is shown.
  shownInfo_ = s_.panel->session().subscribeInfo();
  shownSymbol_ = s_.currencySymbol();
  sessionSub_ = s_.panel->session().listenToChanges([this] {
    const auto& info = s_.panel->session().subscribeInfo();
    if (valueEquals(info, shownInfo_) && s_.currencySymbol() == shownSymbol_) return;
    shownInfo_ = info;
    shownSymbol_ = s_.currencySymbol();
    render();
  });
  render();
}

PlanPurchasePage::~PlanPurchasePage() {
  *alive_ = false;
}

std::vector<PeriodOption> PlanPurchasePage::options() const {
  return buildPeriodOptions(plan_, s_.panel->session().subscribeInfo(), s_.nowMs ? s_.nowMs() : 0);
}

void PlanPurchasePage::applySelectionRules() {
  const auto opts = options();
  if (opts.empty()) return;
  const auto has = [&](const std::string& type) {
    return std::any_of(opts.begin(), opts.end(), [&](const auto& o) { return o.type == type; });
  };
  if (!firstSelectionScheduled_) {
    firstSelectionScheduled_ = true;
    QPointer<PlanPurchasePage> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, this] {
          if (!self || selected_) return;
          const auto now = options();
          if (now.empty()) return;
          const bool reset = forReset_ && std::any_of(now.begin(), now.end(), [](const auto& o) {
                               return o.type == kResetPriceKey && !o.isLoading;
                             });
          selected_ = reset ? std::string(kResetPriceKey) : now.front().type;
          render();
        },
        Qt::QueuedConnection);
  } else if (selected_ && !has(*selected_)) {
    QPointer<PlanPurchasePage> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, this] {
          if (!self) return;
          const auto now = options();
          if (!now.empty()) selected_ = now.front().type;
          render();
        },
        Qt::QueuedConnection);
  }
}

void PlanPurchasePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wide = window()->width() > 600;
  if (wide != wide_) {
    wide_ = wide;
    render();
  }
}

void PlanPurchasePage::selectPeriod(const std::string& type) {
  for (const auto& o : options()) {
    if (o.type == type && !o.isLoading) {
      selected_ = type;
      render();
      return;
    }
  }
}

void PlanPurchasePage::render() {
  const std::string sym = s_.currencySymbol();
  const auto money = [&](Int c) { return qs(formatMoney(c, sym)); };
  setRefreshBusy(refresh_, refreshing_);
  const auto opts = options();
  const PeriodOption* chosen = nullptr;
  for (const auto& o : opts) {
    if (selected_ && o.type == *selected_) chosen = &o;
  }
  // The coupon field outlives each rebuild: what the user typed stays.
  couponField_->setParent(nullptr);
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  auto* scroll = new QScrollArea(body_);
  scroll->setObjectName(QStringLiteral("purchaseScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  DragGestures::install(scroll, [this] { refreshPlanPurchase(); });
  auto* page = new QWidget;
  scroll->setWidget(page);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 12, 16, 12);
  col->setSpacing(10);

  auto* header = new QFrame(page);
  header->setObjectName(QStringLiteral("planHeader"));
  header->setStyleSheet(
      QStringLiteral("QFrame#planHeader{background:#E3F2FD;border-radius:12px;}"));
  auto* hcol = new QVBoxLayout(header);
  hcol->addWidget(text(qs(plan_.name), header, true, 18));
  const QString device = plan_.deviceLimit ? QString::number(*plan_.deviceLimit)
                                           : shopText("subjectToPackageDescription");
  hcol->addWidget(text(shopText("traffic") + ":" + QString::number(plan_.transferEnable) +
                           "GB  |  " + shopText("device") + ":" + device,
                       header));
  col->addWidget(header);

  col->addWidget(text(shopText("selectPricePeriod"), page, true));
  auto* grid = new QGridLayout;
  grid->setSpacing(6);
  const int cols = wide_ ? 3 : 2;
  for (std::size_t i = 0; i < opts.size(); ++i) {
    const PeriodOption& o = opts[i];
    const bool isChosen = chosen && chosen->type == o.type;
    const bool reset = o.type == kResetPriceKey;
    auto* tile = new QPushButton(page);
    tile->setObjectName(QStringLiteral("periodTile"));
    tile->setMinimumHeight(wide_ ? 75 : 70);
    QString label = shopText(o.labelKey);
    if (isChosen) {
      label += QStringLiteral("  ✓");
    } else if (reset) {
      label += o.isLoading ? QStringLiteral("  …") : QStringLiteral("  ⟳");
    }
    QString line2;
    if (reset) line2 = shopText(o.isLoading ? "checkingEligibility" : "resetTraffic") + "\n";
    QString price;
    if (reset && o.isLoading) {
      price = QStringLiteral("验证中...");
    } else {
      const Int after = applyCouponToPrice(o.price, coupon_);
      price = after != o.price ? money(after) + "  (" + money(o.price) + ")" : money(o.price);
    }
    tile->setText(label + "\n" + line2 + price);
    tile->setAccessibleName(shopText(o.labelKey));
    tile->setStyleSheet(
        isChosen ? QStringLiteral("QPushButton{border:2px solid #1565C0;background:#D6E3FF;"
                                  "border-radius:10px;font-weight:bold;}")
        : reset  ? QStringLiteral("QPushButton{border:1px solid #FFB74D;background:#FFF3E0;"
                                   "border-radius:10px;}")
                 : QStringLiteral("QPushButton{border:1px solid rgba(0,0,0,0.2);"
                                   "border-radius:10px;}"));
    connect(tile, &QPushButton::clicked, this, [this, type = o.type] { selectPeriod(type); });
    grid->addWidget(tile, static_cast<int>(i) / cols, static_cast<int>(i) % cols);
  }
  col->addLayout(grid);

  if (chosen) {
    QString notice;
    if (chosen->type == kResetPriceKey) {
      notice = shopText("resetPackageNotice");
    } else if (chosen->type != "onetime_price") {
      const auto& config = s_.panel->config().currentRemoteConfig();
      if (config && config->renewalTrafficNotice == 1) notice = shopText("renewalTrafficNotice");
    }
    if (!notice.isEmpty()) {
      auto* box = text(QStringLiteral("ⓘ ") + notice, page);
      box->setObjectName(QStringLiteral("periodNotice"));
      box->setStyleSheet(QStringLiteral("background:#FFF8E1;padding:10px;border-radius:8px;"));
      col->addWidget(box);
    }
  }

  col->addWidget(text(shopText("useCoupon"), page, true));
  auto* couponRow = new QHBoxLayout;
  auto* fieldCol = new QVBoxLayout;
  couponField_->setParent(page);
  couponField_->show();
  fieldCol->addWidget(couponField_);
  if (couponError_) {
    auto* err = text(*couponError_, page);
    err->setObjectName(QStringLiteral("couponError"));
    err->setStyleSheet(QStringLiteral("color:#B3261E;font-size:12px;"));
    fieldCol->addWidget(err);
  }
  couponRow->addLayout(fieldCol, 1);
  auto* check = new QPushButton(checking_ ? QStringLiteral("…") : shopText("check"), page);
  check->setObjectName(QStringLiteral("couponCheck"));
  check->setAccessibleName(shopText("check"));
  check->setMinimumHeight(48);
  check->setEnabled(!checking_);
  connect(check, &QPushButton::clicked, this, [this] { checkCouponCode(); });
  couponRow->addWidget(check, 0, Qt::AlignTop);
  col->addLayout(couponRow);

  if (coupon_) {
    auto* box = new QFrame(page);
    box->setObjectName(QStringLiteral("couponBox"));
    box->setStyleSheet(QStringLiteral("QFrame#couponBox{background:#E8F5E9;border-radius:8px;}"));
    auto* bcol = new QVBoxLayout(box);
    bcol->addWidget(text(qs(coupon_->name), box, true));
    bcol->addWidget(text(shopText("sale") + ":" + qs(couponDiscountText(*coupon_, sym)), box));
    col->addWidget(box);
  }

  if (chosen) {
    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("paymentTotalCard"));
    card->setStyleSheet(
        QStringLiteral("QFrame#paymentTotalCard{border:1px solid rgba(0,0,0,0.15);"
                       "border-radius:12px;}"));
    auto* g = new QGridLayout(card);
    g->addWidget(text(shopText("paymentTotal"), card, true), 0, 0, 1, 2);
    int row = 1;
    const auto summaryRow = [&](const char* key, const QString& value, const QString& style) {
      g->addWidget(text(shopText(key) + ":", card), row, 0);
      auto* v = text(value, card);
      v->setAlignment(Qt::AlignRight);
      v->setStyleSheet(style);
      g->addWidget(v, row, 1);
      ++row;
      return v;
    };
    summaryRow("packagePeriod", shopText(chosen->labelKey), QStringLiteral("font-weight:bold;"));
    summaryRow("originalPrice", money(chosen->price),
               coupon_ ? QStringLiteral("color:#9E9E9E;text-decoration:line-through;")
                       : QStringLiteral("font-weight:bold;"));
    const Int after = applyCouponToPrice(chosen->price, coupon_);
    if (coupon_) {
      summaryRow("sale", qs(couponDiscountText(*coupon_, sym)), {});
      summaryRow("saleBack", money(after), QStringLiteral("color:#1565C0;"));
    }
    auto* line = new QFrame(card);
    line->setFrameShape(QFrame::HLine);
    g->addWidget(line, row++, 0, 1, 2);
    summaryRow("amountToPay", money(after),
               QStringLiteral("font-weight:bold;font-size:18px;color:#1565C0;"))
        ->setObjectName(QStringLiteral("purchaseAmountToPay"));
    col->addWidget(card);
  }
  col->addStretch(1);
  content_ = scroll;
  body_->layout()->addWidget(scroll);

  buy_->setText(creating_ ? QStringLiteral("…") : shopText("buyNow"));
  buy_->setAccessibleName(shopText("buyNow"));
  buy_->setEnabled(chosen && !creating_);
  applySelectionRules();
}

void PlanPurchasePage::checkCouponCode() {
  runDetached(couponFlow());
}

async::Future<void> PlanPurchasePage::couponFlow() {
  auto alive = alive_;
  const std::string code = couponField_->text().trimmed().toStdString();
  if (code.empty()) {
    couponError_ = shopText("couponCodeInput");
    render();
    co_return;
  }
  if (checking_) co_return;
  checking_ = true;
  couponError_.reset();
  coupon_.reset();
  render();
  try {
    const Json data = co_await s_.client().checkCoupon(code, plan_.id);
    if (!*alive) co_return;
    checking_ = false;
    coupon_ = panel::Coupon::fromJson(data);
  } catch (const std::exception&) {
    if (!*alive) co_return;
    checking_ = false;
    couponError_ = shopText("checkCouponFailed");
  }
  render();
}

void PlanPurchasePage::buyNow() {
  runDetached(buyFlow());
}

async::Future<void> PlanPurchasePage::buyFlow() {
  auto alive = alive_;
  std::optional<PeriodOption> option;
  for (const auto& o : options()) {
    if (selected_ && o.type == *selected_) option = o;
  }
  if (!option || creating_) co_return;
  creating_ = true;
  render();
  const Int after = applyCouponToPrice(option->price, coupon_);
  const std::optional<std::string> code =
      coupon_ ? std::optional<std::string>(coupon_->code) : std::nullopt;
  try {
    const std::string tradeNo = co_await s_.client().saveOrder(plan_.id, option->type, code);
    if (!*alive) co_return;
    creating_ = false;
    render();
    openOrderPaymentPage(this, s_, {tradeNo, code, option->price, after});
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    creating_ = false;
    render();
    const std::string message = e.what();
    std::optional<SnackAction> action;
    if (message.find("未付款") != std::string::npos ||
        message.find("开通中") != std::string::npos) {
      QPointer<PlanPurchasePage> self(this);
      ShopServices s = s_;
      action = SnackAction{shopText("orders"), [self, s] {
                             if (self) openOrdersPage(self, s);
                           }};
    }
    showSnack(this, s_, qs(message), 4000, SnackTone::failure, std::move(action));
  }
}

void PlanPurchasePage::refreshPlanPurchase() {
  runDetached(refreshFlow());
}

async::Future<void> PlanPurchasePage::refreshFlow() {
  auto alive = alive_;
  if (refreshing_ || creating_ || checking_) co_return;
  const Int now = nowUs(*s_.timers);
  if (const auto wait = refreshWaitSeconds(
          lastRefreshUs_ ? std::optional<Int>(now - *lastRefreshUs_) : std::nullopt)) {
    showSnack(this, s_, l10n::currentMessages().pleaseWaitSeconds(*wait), 1000);
    co_return;
  }
  refreshing_ = true;
  render();
  try {
    co_await s_.panel->session().refreshSubscribeInfoReporting();
    if (!*alive) co_return;
    refreshing_ = false;
    lastRefreshUs_ = nowUs(*s_.timers);
    render();
    showSnack(this, s_, shopText("refreshSuccess"), 1000, SnackTone::success);
  } catch (const std::exception& e) {
    // A failed fetch is no successful refresh: no time recorded, the failure said.
    if (!*alive) co_return;
    refreshing_ = false;
    render();
    showSnack(this, s_, l10n::currentMessages().refreshFailed(qs(failureText(e))), 2000,
              SnackTone::failure);
  }
}

void openPlanPurchasePage(QWidget* context, const ShopServices& services, panel::PlanDetail plan,
                          bool forReset) {
  auto answer =
      pageStack().push<bool>(context, [&](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        return new PlanPurchasePage(services, std::move(plan), forReset, a, parent);
      });
  answer.then([](const async::Future<std::optional<bool>>& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

}  // namespace tessik::app::shop
