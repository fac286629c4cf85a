#include "account/notice_centre.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>

#include "account/account_glyphs.h"
#include "account/account_logic.h"
#include "account/panel_rich_text.h"
#include "controls/drag_gestures.h"
#include "model/panel_records.h"
#include "panel/panel_client.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::account {
namespace {

constexpr std::int64_t kNoticeRefreshGapMs = 2000;
constexpr int kNoticePictureHeight = 180;
constexpr char32_t kNoticeGlyph = 0xE7F4;
constexpr char32_t kNoticeDateGlyph = 0xE916;
constexpr char32_t kNoticeExpandGlyph = 0xE5CF;
constexpr char32_t kNoticeCollapseGlyph = 0xE5CE;
constexpr char32_t kNoticeDetailsGlyph = 0xE8F4;
constexpr char32_t kNoticeImageGlyph = 0xE3F4;
constexpr char32_t kNoticeRefreshGlyph = 0xE5D5;
constexpr char32_t kNoNoticeGlyph = 0xE7F5;

std::string textField(const Json& notice, const char* key, std::string fallback) {
  if (!notice.is_object()) return fallback;
  const auto it = notice.find(key);
  if (it == notice.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

QLabel* iconLabel(char32_t glyph, int size, QWidget* parent, QColor colour = {}) {
  auto* l = new QLabel(parent);
  l->setPixmap(ui::theme::glyphIcon(glyph, colour).pixmap(size));
  l->setFixedSize(size, size);
  return l;
}

}  // namespace

bool isShownNotice(const Json& notice) {
  if (!notice.is_object()) return false;
  const auto it = notice.find("show");
  if (it == notice.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<Int>() == 1;
  throw std::runtime_error(l10nText("getNoticeFailedServerError"));
}

bool isPopupNotice(const Json& notice) {
  if (!isShownNotice(notice)) return false;
  const auto it = notice.find("tags");
  if (it == notice.end() || it->is_null()) return false;
  if (!it->is_array()) throw std::runtime_error(l10nText("getNoticeFailedServerError"));
  for (const Json& tag : *it)
    if (tag.is_string() && tag.get<std::string>() == kNoticeProductTag) return true;
  return false;
}

std::vector<Json> shownNotices(std::vector<Json> notices) {
  std::vector<Json> shown;
  for (Json& notice : notices)
    if (isShownNotice(notice)) shown.push_back(std::move(notice));
  return shown;
}

std::string noticeTitle(const Json& notice) {
  return textField(notice, "title", l10nText("noticeCenter"));
}

std::string noticeContent(const Json& notice) {
  return textField(notice, "content", "");
}

std::optional<std::string> noticeDate(const Json& notice) {
  if (!notice.is_object()) return std::nullopt;
  const auto it = notice.find("created_at");
  if (it == notice.end() || !it->is_number_integer()) return std::nullopt;
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(normalizeEpochMillis(it->get<Int>()));
  return at.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

NoticeCard::NoticeCard(const Json& notice, QNetworkAccessManager* network,
                       std::function<void()> toggle, QWidget* parent)
    : QFrame(parent), content_(noticeContent(notice)) {
  setObjectName(QStringLiteral("noticeCard"));
  setFrameShape(QFrame::StyledPanel);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  header_ = new QToolButton(this);
  header_->setAutoRaise(true);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setAutoFillBackground(true);
  header_->setBackgroundRole(QPalette::AlternateBase);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(12, 10, 12, 10);
  row->addWidget(iconLabel(kNoticeGlyph, 20, header_, palette().color(QPalette::Highlight)));
  title_ = new QLabel(header_);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  const QString title = QString::fromStdString(noticeTitle(notice));
  title_->setText(title);
  title_->setToolTip(title);
  row->addWidget(title_, 1);
  date_ = new QLabel(header_);
  if (const auto day = noticeDate(notice)) {
    row->addWidget(iconLabel(kNoticeDateGlyph, 14, header_));
    date_->setText(QString::fromStdString(*day));
  }
  row->addWidget(date_);
  mark_ = new QLabel(header_);
  row->addWidget(mark_);
  header_->setAccessibleName(title);
  header_->setMinimumHeight(44);
  column_->addWidget(header_);
  connect(header_, &QToolButton::clicked, this, toggle);

  const QString picture = QString::fromStdString(textField(notice, "img_url", ""));
  if (!picture.isEmpty()) {
    image_ = new QLabel(this);
    image_->setFixedHeight(kNoticePictureHeight);
    image_->setAlignment(Qt::AlignCenter);
    image_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column_->addWidget(image_);
    loadPicture(picture, network);
  }
  if (!content_.empty()) {
    details_ = new QPushButton(ui::theme::glyphIcon(kNoticeDetailsGlyph),
                               pageText("clickToViewDetails"), this);
    details_->setFlat(true);
    details_->setAccessibleName(pageText("clickToViewDetails"));
    column_->addWidget(details_, 0, Qt::AlignLeft);
    connect(details_, &QPushButton::clicked, this, toggle);
  }
  setExpanded(false);
}

QString NoticeCard::title() const {
  return title_->text();
}

QString NoticeCard::date() const {
  return date_->text();
}

void NoticeCard::setExpanded(bool expanded) {
  expanded_ = expanded;
  mark_->setPixmap(
      ui::theme::glyphIcon(expanded ? kNoticeCollapseGlyph : kNoticeExpandGlyph).pixmap(20));
  if (details_) details_->setVisible(!expanded);
  // The rich text is laid out only when someone reads it: a long list opens fast.
  if (expanded && !body_) {
    auto* text = new PanelRichText(QString::fromStdString(content_), RichTextVariant::notice,
                                   panelTextScheme(*this), this);
    text->setObjectName(QStringLiteral("noticeBody"));
    body_ = new QWidget(this);
    body_->setAutoFillBackground(true);
    body_->setBackgroundRole(QPalette::AlternateBase);
    auto* inset = new QVBoxLayout(body_);
    inset->setContentsMargins(12, 8, 12, 12);
    inset->addWidget(text);
    column_->addWidget(body_);
  }
  if (body_) body_->setVisible(expanded);
}

void NoticeCard::loadPicture(const QString& address, QNetworkAccessManager* network) {
  if (!network || !isWebImage(address)) {
    showPictureFailure();
    return;
  }
  picture_ = Picture::loading;
  QPointer<QLabel> image(image_);
  fetchPanelImage(*network, address, this, [this, image](QImage picture) {
    if (!image) return;
    if (picture.isNull()) {
      showPictureFailure();
      return;
    }
    picture_ = Picture::loaded;
    const int width = std::max(image->width(), 1);
    // Cropped to fill the box, like a cover picture.
    const QImage cover = picture.scaled(width, kNoticePictureHeight, Qt::KeepAspectRatioByExpanding,
                                        Qt::SmoothTransformation);
    image->setPixmap(QPixmap::fromImage(cover.copy((cover.width() - width) / 2,
                                                   (cover.height() - kNoticePictureHeight) / 2,
                                                   width, kNoticePictureHeight)));
  });
}

void NoticeCard::showPictureFailure() {
  picture_ = Picture::failed;
  image_->setPixmap(ui::theme::glyphIcon(kNoticeImageGlyph).pixmap(48));
}

NoticeCentrePage::NoticeCentrePage(Options options, QWidget* parent)
    : QWidget(parent), o_(std::move(options)) {
  setObjectName(QStringLiteral("noticeCentre"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 8);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  refresh_ = new QToolButton(this);
  refresh_->setObjectName(QStringLiteral("noticeRefresh"));
  bar->addWidget(refresh_);
  column->addLayout(bar);
  connect(refresh_, &QToolButton::clicked, this, [this] { runDetached(loadNotices()); });

  stack_ = new QStackedWidget(this);
  column->addWidget(stack_, 1);
  auto* loading = new QLabel(pageText("loading"), stack_);
  loading->setAlignment(Qt::AlignCenter);
  stack_->addWidget(loading);

  auto* scroll = new QScrollArea(stack_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget(scroll);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(12);
  listLayout_->addStretch(1);
  scroll->setWidget(list_);
  stack_->addWidget(scroll);
  // Pulled down at its top, the list refreshes under the same 2-second rule as the button.
  controls::DragGestures::install(scroll, [this] { runDetached(loadNotices()); });

  auto* empty = new QWidget(stack_);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  auto* emptyIcon = iconLabel(kNoNoticeGlyph, 48, empty);
  emptyColumn->addWidget(emptyIcon, 0, Qt::AlignHCenter);
  auto* none = new QLabel(pageText("noNotice"), empty);
  auto* noneDesc = new QLabel(pageText("noNoticeDesc"), empty);
  noneDesc->setForegroundRole(QPalette::PlaceholderText);
  emptyColumn->addWidget(none, 0, Qt::AlignHCenter);
  emptyColumn->addWidget(noneDesc, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(1);
  stack_->addWidget(empty);

  auto* error = new QWidget(stack_);
  auto* errorColumn = new QVBoxLayout(error);
  const QColor red(0xBA, 0x1A, 0x1A);
  errorColumn->addStretch(1);
  errorColumn->addWidget(iconLabel(kErrorGlyph, 48, error, red), 0, Qt::AlignHCenter);
  errorColumn->addWidget(new QLabel(pageText("loadingFailed"), error), 0, Qt::AlignHCenter);
  errorText_ = new QLabel(error);
  errorText_->setAlignment(Qt::AlignCenter);
  errorText_->setWordWrap(true);
  QPalette p = errorText_->palette();
  p.setColor(QPalette::WindowText, red);
  errorText_->setPalette(p);
  errorColumn->addWidget(errorText_);
  auto* retry = new QPushButton(pageText("retry"), error);
  errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
  errorColumn->addStretch(1);
  stack_->addWidget(error);
  connect(retry, &QPushButton::clicked, this, [this] { runDetached(loadNotices()); });

  network_ = new QNetworkAccessManager(this);
  ui::onLanguageChange(this, [this] { redraw(); });
  redraw();
  if (o_.loadOnStart) runDetached(loadNotices());
}

NoticeCentrePage::~NoticeCentrePage() {
  *alive_ = false;
}

async::Future<void> NoticeCentrePage::loadNotices() {
  auto alive = alive_;
  const std::int64_t now = o_.services.timers->nowMs();
  if (state_.lastRefreshMs && now - *state_.lastRefreshMs < kNoticeRefreshGapMs) {
    if (o_.snack) o_.snack(l10nText("noRefresh"));
    co_return;
  }
  state_.lastRefreshMs = now;
  state_.loading = state_.notices.empty();
  state_.error.reset();
  state_.refreshing = true;
  redraw();
  std::vector<Json> shown;
  std::optional<std::string> failure;
  try {
    auto reply = o_.services.panel->client().getNotices();
    shown = shownNotices(co_await std::move(reply));
  } catch (...) {
    failure = withoutExceptionWord(async::errorText(std::current_exception()));
  }
  if (!*alive) co_return;
  if (failure) {
    state_.loading = false;
    state_.refreshing = false;
    state_.error = std::move(failure);
    redraw();
    co_return;
  }
  showNotices(std::move(shown));
}

void NoticeCentrePage::showNotices(std::vector<Json> shown) {
  state_.loading = false;
  state_.refreshing = false;
  state_.error.reset();
  state_.notices = std::move(shown);
  state_.expanded.clear();
  rebuildCards();
  redraw();
}

void NoticeCentrePage::toggle(std::size_t index) {
  if (index >= cards_.size()) return;
  if (!state_.expanded.erase(index)) state_.expanded.insert(index);
  cards_[index]->setExpanded(state_.expanded.count(index) != 0);
}

void NoticeCentrePage::rebuildCards() {
  for (NoticeCard* card : cards_) card->deleteLater();
  cards_.clear();
  cards_.reserve(state_.notices.size());
  for (std::size_t i = 0; i < state_.notices.size(); ++i) {
    auto* card = new NoticeCard(
        state_.notices[i], network_, [this, i] { toggle(i); }, list_);
    listLayout_->insertWidget(static_cast<int>(i), card);
    cards_.push_back(card);
  }
}

void NoticeCentrePage::redraw() {
  refresh_->setEnabled(!state_.refreshing);
  refresh_->setToolTip(pageText("refresh"));
  refresh_->setAccessibleName(pageText("refresh"));
  refresh_->setIcon(ui::theme::glyphIcon(kNoticeRefreshGlyph));
  if (state_.loading) {
    stack_->setCurrentIndex(0);
  } else if (state_.error) {
    errorText_->setText(QString::fromStdString(*state_.error));
    stack_->setCurrentIndex(3);
  } else {
    stack_->setCurrentIndex(state_.notices.empty() ? 2 : 1);
  }
}

void openNoticeCentre(QWidget* context, NoticeCentrePage::Options options) {
  const QString title = pageText("noticeCenter");
  controls::openAdaptive<bool>(
      context, {400, false, std::nullopt},
      [title, options = std::move(options)](QWidget* parent, SheetType type,
                                            const controls::ModalAnswer<bool>& a) {
        auto* page = new NoticeCentrePage(options);
        // The frame's title bar carries the page's refresh button.
        auto* frame = new controls::SheetFrame(type, title, page, {page->refreshButton()}, parent);
        frame->setOnBack([a] { a.close(false); });
        return frame;
      })
      .ignoreFailure();
}

}  // namespace tessik::app::account
