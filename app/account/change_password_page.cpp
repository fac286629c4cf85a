#include "account/change_password_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "account/account_centre.h"
#include "account/account_logic.h"
#include "account/auth_widgets.h"
#include "account/home_prompts.h"
#include "account/navigator.h"
#include "controls/adaptive.h"
#include "panel/panel_client.h"
#include "ui/theme.h"

namespace tessik::app::account {

namespace {

constexpr char32_t kPasswordBadgeGlyph = 0xE897;    // a lock
constexpr char32_t kConfirmGlyph = 0xE86C;          // a ticked circle
constexpr char32_t kCurrentPasswordGlyph = 0xE899;  // an outlined lock
constexpr char32_t kConfirmPasswordGlyph = 0xE8E8;  // a shield with a tick
constexpr int kBadgeIcon = 48;
constexpr int kBadgeInset = 16;

// The header's icon in a circle of the primary colour's light tint.
class PasswordBadge : public QWidget {
 public:
  explicit PasswordBadge(QWidget* parent) : QWidget(parent) {
    setFixedSize(kBadgeIcon + 2 * kBadgeInset, kBadgeIcon + 2 * kBadgeInset);
    setAccessibleName(QStringLiteral("changePasswordBadge"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = primaryOf(this);
    QColor tint = primary;
    tint.setAlphaF(0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(rect());
    p.setPen(primary);
    p.setFont(ui::theme::glyphFont(kBadgeIcon));
    p.drawText(rect(), Qt::AlignCenter, ui::theme::glyphText(kPasswordBadgeGlyph));
  }
};

}  // namespace

ChangePasswordPage::ChangePasswordPage(Options options, QWidget* parent)
    : QWidget(parent), o_(std::move(options)) {
  // The form scrolls when the window is lower than it.
  auto* column = new QVBoxLayout(controls::scrollingBody(this));
  column->setContentsMargins(24, 32, 24, 32);
  column->setSpacing(0);
  auto* badge = new PasswordBadge(this);
  auto* title = new QLabel(pageText("changePassword"), this);
  QFont bold = title->font();
  bold.setWeight(QFont::Bold);
  bold.setPixelSize(20);
  title->setFont(bold);
  auto* hint = new QLabel(pageText("pleaseInputCurrentAndNewPassword"), this);
  hint->setWordWrap(true);
  hint->setForegroundRole(QPalette::PlaceholderText);
  for (QLabel* l : {title, hint}) l->setAlignment(Qt::AlignHCenter);
  current_ =
      new FormField(pageText("currentPassword"), pageText("pleaseInputCurrentPassword"), this);
  new_ = new FormField(pageText("newPassword"), pageText("pleaseInputNewPassword"), this);
  confirm_ = new FormField(pageText("confirmNewPassword"), pageText("inputNewPasswordAgain"), this);
  current_->addLeadingGlyph(kCurrentPasswordGlyph);
  new_->addLeadingGlyph(kPasswordBadgeGlyph);
  confirm_->addLeadingGlyph(kConfirmPasswordGlyph);
  for (FormField* f : {current_, new_, confirm_}) {
    f->makePassword();
    f->setFilledLook();
  }
  submit_ = new LoginButton(this);
  submit_->setGradientLook(kConfirmGlyph);
  submit_->setFixedHeight(56);
  column->addWidget(badge, 0, Qt::AlignHCenter);
  column->addSpacing(24);
  column->addWidget(title);
  column->addSpacing(8);
  column->addWidget(hint);
  column->addSpacing(32);
  column->addWidget(current_);
  column->addSpacing(16);
  column->addWidget(new_);
  column->addSpacing(16);
  column->addWidget(confirm_);
  column->addSpacing(32);
  column->addWidget(submit_);
  column->addStretch(1);
  connect(submit_, &QPushButton::clicked, this, [this] { runDetached(submitChangePassword()); });
  connect(confirm_->edit(), &QLineEdit::returnPressed, this,
          [this] { runDetached(submitChangePassword()); });
  refresh();
}

ChangePasswordPage::~ChangePasswordPage() {
  *alive_ = false;
}

void ChangePasswordPage::refresh() {
  submit_->setLook(submitting_ ? LoginButton::Look::busy : LoginButton::Look::ready,
                   pageText("confirmModify"));
}

bool ChangePasswordPage::validate() {
  // Nothing is trimmed: a blank is a character of a password.
  const QString current = current_->text();
  const QString next = new_->text();
  const QString again = confirm_->text();
  QString currentMessage, newMessage, confirmMessage;
  if (current.isEmpty()) currentMessage = pageText("pleaseInputCurrentPassword");
  if (next.isEmpty()) {
    newMessage = pageText("pleaseInputNewPassword");
  } else if (next.size() < 6) {
    newMessage = pageText("passwordLengthCannotBeLessThan6");
  }
  if (again.isEmpty()) {
    confirmMessage = pageText("confirmNewPassword");
  } else if (again != next) {
    confirmMessage = pageText("inputNewPasswordAgainError");
  }
  current_->setMessage(currentMessage);
  new_->setMessage(newMessage);
  confirm_->setMessage(confirmMessage);
  return currentMessage.isEmpty() && newMessage.isEmpty() && confirmMessage.isEmpty();
}

async::Future<void> ChangePasswordPage::submitChangePassword() {
  if (submitting_ || !validate()) co_return;
  auto alive = alive_;
  // Copies: the page may go while the change runs.
  const Options o = o_;
  submitting_ = true;
  refresh();
  std::string failure;
  try {
    const bool taken = co_await o.services.panel->client().changePassword(
        current_->text().toStdString(), new_->text().toStdString());
    if (!taken) failure = l10nText("changePasswordFailed");
  } catch (const std::exception& e) {
    failure = withoutExceptionWord(e.what());
  }
  if (failure.empty()) {
    if (*alive && o.snack) o.snack(l10nText("changePasswordSuccess"));
    if (o.endSession) co_await o.endSession();
    if (*alive && o.leave) o.leave();
    co_return;
  }
  if (!*alive) co_return;
  if (o.snack) o.snack(failure);
  submitting_ = false;
  refresh();
}

void openChangePassword(QWidget* from, ChangePasswordPage::Options options) {
  controls::openAdaptive<bool>(
      from, {450, false, std::nullopt},
      [options = std::move(options)](QWidget* parent, SheetType type,
                                     const controls::ModalAnswer<bool>& a) mutable {
        ChangePasswordPage::Options o = options;
        const auto leave = o.leave;
        o.leave = [a, leave] {
          a.close(true);
          if (leave) leave();
        };
        auto* page = new ChangePasswordPage(std::move(o));
        auto* frame = new controls::SheetFrame(type, pageText("changePassword"), page, {}, parent);
        frame->setOnBack([a] { a.close(false); });
        return frame;
      })
      .ignoreFailure();
}

QWidget* changePasswordRoute(AccountServices services, Navigator& nav) {
  AccountCentre::Options centre;
  centre.services = services;
  centre.removeProfile = storedProfileRemoval(*services.container);
  centre.resetHomeFlags = resetHomePromptFlags;
  ChangePasswordPage::Options o;
  o.services = services;
  o.endSession = [centre] { return endSessionAfterPasswordChange(centre); };
  QPointer<Navigator> to(&nav);
  o.snack = [to](const std::string& text) {
    if (to) to->showSnack(QString::fromStdString(text));
  };
  o.leave = [to] {
    if (to) to->replaceAll("/");
  };
  auto* frame =
      new controls::TitledPage(pageText("changePassword"), new ChangePasswordPage(std::move(o)));
  frame->setOnBack([to] {
    if (to) to->pop();
  });
  return frame;
}

}  // namespace tessik::app::account
