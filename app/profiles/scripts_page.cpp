#include "profiles/scripts_page.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "controls/adaptive.h"
#include "controls/dialogs.h"
#include "controls/message_layer.h"
#include "model/app_database.h"
#include "model/providers.h"
#include "profiles/profile_files.h"
#include "ui/app_messages.h"

namespace tessik::app::profiles {

namespace msg = ui::messages;
using namespace providers;

QFont monospaceFont(int pointSize) {
  QFont f(QStringLiteral("JetBrains Mono"), pointSize);
  if (!QFontInfo(f).exactMatch() && QFontInfo(f).family() != QLatin1String("JetBrains Mono"))
    f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSize(pointSize);
  f.setStyleHint(QFont::Monospace);
  return f;
}

namespace {

const char* const kKeywords[] = {
    "break", "case", "catch",  "class",     "const",    "continue", "default", "delete",
    "do",    "else", "false",  "for",       "function", "if",       "in",      "instanceof",
    "let",   "new",  "null",   "of",        "return",   "switch",   "this",    "throw",
    "true",  "try",  "typeof", "undefined", "var",      "void",     "while",   "yield"};

QRegularExpression keywordPattern() {
  QStringList words;
  for (const char* k : kKeywords) words << QString::fromLatin1(k);
  return QRegularExpression(QStringLiteral("\\b(") + words.join(u'|') + QStringLiteral(")\\b"));
}

}  // namespace

ScriptHighlighter::ScriptHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {
  const QPalette pal;
  QTextCharFormat keyword;
  keyword.setForeground(pal.color(QPalette::Highlight));
  keyword.setFontWeight(QFont::Bold);
  QTextCharFormat number;
  number.setForeground(QColor(0x98, 0x3f, 0x00));
  QTextCharFormat string;
  string.setForeground(QColor(0x2e, 0x7d, 0x32));
  comment_.setForeground(pal.color(QPalette::PlaceholderText));
  comment_.setFontItalic(true);
  rules_.push_back({keywordPattern(), keyword});
  rules_.push_back({QRegularExpression(QStringLiteral("\\b\\d+(\\.\\d+)?\\b")), number});
  // Strings after numbers, comments last: a later rule wins over an earlier one.
  rules_.push_back(
      {QRegularExpression(QStringLiteral(R"("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`)")),
       string});
  rules_.push_back({QRegularExpression(QStringLiteral("//[^\n]*")), comment_});
}

void ScriptHighlighter::highlightBlock(const QString& text) {
  for (const auto& rule : rules_) {
    auto it = rule.pattern.globalMatch(text);
    while (it.hasNext()) {
      const auto m = it.next();
      setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()),
                rule.format);
    }
  }
  // Block comments across lines: the state says whether a block ends inside one.
  setCurrentBlockState(0);
  qsizetype start = previousBlockState() == 1 ? 0 : text.indexOf(QStringLiteral("/*"));
  while (start >= 0) {
    const qsizetype end = text.indexOf(QStringLiteral("*/"), start);
    qsizetype length;
    if (end < 0) {
      setCurrentBlockState(1);
      length = text.size() - start;
    } else {
      length = end - start + 2;
    }
    setFormat(static_cast<int>(start), static_cast<int>(length), comment_);
    start = text.indexOf(QStringLiteral("/*"), start + length);
  }
}

QString ScriptHighlighter::kindAt(const QString& line, int position) {
  QTextDocument doc(line);
  ScriptHighlighter h(&doc);
  h.rehighlight();
  const QTextBlock block = doc.firstBlock();
  for (const auto& r : block.layout()->formats()) {
    if (position < r.start || position >= r.start + r.length) continue;
    if (r.format.fontItalic()) return QStringLiteral("comment");
    if (r.format.fontWeight() == QFont::Bold) return QStringLiteral("keyword");
    if (r.format.foreground().color() == QColor(0x2e, 0x7d, 0x32)) return QStringLiteral("string");
    return QStringLiteral("number");
  }
  return {};
}

ScriptEditor::ScriptEditor(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  editor_ = new QPlainTextEdit(text, this);
  editor_->setAccessibleName(msg::text("script"));
  editor_->setFont(monospaceFont());
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor_->setTabStopDistance(QFontMetricsF(editor_->font()).horizontalAdvance(u' ') * 2);
  new ScriptHighlighter(editor_->document());
  layout->addWidget(editor_);
}

ScriptsPage::ScriptsPage(state::Container& c, ScriptActions actions, QWidget* parent)
    : QWidget(parent), c_(c), actions_(std::move(actions)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QListWidget(this);
  list_->setAccessibleName(msg::text("script"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSpacing(4);
  list_->setContextMenuPolicy(Qt::ActionsContextMenu);
  layout->addWidget(list_);
  auto* apply = new QPushButton(msg::text("applyToSubscription"), this);
  auto* none = new QPushButton(msg::text("none"), this);
  auto* edit = new QPushButton(msg::text("edit"), this);
  auto* remove = new QPushButton(msg::text("delete"), this);
  // Two rows: in a 400 px sheet one row cut the longer labels off.
  auto* buttons = new QGridLayout;
  buttons->setContentsMargins(12, 4, 12, 12);
  buttons->addWidget(apply, 0, 0);
  buttons->addWidget(none, 0, 1);
  buttons->addWidget(edit, 1, 0);
  buttons->addWidget(remove, 1, 1);
  layout->addLayout(buttons);
  auto selectedId = [this]() -> std::optional<Int> {
    auto* item = list_->currentItem();
    if (!item) return std::nullopt;
    return item->data(Qt::UserRole).toLongLong();
  };
  connect(apply, &QPushButton::clicked, this, [this, selectedId] {
    if (auto id = selectedId()) applyToCurrentProfile(id);
  });
  connect(none, &QPushButton::clicked, this, [this] { applyToCurrentProfile(std::nullopt); });
  connect(edit, &QPushButton::clicked, this, [this, selectedId] {
    if (auto id = selectedId()) editScript(*id);
  });
  connect(remove, &QPushButton::clicked, this, [this, selectedId] {
    if (auto id = selectedId()) deleteScript(*id);
  });
  connect(list_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { editScript(item->data(Qt::UserRole).toLongLong()); });
  add_ = controls::makeActionButton(controls::glyph::kAdd, msg::text("add"));
  connect(add_, &QToolButton::clicked, this, [this] { addScript(); });
  auto again = [this](const auto&, const auto&) { refill(); };
  subs_.push_back(c_.listen<state::AsyncValue<std::vector<Script>>>(scriptsProvider, again));
  subs_.push_back(c_.listen<std::optional<Profile>>(currentProfileProvider, again));
  refill();
}

ScriptsPage::~ScriptsPage() {
  if (add_ && !add_->parent()) delete add_;
}

void ScriptsPage::refill() {
  const auto scripts = c_.read(scriptsProvider).value.value_or(std::vector<Script>{});
  const auto profile = c_.read(currentProfileProvider);
  const std::optional<Int> used =
      profile && profile->overwriteType == OverwriteType::script ? profile->scriptId : std::nullopt;
  const auto current = list_->currentItem() ? list_->currentItem()->data(Qt::UserRole) : QVariant();
  list_->clear();
  for (const auto& s : scripts) {
    auto* row = new QListWidgetItem((used == s.id ? QStringLiteral("● ") : QStringLiteral("○ ")) +
                                        QString::fromStdString(s.label),
                                    list_);
    row->setData(Qt::UserRole, static_cast<qlonglong>(s.id));
    if (row->data(Qt::UserRole) == current) list_->setCurrentItem(row);
  }
}

void ScriptsPage::addScript() {
  QPointer<ScriptsPage> self(this);
  controls::InputDialogOptions o;
  o.title = msg::text("add");
  o.label = msg::text("name");
  o.validator = [](const QString& t) {
    return t.trimmed().isEmpty() ? controls::textWith("emptyTip", msg::text("name")) : QString();
  };
  controls::showInputDialog(this, o).then([self](const async::Future<std::optional<QString>>& f) {
    if (!self || f.failed() || !f.get()) return;
    Script s = Script::create(f.get()->trimmed().toStdString(), *self->actions_.ids);
    const Int id = s.id;
    self->actions_.paths->scriptFilePath(id).then([self, s](const async::Future<std::string>& p) {
      if (!self || p.failed()) return;
      try {
        writeBytesCreating(p.get(), "const main = (config) => {\n  return config;\n};\n");
      } catch (const std::exception& e) {
        controls::showMessage(self, QString::fromUtf8(e.what()));
        return;
      }
      putScript(self->c_, s);
      self->editScript(s.id);
    });
  });
}

void ScriptsPage::editScript(Int id) {
  const auto scripts = c_.read(scriptsProvider).value.value_or(std::vector<Script>{});
  const Script* found = findByIdOrNull(scripts, id);
  if (!found) return;
  const Script script = *found;
  QPointer<ScriptsPage> self(this);
  actions_.paths->scriptFilePath(id).then([self, script](const async::Future<std::string>& p) {
    if (!self || p.failed()) return;
    const std::string path = p.get();
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    controls::openAdaptive<QString>(
        self, {600, false, std::nullopt},
        [&](QWidget* parent, SheetType type, const controls::ModalAnswer<QString>& a) {
          auto* editor = new ScriptEditor(QString::fromStdString(text));
          auto* save = controls::makeActionButton(controls::glyph::kSave, msg::text("save"));
          auto* frame = new controls::SheetFrame(type, QString::fromStdString(script.label), editor,
                                                 {save}, parent);
          QObject::connect(save, &QToolButton::clicked, editor,
                           [a, editor] { a.close(editor->editor()->toPlainText()); });
          frame->setOnBack([a] { a.dismiss(); });
          return frame;
        })
        .then([self, script, path](const async::Future<std::optional<QString>>& f) {
          if (!self || f.failed() || !f.get()) return;
          try {
            writeBytesCreating(path, f.get()->toStdString());
          } catch (const std::exception& e) {
            controls::showMessage(self, QString::fromUtf8(e.what()));
            return;
          }
          Script saved = script;
          saved.lastUpdateTime = DateTime::now();
          putScript(self->c_, saved);
          // A profile using it is set up again with the new text.
          auto profile = self->c_.read(currentProfileProvider);
          if (profile && profile->overwriteType == OverwriteType::script &&
              profile->scriptId == script.id && self->actions_.storeProfile)
            self->actions_.storeProfile(*profile);
        });
  });
}

void ScriptsPage::applyToCurrentProfile(std::optional<Int> id) {
  auto profile = c_.read(currentProfileProvider);
  if (!profile || !actions_.storeProfile) return;
  Profile p = *profile;
  p.overwriteType = id ? OverwriteType::script : OverwriteType::standard;
  if (id) p.scriptId = id;
  actions_.storeProfile(p);
  controls::showMessage(
      this, msg::text(id ? "scriptAppliedToSubscription" : "scriptRemovedFromSubscription"));
}

void ScriptsPage::deleteScript(Int id) {
  QPointer<ScriptsPage> self(this);
  controls::showMessageDialog(this, controls::textWith("deleteTip", msg::text("script")))
      .then([self, id](const async::Future<bool>& f) {
        if (!self || f.failed() || !f.get()) return;
        // A profile using it goes back to its own configuration first.
        for (Profile p : self->c_.read(profilesProvider)) {
          if (p.scriptId != id) continue;
          p.scriptId.reset();
          p.overwriteType = OverwriteType::standard;
          self->actions_.storeProfile(p);
        }
        self->c_.update(scriptsProvider, [id](const state::AsyncValue<std::vector<Script>>& old) {
          auto next = old.value.value_or(std::vector<Script>{});
          std::erase_if(next, [id](const Script& s) { return s.id == id; });
          return state::AsyncValue<std::vector<Script>>::data(next);
        });
        if (auto db = self->c_.read(appDatabaseProvider)) {
          db->run<void>(
              [id](DbSession& s) {
                Statement& stmt = s.prepare("DELETE FROM \"scripts\" WHERE \"id\" = ?");
                stmt.bind(1, id);
                while (stmt.step()) {
                }
                s.touch(kScriptsTable);
              },
              {});
        }
        self->actions_.paths->scriptFilePath(id).then([](const async::Future<std::string>& p) {
          std::error_code ec;
          if (!p.failed()) std::filesystem::remove(p.get(), ec);
        });
      });
}

}  // namespace tessik::app::profiles
