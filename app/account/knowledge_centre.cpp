#include "account/knowledge_centre.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QToolButton>

#include "account/account_glyphs.h"
#include "account/account_logic.h"
#include "account/panel_rich_text.h"
#include "controls/adaptive.h"
#include "model/panel_records.h"
#include "model/providers.h"
#include "panel/panel_client.h"
#include "ui/theme.h"

namespace tessik::app::account {
namespace {

// The ISO 639 codes that were withdrawn in favour of others.
QString currentLanguageCode(const QString& language) {
  static const std::pair<const char*, const char*> replaced[] = {
      {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  for (const auto& [old, now] : replaced) {
    if (language == QLatin1String(old)) return QString::fromLatin1(now);
  }
  return language;
}

constexpr char32_t kKnowledgeRefreshGlyph = 0xE5D5;
constexpr char32_t kCategoryGlyph = 0xE2C7;
constexpr char32_t kArticleGlyph = 0xE873;
constexpr char32_t kChevronGlyph = 0xE5CC;
constexpr char32_t kNoKnowledgeGlyph = 0xE0E0;

// The number, then the catalogue's unit text (" minutes ago").
std::string withCount(const char* key, Int n) {
  return std::to_string(n) + l10nText(key);
}

QDateTime panelDateTime(Int t) {
  return QDateTime::fromMSecsSinceEpoch(normalizeEpochMillis(t));
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
}

QToolButton* refreshAction(QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(ui::theme::glyphIcon(kKnowledgeRefreshGlyph));
  b->setToolTip(pageText("refresh"));
  b->setAccessibleName(pageText("refresh"));
  return b;
}

}  // namespace

std::string knowledgeLanguage(const std::optional<std::string>& locale) {
  if (!locale || locale->empty()) return "zh-CN";
  const QStringList parts = QString::fromStdString(*locale).split(QLatin1Char('_'));
  const QString language = currentLanguageCode(parts.value(0).toLower());
  if (language == QLatin1String("zh")) {
    // "zh_TW" or "zh_Hant_TW": the country is the last part after the language.
    const QString country = parts.size() > 1 ? parts.last().toUpper() : QString();
    return country == QLatin1String("TW") ? "zh-TW" : "zh-CN";
  }
  return language.toStdString();
}

std::string formatRelativeTime(Int panelTimestamp, Int nowMillis) {
  const Int d = nowMillis - normalizeEpochMillis(panelTimestamp);
  const Int minutes = d / 60000, hours = d / 3'600'000, days = d / 86'400'000;
  if (days == 0)
    return hours != 0 ? withCount("hoursAgo", hours) : withCount("minutesAgo", minutes);
  if (days < 7) return withCount("daysAgo", days);
  const QDate date = panelDateTime(panelTimestamp).date();
  return QStringLiteral("%1-%2-%3")
      .arg(date.year())
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'))
      .toStdString();
}

std::string formatPanelDateTime(Int panelTimestamp) {
  return panelDateTime(panelTimestamp).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

KnowledgePageBase::KnowledgePageBase(AccountServices services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 8);
  stack_ = new QStackedWidget(this);
  column->addWidget(stack_);
  auto* loading = new QLabel(pageText("loading"), stack_);
  loading->setAlignment(Qt::AlignCenter);
  stack_->addWidget(loading);
  auto* error = new QWidget(stack_);
  auto* errorColumn = new QVBoxLayout(error);
  const QColor red(0xBA, 0x1A, 0x1A);
  errorColumn->addStretch(1);
  auto* icon = new QLabel(error);
  icon->setPixmap(ui::theme::glyphIcon(kErrorGlyph, red).pixmap(48));
  errorColumn->addWidget(icon, 0, Qt::AlignHCenter);
  errorText_ = new QLabel(error);
  errorText_->setWordWrap(true);
  errorText_->setAlignment(Qt::AlignCenter);
  QPalette p = errorText_->palette();
  p.setColor(QPalette::WindowText, red);
  errorText_->setPalette(p);
  errorColumn->addWidget(errorText_);
  auto* retry =
      new QPushButton(ui::theme::glyphIcon(kKnowledgeRefreshGlyph), pageText("retry"), error);
  errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
  errorColumn->addStretch(1);
  stack_->addWidget(error);
  connect(retry, &QPushButton::clicked, this, [this] { reloadFromRetry(); });
  auto* none = new QWidget(stack_);
  auto* noneColumn = new QVBoxLayout(none);
  noneColumn->addStretch(1);
  auto* noneIcon = new QLabel(none);
  noneIcon->setPixmap(ui::theme::glyphIcon(kNoKnowledgeGlyph).pixmap(64));
  noneColumn->addWidget(noneIcon, 0, Qt::AlignHCenter);
  noneColumn->addWidget(new QLabel(pageText("noKnowledge"), none), 0, Qt::AlignHCenter);
  noneColumn->addStretch(1);
  stack_->addWidget(none);
  auto* scroll = new QScrollArea(stack_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget(scroll);
  scroll->setWidget(content_);
  stack_->addWidget(scroll);
}

KnowledgePageBase::~KnowledgePageBase() {
  *alive_ = false;
}

void KnowledgePageBase::showState(bool loading, const std::optional<std::string>& error,
                                  bool hasData) {
  if (loading) {
    stack_->setCurrentIndex(0);
  } else if (error) {
    errorText_->setText(QString::fromStdString(*error));
    stack_->setCurrentIndex(1);
  } else {
    stack_->setCurrentIndex(hasData ? 3 : 2);
  }
}

template <class T>
async::Future<void> KnowledgePageBase::loadReply(async::Future<T> reply,
                                                 std::function<bool(T)> take) {
  auto alive = alive_;
  showState(true, std::nullopt, false);
  std::optional<T> got;
  std::optional<std::string> failure;
  try {
    got = co_await std::move(reply);
  } catch (...) {
    failure = withoutExceptionWord(async::errorText(std::current_exception()));
  }
  if (!*alive) co_return;
  // A failure keeps the old data but shows the error column in its place.
  const bool any = !failure && take(std::move(*got));
  showState(false, failure, any);
}

std::string KnowledgePageBase::language() const {
  return knowledgeLanguage(s_.container->read(providers::appSettingProvider).locale);
}

KnowledgeListPage::KnowledgeListPage(AccountServices services,
                                     std::function<void(Int, const std::string&)> open,
                                     QWidget* parent)
    : KnowledgePageBase(std::move(services), parent), open_(std::move(open)) {
  setObjectName(QStringLiteral("knowledgeList"));
  cards_ = new QVBoxLayout(content());
  cards_->setContentsMargins(0, 0, 0, 0);
  cards_->setSpacing(12);
  showState(true, std::nullopt, false);
  runDetached(loadKnowledgeList());
}

void KnowledgeListPage::reloadFromRetry() {
  runDetached(loadKnowledgeList());
}

async::Future<void> KnowledgeListPage::loadKnowledgeList() {
  return loadReply<panel::KnowledgeListResponse>(s_.panel->client().getKnowledgeList(language()),
                                                 [this](panel::KnowledgeListResponse r) {
                                                   data_ = std::move(r);
                                                   fill();
                                                   return !data_->data.empty();
                                                 });
}

void KnowledgeListPage::fill() {
  clearLayout(cards_);
  for (const auto& [category, items] : data_->data) {
    auto* card = new QFrame(content());
    card->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(card);
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(card);
    icon->setPixmap(
        ui::theme::glyphIcon(kCategoryGlyph, palette().color(QPalette::Highlight)).pixmap(20));
    auto* name = new QLabel(QString::fromStdString(category), card);
    QFont f = name->font();
    f.setWeight(QFont::DemiBold);
    name->setFont(f);
    auto* count = new QLabel(QString::number(items.size()), card);
    count->setContentsMargins(6, 0, 6, 0);
    count->setAutoFillBackground(true);
    count->setBackgroundRole(QPalette::AlternateBase);
    header->addWidget(icon);
    header->addWidget(name, 1);
    header->addWidget(count);
    column->addLayout(header);
    const Int now = s_.nowMs ? s_.nowMs() : QDateTime::currentMSecsSinceEpoch();
    for (const panel::KnowledgeItem& item : items) {
      auto* row = new QPushButton(card);
      row->setFlat(true);
      row->setAccessibleName(QString::fromStdString(item.title));
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(8, 4, 8, 4);
      auto* articleIcon = new QLabel(row);
      articleIcon->setPixmap(ui::theme::glyphIcon(kArticleGlyph).pixmap(18));
      auto* title = new QLabel(QString::fromStdString(item.title), row);
      title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      rowLayout->addWidget(articleIcon);
      rowLayout->addWidget(title, 1);
      if (item.updatedAt) {
        auto* when =
            new QLabel(QString::fromStdString(formatRelativeTime(*item.updatedAt, now)), row);
        QFont small = when->font();
        small.setPixelSize(11);
        when->setFont(small);
        rowLayout->addWidget(when);
      }
      auto* chevron = new QLabel(row);
      chevron->setPixmap(ui::theme::glyphIcon(kChevronGlyph).pixmap(18));
      rowLayout->addWidget(chevron);
      row->setMinimumHeight(36);
      column->addWidget(row);
      connect(row, &QPushButton::clicked, this, [this, id = item.id, t = item.title] {
        if (open_) open_(id, t);
      });
    }
    cards_->addWidget(card);
  }
  cards_->addStretch(1);
}

KnowledgeDetailPage::KnowledgeDetailPage(AccountServices services, Int id, QWidget* parent)
    : KnowledgePageBase(std::move(services), parent), id_(id) {
  setObjectName(QStringLiteral("knowledgeDetail"));
  column_ = new QVBoxLayout(content());
  column_->setContentsMargins(4, 4, 4, 4);
  showState(true, std::nullopt, false);
  runDetached(loadKnowledgeDetail());
}

void KnowledgeDetailPage::reloadFromRetry() {
  runDetached(loadKnowledgeDetail());
}

async::Future<void> KnowledgeDetailPage::loadKnowledgeDetail() {
  return loadReply<panel::KnowledgeDetailResponse>(
      s_.panel->client().getKnowledgeDetail(id_, language()),
      [this](panel::KnowledgeDetailResponse r) {
        data_ = std::move(r.data);
        fill();
        return true;
      });
}

void KnowledgeDetailPage::fill() {
  clearLayout(column_);
  auto* title = new QLabel(QString::fromStdString(data_->title), content());
  QFont f = title->font();
  f.setPixelSize(24);
  f.setWeight(QFont::Bold);
  title->setFont(f);
  title->setWordWrap(true);
  column_->addWidget(title);
  column_->addSpacing(8);
  auto* meta = new QHBoxLayout;
  auto* category = new QLabel(QString::fromStdString(data_->category), content());
  category->setContentsMargins(8, 2, 8, 2);
  category->setAutoFillBackground(true);
  category->setBackgroundRole(QPalette::AlternateBase);
  meta->addWidget(category);
  if (data_->updatedAt) {
    meta->addSpacing(12);
    meta->addWidget(
        new QLabel(QString::fromStdString(formatPanelDateTime(*data_->updatedAt)), content()));
  }
  meta->addStretch(1);
  column_->addLayout(meta);
  column_->addSpacing(24);
  auto* body = new PanelRichText(QString::fromStdString(data_->body), RichTextVariant::knowledge,
                                 panelTextScheme(*this), content());
  body->setObjectName(QStringLiteral("knowledgeBody"));
  column_->addWidget(body);
  column_->addStretch(1);
}

namespace {

void openKnowledgeArticle(QWidget* context, AccountServices services, Int id,
                          const std::string& title) {
  controls::openAdaptive<bool>(
      context, {600, false, std::nullopt},
      [services, id, title](QWidget* parent, SheetType type, const controls::ModalAnswer<bool>& a) {
        auto* page = new KnowledgeDetailPage(services, id);
        auto* refresh = refreshAction(nullptr);
        QPointer<KnowledgeDetailPage> held(page);
        QObject::connect(refresh, &QToolButton::clicked, page, [held, refresh] {
          if (!held) return;
          refresh->setEnabled(false);
          held->loadKnowledgeDetail().then([held, refresh](const async::Future<void>& f) {
            f.ignoreFailure();
            if (held) refresh->setEnabled(true);
          });
        });
        auto* frame =
            new controls::SheetFrame(type, QString::fromStdString(title), page, {refresh}, parent);
        frame->setOnBack([a] { a.close(false); });
        return frame;
      })
      .ignoreFailure();
}

}  // namespace

void openKnowledgeCentre(QWidget* context, AccountServices services) {
  controls::openAdaptive<bool>(
      context, {450, false, std::nullopt},
      [services](QWidget* parent, SheetType type, const controls::ModalAnswer<bool>& a) {
        // The articles open over the list's own sheet.
        auto self = std::make_shared<QPointer<KnowledgeListPage>>();
        auto* page =
            new KnowledgeListPage(services, [self, services](Int id, const std::string& title) {
              if (*self) openKnowledgeArticle(*self, services, id, title);
            });
        *self = page;
        QPointer<KnowledgeListPage> held(page);
        auto* refresh = refreshAction(nullptr);
        QObject::connect(refresh, &QToolButton::clicked, page, [held] {
          if (held) runDetached(held->loadKnowledgeList());
        });
        auto* frame =
            new controls::SheetFrame(type, pageText("knowledgeCenter"), page, {refresh}, parent);
        frame->setOnBack([a] { a.close(false); });
        return frame;
      })
      .ignoreFailure();
}

}  // namespace tessik::app::account
