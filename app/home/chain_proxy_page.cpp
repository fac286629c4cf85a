#include "home/chain_proxy_page.h"

#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>

#include "controls/adaptive.h"
#include "controls/message_layer.h"
#include "l10n/message_loader.h"
#include "ui/app_messages.h"
#include "ui/theme.h"

namespace tessik::app::home {

namespace msg = ui::messages;

QString validateLandingProxyServer(const QString& text) {
  return text.trimmed().isEmpty() ? msg::text("landingProxyServerRequired") : QString();
}

QString validateLandingProxyPort(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return msg::text("landingProxyPortRequired");
  bool ok = false;
  const int port = t.toInt(&ok, 10);
  // Digits only: toInt takes a sign, which a port never has.
  const bool digits = std::all_of(t.begin(), t.end(), [](QChar ch) { return ch.isDigit(); });
  if (ok && digits && port > 0 && port < 65536) return {};
  return msg::text("landingProxyPortInvalid");
}

namespace {

QString addressOf(const LandingProxy& p) {
  return QString::fromStdString(p.ip) + QStringLiteral(":") + QString::number(p.port);
}

// The shown name in the delete confirmation: the label, else the address.
QString shownName(const LandingProxy& p) {
  return QString::fromStdString(p.label.empty() ? p.ip : p.label);
}

}  // namespace

QString landingProxyTitle(const LandingProxy& p) {
  return p.label.empty() ? addressOf(p) : QString::fromStdString(p.label);
}

QString landingProxySubtitle(const LandingProxy& p) {
  QString s = QString::fromStdString(p.protocol).toUpper() + QStringLiteral(" · ") + addressOf(p);
  if (!p.username.empty()) s += QStringLiteral(" · ") + msg::text("landingProxyAuth");
  return s;
}

ChainProxyPage::ChainProxyPage(ChainProxyActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("chainProxyPage"));
  add_ = new QPushButton(msg::text("add"), this);
  add_->setAccessibleName(msg::text("add"));
  add_->hide();
  connect(add_, &QPushButton::clicked, this, [this] { add(); });
  body_ = controls::scrollingBody(this);
  new QVBoxLayout(body_);
  redraw();
  actions_.load().then(
      [this, alive = std::weak_ptr<bool>(alive_)](const async::Future<LandingProxySettings>& f) {
        if (!alive.lock()) return;
        settings_ = f.failed() ? LandingProxySettings{} : f.get();
        if (f.failed()) f.ignoreFailure();
        loading_ = false;
        redraw();
      });
}

ChainProxyPage::~ChainProxyPage() = default;

QWidget* ChainProxyPage::card(const std::string& id) const {
  auto it = cards_.find(id);
  return it == cards_.end() ? nullptr : it->second;
}

