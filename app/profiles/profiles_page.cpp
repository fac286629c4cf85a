#include "profiles/profiles_page.h"

#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QUrl>

#include "controls/adaptive.h"
#include "controls/dialogs.h"
#include "controls/message_layer.h"
#include "model/providers.h"
#include "shell/formatting.h"
#include "ui/app_messages.h"
#include "ui/file_picker.h"

namespace tessik::app::profiles {

namespace msg = ui::messages;
using namespace providers;

QString usageText(const std::optional<SubscriptionInfo>& info) {
  const auto usage =
      info ? shell::subscriptionUsage(*info, QDateTime::currentSecsSinceEpoch()) : std::nullopt;
  if (!usage) return {};
  const auto traffic = [](const TrafficShow& t) {
    return QString::fromStdString(t.value + " " + t.unit);
  };
  QString text = msg::text("alreadyTraffic") + QStringLiteral(" ") + traffic(usage->used);
  if (usage->total) text += QStringLiteral("/") + traffic(*usage->total);
  text += QStringLiteral(" · ") + msg::text("expirationTime") + QStringLiteral(" ") +
          (!usage->expiryDate ? msg::text("noExpired")
           : usage->expired   ? msg::text("expired")
                              : QString::fromStdString(*usage->expiryDate));
  return text;
}

namespace {

QString lastUpdateText(const Profile& p) {
  if (!p.lastUpdateDate) return {};
  const auto ms = p.lastUpdateDate->millis();
  return msg::text("time") + QStringLiteral(" ") +
         QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QPushButton* flatButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  b->setAccessibleName(text);
  return b;
}

}  // namespace

ProfileCard::ProfileCard(const Profile& p, bool current, bool updating, QWidget* parent)
    : QFrame(parent), id_(p.id) {
  setObjectName(QStringLiteral("profileCard"));
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  setBackgroundRole(current ? QPalette::AlternateBase : QPalette::Base);
  setAccessibleName(QString::fromStdString(p.label));
  setCursor(Qt::PointingHandCursor);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 8, 8);
  auto* head = new QHBoxLayout;
  auto* mark = new QLabel(current ? QStringLiteral("●") : QStringLiteral("○"), this);
  mark->setForegroundRole(current ? QPalette::Highlight : QPalette::PlaceholderText);
  auto* label = new QLabel(QString::fromStdString(p.label), this);
  QFont f = label->font();
  f.setBold(current);
  f.setPointSizeF(f.pointSizeF() * 1.1);
  label->setFont(f);
  label->setObjectName(QStringLiteral("profileLabel"));
  head->addWidget(mark);
  head->addWidget(label, 1);
  layout->addLayout(head);
  const QString host = p.url.empty() ? QString() : QUrl(QString::fromStdString(p.url)).host();
  QStringList lines;
  if (!host.isEmpty()) lines << host;
  if (const QString u = usageText(p.subscriptionInfo); !u.isEmpty()) lines << u;
  if (const QString t = lastUpdateText(p); !t.isEmpty()) lines << t;
  auto* details = new QLabel(lines.join(QStringLiteral("\n")), this);
  details->setObjectName(QStringLiteral("profileDetails"));
  details->setWordWrap(true);
  details->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(details);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  update_ = flatButton(msg::text(updating ? "loading" : "update"), this);
  update_->setEnabled(!updating && !p.url.empty());
  edit_ = flatButton(msg::text("edit"), this);
  remove_ = flatButton(msg::text("remove"), this);
  buttons->addWidget(update_);
  buttons->addWidget(edit_);
  buttons->addWidget(remove_);
  layout->addLayout(buttons);
}

void ProfileCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
    onTap();
}

ProfilesPage::ProfilesPage(state::Container& c, ProfileActions actions, QWidget* parent)
    : QWidget(parent), c_(c), actions_(std::move(actions)) {
  list_ = controls::scrollingBody(this);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(16, 8, 16, 16);
  rows_->setSpacing(12);
  // Above the cards, inside the scrolling body: no profile yet.
  empty_ = new QLabel(msg::text("nullProfileDesc"), list_);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  empty_->setContentsMargins(0, 24, 0, 0);
  // The frame that shows the page takes the action into its heading.
  add_ = controls::makeActionButton(controls::glyph::kAdd, msg::text("importFromURL"));
  connect(add_, &QToolButton::clicked, this, [this] { openAddSheet(); });
  auto again = [this](const auto&, const auto&) { refill(); };
  subs_.push_back(c_.listen<std::vector<Profile>>(profilesProvider, again));
  subs_.push_back(c_.listen<std::optional<Int>>(currentProfileIdProvider, again));
  refill();
}

