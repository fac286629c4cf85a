#pragma once

// The pieces the sign-in, registration and reset pages share: the page frame with its two
// layouts (wide above 600 pixels: the picture split 4 : 6 with the brand panel; narrow: a
// gradient and a card), the error banner, the three looks of the login button, the field with
// its label and message, the code button with its countdown, the start route's placeholder and
// the splash logo.
//
// Threads: the event loop's thread.

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

namespace tessik::app::account {

// The palette's primary colour (its highlight), which the account pages draw their accents in.
QColor primaryOf(const QWidget* w);

inline constexpr int kWideLayoutMinWidth = 601;

// A 160-pixel translucent circle holding an 80-pixel icon above the product's name.
class AuthBrandPanel : public QWidget {
 public:
  explicit AuthBrandPanel(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {320, 260}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The start route while it decides: the theme's background, nothing else.
class StartPlaceholder : public QWidget {
 public:
  explicit StartPlaceholder(QWidget* parent = nullptr);
};

// A translucent white circle with a white icon above the name, for a coloured background.
class SplashLogo : public QWidget {
 public:
  explicit SplashLogo(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {280, 200}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A red-tinted box with an icon and the text; optionally an info button.
class ErrorBanner : public QWidget {
 public:
  explicit ErrorBanner(QWidget* parent = nullptr);
  // None hides the banner.
  void showText(const std::optional<std::string>& text);
  void setIconGlyph(char32_t glyph);
  // The info button (shown while `onInfo` is set).
  void setInfoAction(std::function<void()> onInfo);
  QString text() const;
  QToolButton* infoButton() const { return info_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* icon_;
  QLabel* text_;
  QToolButton* info_;
  std::function<void()> onInfo_;
};

// The full-width, 56-pixel sign-in button in one of its three looks.
class LoginButton : public QPushButton {
 public:
  enum class Look { busy, loadingConfig, ready };
  explicit LoginButton(QWidget* parent = nullptr);
  // `label`: the ready look's text; `enabled` only matters for the ready look.
  void setLook(Look look, QString label = {}, bool enabled = true);
  Look look() const { return look_; }
  // A gradient from the primary colour in place of the flat fill, and `glyph` before the label
  // in place of the sign-in arrow after it.
  void setGradientLook(char32_t glyph);
  bool gradient() const { return leadingGlyph_ != 0; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_ = Look::ready;
  QString label_;
  char32_t leadingGlyph_ = 0;
  int spinAngle_ = 0;
  int spinTimer_ = 0;
  void timerEvent(QTimerEvent* event) override;
};

// A text field with its label above it (wide) or inside it (narrow) and its message below.
class FormField : public QWidget {
 public:
  FormField(QString label, QString hint, QWidget* parent = nullptr);
  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  void setWide(bool wide);
  void setTexts(QString label, QString hint);
  // A message under the field, or none.
  void setMessage(const QString& message);
  QString message() const;
  // A button at the field's end (the eye, the code button).
  void addTrailing(QWidget* widget);
  // An eye button that flips the dots.
  void makePassword();
  // An icon inside the field, in front of the text.
  void addLeadingGlyph(char32_t glyph);
  // A filled, borderless field in a rounded box whose edge fades in over 200 ms while the
  // field has the focus, and out again.
  void setFilledLook();
  // How far the focus edge has faded in, 0 to 1 (0 without the filled look).
  double focusEdge() const { return focusEdge_; }

 private:
  QLabel* label_;
  QLineEdit* edit_;
  QLabel* message_;
  QWidget* row_;
  QString labelText_, hintText_;
  bool wide_ = true;
  double focusEdge_ = 0;
  void applyFilledLook(double edge);
};

// The send button of a code field: "Send", or the seconds left followed by "Seconds".
class CodeSendButton : public QPushButton {
 public:
  explicit CodeSendButton(QWidget* parent = nullptr);
  // 0: not counting.
  void show(int secondsLeft, bool busy);
};

// The frame of the three pages: the picture or gradient, the two layouts and the content. The
// content (heading, subtitle, banner, form) moves between the wide column and the narrow card.
class AuthFrame : public QWidget {
 public:
  struct Parts {
    QWidget* content = nullptr;
    // Shown above the card in the narrow layout (the sign-in page's name), or none.
    QWidget* narrowHeader = nullptr;
    // Below the content (the footer), or none.
    QWidget* footer = nullptr;
  };
  AuthFrame(Parts parts, QWidget* parent = nullptr);
  bool wide() const { return wide_; }
  // Runs after each switch between the layouts.
  std::function<void(bool wide)> onLayoutChange;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  Parts parts_;
  bool wide_ = false;
  bool placed_ = false;
  AuthBrandPanel* brand_;
  QScrollArea* wideScroll_;
  QScrollArea* narrowScroll_;
  QWidget* wideColumn_;
  QWidget* card_;
  QWidget* narrowColumn_;
};

// The corner band "PRE" over a pre-release build's window: white on a translucent dark red
// across the top-end corner, passing every click through. `installPreReleaseBanner` adds it
// over `window` only while the process is a pre-release (none otherwise: no layer at all).
class PreReleaseBanner : public QWidget {
 public:
  explicit PreReleaseBanner(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};
PreReleaseBanner* installPreReleaseBanner(QWidget* window, bool preRelease);

// The translucent rounded box of the toolbar buttons and the back button.
void styleToolbarButton(QToolButton* button);
// A back arrow in a translucent rounded box, 16 pixels from the top-left corner of `page`.
QToolButton* addBackButton(QWidget* page, std::function<void()> onBack);

// A flat text button in the primary colour (the pages' links).
QPushButton* makeTextButton(QWidget* parent);
// The row under a form: a question and its link, centred.
QHBoxLayout* makeQuestionRow(QLabel* question, QPushButton* link);

// The content column of a page, begun: the heading, the subtitle, a gap and the banner.
struct PageColumn {
  QWidget* content;
  QVBoxLayout* column;
  QLabel* heading;
  QLabel* subtitle;
  ErrorBanner* banner;
};
PageColumn makePageColumn(int spacing);

}  // namespace tessik::app::account
