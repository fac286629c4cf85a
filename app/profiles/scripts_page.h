#pragma once

// The override scripts: a list with the one the current profile uses marked, a code editor
// (monospace, its own highlighting of JavaScript) that saves the script's file and record,
// using a script for the current profile or none, and deleting one.
//
// Threads: the event loop's thread.

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QToolButton>

#include "controls/app_modal.h"
#include "core/app_paths.h"
#include "model/id_generator.h"
#include "model/profile.h"
#include "model/state.h"

namespace tessik::app::profiles {

// The editor's font: JetBrains Mono at the given size, the system's fixed font without it.
QFont monospaceFont(int pointSize = 11);

// Keywords, strings, numbers and comments of JavaScript, in the palette's colours.
class ScriptHighlighter : public QSyntaxHighlighter {
 public:
  explicit ScriptHighlighter(QTextDocument* document);
  // The format given to the character at `position` of `block` (tests).
  static QString kindAt(const QString& line, int position);

 protected:
  void highlightBlock(const QString& text) override;

 private:
  struct Rule {
    QRegularExpression pattern;
    QTextCharFormat format;
  };
  std::vector<Rule> rules_;
  QTextCharFormat comment_;
};

struct ScriptActions {
  AppPaths* paths = nullptr;
  IdGenerator* ids = nullptr;
  // Stores a profile (applied when it is the current one).
  std::function<void(const Profile&)> storeProfile;
};

class ScriptsPage : public QWidget {
  Q_OBJECT

 public:
  ScriptsPage(state::Container& c, ScriptActions actions, QWidget* parent = nullptr);
  ~ScriptsPage() override;
  QList<QWidget*> actions() const { return {add_}; }
  QListWidget* list() const { return list_; }

  void addScript();
  // Opens the code editor; saving writes the file, then the record.
  void editScript(Int id);
  // The current profile uses the script, or none (nullopt).
  void applyToCurrentProfile(std::optional<Int> id);
  void deleteScript(Int id);

 private:
  void refill();

  state::Container& c_;
  ScriptActions actions_;
  QListWidget* list_ = nullptr;
  QPointer<QToolButton> add_;
  std::vector<state::Subscription> subs_;
};

// The code editor page of one script: the name in the heading, the text below; answers the
// text when saved.
class ScriptEditor : public QWidget {
  Q_OBJECT

 public:
  ScriptEditor(const QString& text, QWidget* parent = nullptr);
  QPlainTextEdit* editor() const { return editor_; }

 private:
  QPlainTextEdit* editor_;
};

}  // namespace tessik::app::profiles