ProfilesPage::~ProfilesPage() {
  if (add_ && !add_->parent()) delete add_;
}

std::optional<Profile> ProfilesPage::find(Int id) const {
  for (const auto& p : c_.read(profilesProvider))
    if (p.id == id) return p;
  return std::nullopt;
}

std::vector<ProfileCard*> ProfilesPage::cards() const {
  std::vector<ProfileCard*> out;
  for (int i = 0; i < rows_->count(); ++i)
    if (auto* card = qobject_cast<ProfileCard*>(rows_->itemAt(i)->widget())) out.push_back(card);
  return out;
}

void ProfilesPage::refill() {
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (item->widget() && item->widget() != empty_) item->widget()->deleteLater();
    delete item;
  }
  const auto profiles = c_.read(profilesProvider);
  const auto current = c_.read(currentProfileIdProvider);
  empty_->setVisible(profiles.empty());
  rows_->addWidget(empty_);
  std::map<Int, state::Subscription> watching;
  for (const auto& p : profiles) {
    const auto flag = isUpdatingProvider("profile_" + std::to_string(p.id));
    auto* card = new ProfileCard(p, current == p.id, c_.read(flag), list_);
    const Int id = p.id;
    card->onTap = [this, id] { switchTo(id); };
    connect(card->updateButton(), &QPushButton::clicked, this, [this, id] { update(id); });
    connect(card->editButton(), &QPushButton::clicked, this, [this, id] { edit(id); });
    connect(card->removeButton(), &QPushButton::clicked, this, [this, id] { remove(id); });
    rows_->addWidget(card);
    // The card shows "Updating..." while its download runs, whoever started it.
    if (auto it = updatingSubs_.find(id); it != updatingSubs_.end()) {
      watching.emplace(id, std::move(it->second));
    } else {
      watching.emplace(id, c_.listen<bool>(flag, [this](const auto&, const bool&) {
        QMetaObject::invokeMethod(
            this, [this] { refill(); }, Qt::QueuedConnection);
      }));
    }
  }
  updatingSubs_ = std::move(watching);
  rows_->addStretch(1);
}

void ProfilesPage::switchTo(Int id) {
  if (c_.read(currentProfileIdProvider) != std::optional<Int>(id))
    c_.set(currentProfileIdProvider, std::optional<Int>(id));
}

void ProfilesPage::update(Int id) {
  const auto p = find(id);
  if (!p || p->url.empty()) return;
  QPointer<ProfilesPage> self(this);
  updateProfile(actions_.services, *p).then([self](const async::Future<void>& f) {
    if (!self) {
      if (f.failed()) f.ignoreFailure();
      return;
    }
    if (f.failed()) {
      controls::showMessage(self, QString::fromStdString(async::errorText(f.error())));
      return;
    }
  });
}

void ProfilesPage::edit(Int id) {
  const auto p = find(id);
  if (!p) return;
  QPointer<ProfilesPage> self(this);
  controls::showKeyValueDialog(this, msg::text("edit"),
                               {QString::fromStdString(p->label), QString::fromStdString(p->url)},
                               {})
      .then([self, id](const async::Future<std::optional<controls::KeyValue>>& f) {
        if (!self || f.failed() || !f.get()) return;
        auto now = self->find(id);
        if (!now) return;
        const std::string url = f.get()->second.trimmed().toStdString();
        if (const std::string why = subscriptionUrlProblem(url); !url.empty() && !why.empty()) {
          controls::showMessage(self, QString::fromStdString(why));
          return;
        }
        const bool urlChanged = url != now->url;
        now->label = f.get()->first.toStdString();
        now->url = url;
        self->actions_.services.store(*now);
        if (urlChanged && !url.empty()) self->update(id);
      });
}