void ChainProxyPage::redraw() {
  auto* layout = static_cast<QVBoxLayout*>(body_->layout());
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  cards_.clear();
  layout->setContentsMargins(16, 12, 16, 16);
  layout->setSpacing(10);
  add_->setVisible(!loading_);
  if (loading_) {
    auto* progress = new QProgressBar(body_);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    layout->addStretch(1);
    layout->addWidget(progress);
    layout->addStretch(1);
    return;
  }
  if (settings_.items.empty()) {
    layout->addStretch(1);
    auto* icon = new QLabel(body_);
    icon->setPixmap(ui::theme::glyphIcon(0xe8b8).pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    auto* none = new QLabel(msg::text("landingProxyNoItems"), body_);
    none->setAlignment(Qt::AlignCenter);
    auto* hint = new QLabel(msg::text("landingProxyAddHint"), body_);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(icon);
    layout->addWidget(none);
    layout->addWidget(hint);
    layout->addStretch(1);
    return;
  }
  auto* info = new QLabel(msg::text("landingProxyInfo"), body_);
  info->setWordWrap(true);
  info->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(info);
  for (const LandingProxy& p : settings_.items) {
    const bool active = settings_.activeId == p.id;
    auto* card = new QFrame(body_);
    card->setFrameShape(QFrame::StyledPanel);
    card->setLineWidth(active ? 2 : 1);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    if (active) {
      QPalette pal = card->palette();
      pal.setColor(QPalette::WindowText, pal.color(QPalette::Highlight));
      card->setPalette(pal);
    }
    card->setAccessibleName(landingProxyTitle(p));
    auto* cl = new QVBoxLayout(card);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(card);
    icon->setPixmap(ui::theme::glyphIcon(active ? 0xe86c : 0xe80b).pixmap(24, 24));
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(landingProxyTitle(p), card);
    QFont f = title->font();
    f.setBold(active);
    title->setFont(f);
    if (active) title->setForegroundRole(QPalette::Highlight);
    auto* subtitle = new QLabel(landingProxySubtitle(p), card);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    row->addWidget(icon);
    row->addLayout(texts, 1);
    if (active) {
      auto* badge = new QLabel(msg::text("landingProxyInUse"), card);
      badge->setForegroundRole(QPalette::Highlight);
      row->addWidget(badge);
    }
    auto* menuButton = new QToolButton(card);
    menuButton->setIcon(ui::theme::glyphIcon(0xe5d4));
    menuButton->setAutoRaise(true);
    menuButton->setAccessibleName(msg::text("more"));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(menuButton);
    const std::string id = p.id;
    menu->addAction(msg::text("edit"), this, [this, id] { edit(id); });
    menu->addAction(msg::text("delete"), this, [this, id] { remove(id); });
    menuButton->setMenu(menu);
    row->addWidget(menuButton);
    cl->addLayout(row);
    auto* toggle =
        new QPushButton(msg::text(active ? "landingProxyDisable" : "landingProxyEnable"), card);
    connect(toggle, &QPushButton::clicked, this, [this, id] { this->toggle(id); });
    cl->addWidget(toggle);
    layout->addWidget(card);
    cards_[p.id] = card;
  }
  layout->addStretch(1);
}

async::Future<bool> ChainProxyPage::store() {
  async::Promise<bool> done;
  actions_.save(settings_).then(
      [done, this, alive = std::weak_ptr<bool>(alive_)](const async::Future<void>& f) {
        if (!f.failed()) {
          done.set(true);
          return;
        }
        // Nothing is half-stored: the document is written last, after the credentials.
        const QString why = QString::fromStdString(async::errorText(f.error()));
        f.ignoreFailure();
        if (alive.lock()) controls::showMessage(this, why);
        done.set(false);
      });
  return done.future();
}

void ChainProxyPage::add() {
  actions_.edit(this, std::nullopt)
      .then([this, alive = std::weak_ptr<bool>(alive_)](
                const async::Future<std::optional<LandingProxy>>& f) {
        if (!alive.lock() || f.failed() || !f.get()) return;
        settings_.items.push_back(*f.get());
        store();
        redraw();
      });
}

void ChainProxyPage::edit(const std::string& id) {
  auto it = std::find_if(settings_.items.begin(), settings_.items.end(),
                         [&](const LandingProxy& p) { return p.id == id; });
  if (it == settings_.items.end()) return;
  actions_.edit(this, *it).then([this, id, alive = std::weak_ptr<bool>(alive_)](
                                    const async::Future<std::optional<LandingProxy>>& f) {
    if (!alive.lock() || f.failed() || !f.get()) return;
    auto at = std::find_if(settings_.items.begin(), settings_.items.end(),
                           [&](const LandingProxy& p) { return p.id == id; });
    if (at == settings_.items.end()) return;
    // A changed active entry takes effect at the next setup: no restart here.
    *at = *f.get();
    store();
    redraw();
  });
}

void ChainProxyPage::toggle(const std::string& id) {
  if (settings_.activeId == id) {
    settings_.activeId.reset();
  } else {
    settings_.activeId = id;
  }
  redraw();
  auto restart = actions_.restartCore;
  store().then([restart](const async::Future<bool>& stored) {
    // The new setup injects the chain proxy now stored (or none).
    if (stored.failed() || !stored.get()) return;
    restart().then([](const async::Future<void>& r) {
      if (r.failed()) r.ignoreFailure();
    });
  });
}

void ChainProxyPage::remove(const std::string& id) {
  auto it = std::find_if(settings_.items.begin(), settings_.items.end(),
                         [&](const LandingProxy& p) { return p.id == id; });
  if (it == settings_.items.end()) return;
  const QString message = l10n::currentMessages().landingProxyDeleteConfirm(shownName(*it));
  actions_.confirm(this, message)
      .then([this, id, alive = std::weak_ptr<bool>(alive_)](const async::Future<bool>& f) {
        if (!alive.lock() || f.failed() || !f.get()) return;
        const bool wasActive = settings_.activeId == id;
        std::erase_if(settings_.items, [&](const LandingProxy& p) { return p.id == id; });
        if (wasActive) settings_.activeId.reset();
        auto restart = actions_.restartCore;
        store().then([restart, wasActive](const async::Future<bool>& stored) {
          if (stored.failed() || !stored.get() || !wasActive) return;
          restart().then([](const async::Future<void>& r) {
            if (r.failed()) r.ignoreFailure();
          });
        });
        redraw();
      });
}

ChainProxyEditor::ChainProxyEditor(std::optional<LandingProxy> entry,
                                   controls::ModalAnswer<LandingProxy> answer, QWidget* parent)
    : QWidget(parent), entry_(std::move(entry)), answer_(std::move(answer)) {
  setObjectName(QStringLiteral("chainProxyEditor"));
  QWidget* body = controls::scrollingBody(this);
  auto* form = new QVBoxLayout(body);
  form->setContentsMargins(16, 12, 16, 16);
  auto field = [&](const char* labelKey, const QString& value, const QString& hint) {
    auto* label = new QLabel(msg::text(labelKey), body);
    auto* edit = new QLineEdit(value, body);
    edit->setPlaceholderText(hint);
    edit->setAccessibleName(msg::text(labelKey));
    label->setBuddy(edit);
    form->addWidget(label);
    form->addWidget(edit);
    return edit;
  };
  auto error = [&] {
    auto* e = new QLabel(body);
    QPalette pal = e->palette();
    pal.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
    e->setPalette(pal);
    e->hide();
    form->addWidget(e);
    return e;
  };
  const LandingProxy p = entry_.value_or(LandingProxy{});
  name_ = field("landingProxyNameOptional", QString::fromStdString(p.label),
                msg::text("landingProxyNameHint"));
  auto* protocolLabel = new QLabel(msg::text("landingProxyProtocol"), body);
  protocol_ = new QComboBox(body);
  protocol_->setAccessibleName(msg::text("landingProxyProtocol"));
  protocol_->addItem(QStringLiteral("SOCKS5"), QStringLiteral("socks5"));
  protocol_->addItem(QStringLiteral("HTTP"), QStringLiteral("http"));
  protocol_->setCurrentIndex(p.protocol == "http" ? 1 : 0);
  form->addWidget(protocolLabel);
  form->addWidget(protocol_);
  server_ = field("landingProxyServer", QString::fromStdString(p.ip),
                  msg::text("landingProxyServerHint"));
  serverError_ = error();
  port_ = field("landingProxyPort", QString::number(entry_ ? p.port : 1080),
                msg::text("landingProxyPortHint"));
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  portError_ = error();
  auto* auth = new QLabel(msg::text("landingProxyAuthOptional"), body);
  QFont af = auth->font();
  af.setBold(true);
  auth->setFont(af);
  form->addSpacing(8);
  form->addWidget(auth);
  username_ = field("landingProxyUsername", QString::fromStdString(p.username), {});
  password_ = field("landingProxyPassword", QString::fromStdString(p.password), {});
  password_->setEchoMode(QLineEdit::Password);
  auto* eye = password_->addAction(ui::theme::glyphIcon(0xe8f4), QLineEdit::TrailingPosition);
  connect(eye, &QAction::triggered, this, [this, eye] {
    const bool hidden = password_->echoMode() == QLineEdit::Password;
    password_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    eye->setIcon(ui::theme::glyphIcon(hidden ? 0xe8f5 : 0xe8f4));
  });
  form->addStretch(1);
  save_ = new QPushButton(msg::text("save"), this);
  save_->setAccessibleName(msg::text("save"));
  save_->setDefault(true);
  connect(save_, &QPushButton::clicked, this, [this] { submit(); });
  // Each field validates once the user has touched it.
  connect(server_, &QLineEdit::textEdited, this, [this] {
    serverTouched_ = true;
    revalidate(false);
  });
  connect(port_, &QLineEdit::textEdited, this, [this] {
    portTouched_ = true;
    revalidate(false);
  });
  for (QLineEdit* e : {name_, server_, port_, username_, password_})
    connect(e, &QLineEdit::returnPressed, this, [this] { submit(); });
}

bool ChainProxyEditor::revalidate(bool all) {
  const QString server = validateLandingProxyServer(server_->text());
  const QString port = validateLandingProxyPort(port_->text());
  const bool showServer = all || serverTouched_;
  const bool showPort = all || portTouched_;
  serverError_->setText(showServer ? server : QString());
  serverError_->setVisible(showServer && !server.isEmpty());
  portError_->setText(showPort ? port : QString());
  portError_->setVisible(showPort && !port.isEmpty());
  return server.isEmpty() && port.isEmpty();
}

void ChainProxyEditor::submit() {
  serverTouched_ = portTouched_ = true;
  if (!revalidate(true) || answer_.done()) return;
  LandingProxy p;
  p.id = entry_ ? entry_->id : std::to_string(QDateTime::currentMSecsSinceEpoch());
  p.label = name_->text().trimmed().toStdString();
  p.ip = server_->text().trimmed().toStdString();
  p.port = port_->text().trimmed().toLongLong();
  p.username = username_->text().trimmed().toStdString();
  p.password = password_->text().trimmed().toStdString();
  p.protocol = protocol_->currentData().toString().toStdString();
  answer_.close(std::move(p));
}

async::Future<std::optional<LandingProxy>> openChainProxyEditor(QWidget* context,
                                                                std::optional<LandingProxy> entry) {
  const QString title = msg::text(entry ? "landingProxyEditTitle" : "landingProxyAddTitle");
  return controls::openAdaptive<LandingProxy>(
      context, {400, false, std::nullopt},
      [entry, title](QWidget* parent, SheetType type,
                     const controls::ModalAnswer<LandingProxy>& a) {
        auto* editor = new ChainProxyEditor(entry, a);
        auto* frame = new controls::SheetFrame(type, title, editor, editor->actions(), parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      });
}

}  // namespace tessik::app::home