void ProfilesPage::remove(Int id) {
  QPointer<ProfilesPage> self(this);
  controls::showMessageDialog(this, controls::textWith("deleteTip", msg::text("profile")))
      .then([self, id](const async::Future<bool>& f) {
        if (!self || f.failed() || !f.get() || !self->actions_.remove) return;
        self->actions_.remove(id).then([](const async::Future<void>& r) {
          if (r.failed()) r.ignoreFailure();
        });
      });
}

void ProfilesPage::openAddSheet() {
  auto actions = actions_;
  controls::openAdaptive<Profile>(
      this, {400, false, std::nullopt},
      [actions](QWidget* parent, SheetType type, const controls::ModalAnswer<Profile>& a) {
        auto* sheet = new AddProfileSheet(actions, a);
        auto* frame = new controls::SheetFrame(type, msg::text("importFromURL"), sheet, {}, parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      })
      .then([](const auto& f) {
        if (f.failed()) f.ignoreFailure();
      });
}

AddProfileSheet::AddProfileSheet(ProfileActions actions, ModalAnswer<Profile> answer,
                                 QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), answer_(std::move(answer)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 16);
  auto* form = new QFormLayout;
  url_ = new QLineEdit(this);
  url_->setAccessibleName(msg::text("url"));
  url_->setPlaceholderText(QStringLiteral("https://"));
  name_ = new QLineEdit(this);
  name_->setAccessibleName(msg::text("name"));
  form->addRow(msg::text("url"), url_);
  form->addRow(msg::text("name"), name_);
  layout->addLayout(form);
  status_ = new QLabel(this);
  status_->hide();
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("fieldError"));
  error_->setWordWrap(true);
  // Screen readers read the text itself; tests find the label by its description.
  error_->setAccessibleDescription(QStringLiteral("error"));
  error_->hide();
  layout->addWidget(status_);
  layout->addWidget(error_);
  auto* buttons = new QHBoxLayout;
  file_ = new QPushButton(msg::text("importFile"), this);
  download_ = new QPushButton(msg::text("download"), this);
  download_->setDefault(true);
  buttons->addWidget(file_);
  buttons->addStretch(1);
  buttons->addWidget(download_);
  layout->addLayout(buttons);
  layout->addStretch(1);
  connect(download_, &QPushButton::clicked, this, [this] { startDownload(); });
  connect(url_, &QLineEdit::returnPressed, this, [this] { startDownload(); });
  connect(file_, &QPushButton::clicked, this, [this] {
    if (actions_.pickFile) {
      if (auto path = actions_.pickFile(this)) importFile(*path);
      return;
    }
    // The app's file dialog, in the Downloads folder; the sheet waits without a nested loop.
    QPointer<AddProfileSheet> self(this);
    ui::FilePickerHelper::instance()
        .pickFile(this, {msg::text("importFile"), {}, {}})
        .then([self](const async::Future<std::optional<std::string>>& f) {
          if (f.failed()) {
            f.ignoreFailure();
            return;
          }
          if (self && f.get()) self->importFile(QString::fromStdString(*f.get()));
        });
  });
}

void AddProfileSheet::setBusy(bool busy) {
  busy_ = busy;
  download_->setEnabled(!busy);
  file_->setEnabled(!busy);
  url_->setReadOnly(busy);
  status_->setText(msg::text("loading"));
  status_->setVisible(busy);
}

void AddProfileSheet::run(async::Future<Profile> work) {
  error_->hide();
  setBusy(true);
  QPointer<AddProfileSheet> self(this);
  work.then([self](const async::Future<Profile>& f) {
    if (!self) {
      if (f.failed()) f.ignoreFailure();
      return;
    }
    self->setBusy(false);
    if (f.failed()) {
      self->error_->setText(QString::fromStdString(async::errorText(f.error())));
      self->error_->show();
      return;
    }
    self->answer_.close(f.get());
  });
}

void AddProfileSheet::startDownload() {
  if (busy_) return;
  // A URL that cannot be one is refused here, before anything starts.
  const std::string url = url_->text().toStdString();
  if (const std::string why = subscriptionUrlProblem(url); !why.empty()) {
    error_->setText(QString::fromStdString(why));
    error_->show();
    return;
  }
  run(addProfileFromUrl(actions_.services, url, name_->text().toStdString()));
}

void AddProfileSheet::importFile(const QString& path) {
  if (busy_) return;
  run(addProfileFromFile(actions_.services, path.toStdString(), name_->text().toStdString()));
}

}  // namespace tessik::app::profiles
