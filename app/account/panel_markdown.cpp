#include "account/panel_markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "account/emoji_table.h"
#include "account/panel_markdown_tree.h"

namespace tessik::app::account {
namespace {

// The marks of Markdown, tried in this order; the first hit decides.
const std::vector<QRegularExpression>& markdownPatterns() {
  static const std::vector<QRegularExpression> patterns = [] {
    const char* sources[] = {
        R"(^#{1,6}\s)",
        R"(\*\*.*\*\*)",
        R"(\*[^*\n]+\*)",
        R"(\[.*?\]\(.*?\))",
        R"(!\[.*?\]\(.*?\))",
        R"(^[-*+]\s)",
        R"(^\d+\.\s)",
        R"(^---+$)",
        R"(^```)",
        R"(`[^`]+`)",
        R"(^>\s)",
        R"(^\|.*\|$)",
    };
    std::vector<QRegularExpression> out;
    for (const char* s : sources) {
      out.emplace_back(QString::fromLatin1(s), QRegularExpression::MultilineOption);
    }
    return out;
  }();
  return patterns;
}

bool matchesAMark(const QString& body) {
  for (const QRegularExpression& p : markdownPatterns()) {
    if (p.match(body).hasMatch()) return true;
  }
  return false;
}

constexpr int kMarkdownOptions =
    CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_SOURCEPOS;

// The visible text of a heading: its text and code pieces.
std::string headingText(cmark_node* heading) {
  std::string text;
  cmark_iter* it = cmark_iter_new(heading);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    const cmark_node_type t = cmark_node_get_type(n);
    if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE) text += literalOf(n);
  }
  cmark_iter_free(it);
  return text;
}

// The id the web gives a heading: lower case, letters, digits, "-" and "_" kept, blanks as
// "-", everything else dropped; a repeated id gets "-1", "-2", ...
QString headingSlug(const std::string& text, QHash<QString, int>& seen) {
  QString slug;
  for (const QChar c : QString::fromStdString(text).toLower()) {
    if (c.isLetterOrNumber() || c == u'-' || c == u'_' || c.category() == QChar::Mark_NonSpacing) {
      slug += c;
    } else if (c == u' ') {
      slug += u'-';
    }
  }
  const int n = seen.value(slug, 0);
  seen.insert(slug, n + 1);
  return n == 0 ? slug : slug + u'-' + QString::number(n);
}

const QRegularExpression& colourLiteral() {
  static const QRegularExpression re(QStringLiteral(
      R"(^(?:#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})|)"
      R"((?:rgb|hsl)a?\(\s*\d{1,3}%?\s*,\s*\d{1,3}%?\s*,\s*\d{1,3}%?\s*(?:,\s*(?:0|1|0?\.\d+)\s*)?\))$)"));
  return re;
}

// Replaces `node` by raw inline HTML.
void replaceWithHtml(cmark_node* node, const std::string& html) {
  cmark_node* raw = cmark_node_new(CMARK_NODE_HTML_INLINE);
  cmark_node_set_literal(raw, html.c_str());
  cmark_node_insert_before(node, raw);
  cmark_node_unlink(node);
  cmark_node_free(node);
}

// ":name:" in a text node becomes its emoji; unknown names stay as written.
void replaceShortCodes(cmark_node* text) {
  const std::string literal = literalOf(text);
  if (literal.find(':') == std::string::npos) return;
  std::string out;
  bool changed = false;
  size_t i = 0;
  while (i < literal.size()) {
    const size_t open = literal.find(':', i);
    if (open == std::string::npos) break;
    const size_t close = literal.find(':', open + 1);
    if (close == std::string::npos) break;
    const std::string_view name(literal.data() + open + 1, close - open - 1);
    const std::string_view glyph = emojiForShortCode(name);
    if (!glyph.empty()) {
      out.append(literal, i, open - i);
      out += glyph;
      i = close + 1;
      changed = true;
    } else {
      out.append(literal, i, close - i);
      i = close;
    }
  }
  if (!changed) return;
  out.append(literal, i, std::string::npos);
  cmark_node_set_literal(text, out.c_str());
}

constexpr std::pair<const char*, const char*> kAlertKinds[] = {
    {"NOTE", "Note"},       {"TIP", "Tip"},         {"IMPORTANT", "Important"},
    {"WARNING", "Warning"}, {"CAUTION", "Caution"},
};
static_assert(std::size(kAlertKinds) == kMarkdownAlertKinds);

// The marks a node carries for the document builder: its user data points into these.
constexpr char kSwatchMark = 0;
constexpr char kAlertMarks[kMarkdownAlertKinds] = {};

// A quote whose first line is "[!KIND]" becomes an alert box with its title.
void makeAlert(cmark_node* quote) {
  cmark_node* para = cmark_node_first_child(quote);
  if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return;
  cmark_node* first = cmark_node_first_child(para);
  if (!first || cmark_node_get_type(first) != CMARK_NODE_TEXT) return;
  std::string marker = literalOf(first);
  while (!marker.empty() && marker.back() == ' ') marker.pop_back();
  cmark_node* after = cmark_node_next(first);
  if (after && cmark_node_get_type(after) != CMARK_NODE_SOFTBREAK &&
      cmark_node_get_type(after) != CMARK_NODE_LINEBREAK)
    return;
  const char* title = nullptr;
  std::string kind;
  int index = -1;
  for (int i = 0; i < kMarkdownAlertKinds; ++i) {
    const auto& [k, t] = kAlertKinds[i];
    if (marker.size() == std::strlen(k) + 3 && marker.starts_with("[!") && marker.ends_with("]") &&
        strncasecmp(marker.c_str() + 2, k, std::strlen(k)) == 0) {
      title = t;
      kind = QString::fromLatin1(k).toLower().toStdString();
      index = i;
    }
  }
  if (!title) return;
  cmark_node_unlink(first);
  cmark_node_free(first);
  if (after) {
    cmark_node_unlink(after);
    cmark_node_free(after);
  }
  if (!cmark_node_first_child(para)) {
    cmark_node_unlink(para);
    cmark_node_free(para);
  }
  cmark_node* box = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  const std::string enter = "<blockquote class=\"markdown-alert markdown-alert-" + kind +
                            "\">\n<p class=\"markdown-alert-title\">" + title + "</p>\n";
  cmark_node_set_on_enter(box, enter.c_str());
  cmark_node_set_on_exit(box, "</blockquote>\n");
  cmark_node_set_user_data(box, const_cast<char*>(&kAlertMarks[index]));
  cmark_node_insert_before(quote, box);
  while (cmark_node* child = cmark_node_first_child(quote)) {
    cmark_node_unlink(child);
    cmark_node_append_child(box, child);
  }
  cmark_node_unlink(quote);
  cmark_node_free(quote);
}

// Our additions on the parsed tree. Returns the ids of the headings by their start line and
// column, for the rendered tags.
std::map<std::pair<int, int>, QString> reshapeTree(cmark_node* doc, bool swatchesAsHtml) {
  cmark_consolidate_text_nodes(doc);
  std::vector<cmark_node*> quotes, codes, texts, headings;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_BLOCK_QUOTE:
        quotes.push_back(n);
        break;
      case CMARK_NODE_CODE:
        codes.push_back(n);
        break;
      case CMARK_NODE_TEXT:
        texts.push_back(n);
        break;
      case CMARK_NODE_HEADING:
        headings.push_back(n);
        break;
      default:
        break;
    }
  }
  cmark_iter_free(it);

  std::map<std::pair<int, int>, QString> ids;
  QHash<QString, int> seen;
  for (cmark_node* h : headings) {
    ids[{cmark_node_get_start_line(h), cmark_node_get_start_column(h)}] =
        headingSlug(headingText(h), seen);
  }
  for (cmark_node* t : texts) replaceShortCodes(t);
  for (cmark_node* c : codes) {
    const std::string literal = literalOf(c);
    if (!colourLiteral().match(QString::fromStdString(literal)).hasMatch()) continue;
    if (!swatchesAsHtml) {
      cmark_node_set_user_data(c, const_cast<char*>(&kSwatchMark));
      continue;
    }
    // The literal passed the pattern above, so it is safe inside the style attribute.
    const std::string safe = QString::fromStdString(literal).toHtmlEscaped().toStdString();
    replaceWithHtml(c, "<code>" + safe + " <span class=\"color-swatch\" style=\"color: " + safe +
                           "\">&#x25CF;</span></code>");
  }
  // Innermost first, so a nested alert is reshaped before its parent moves it.
  for (auto q = quotes.rbegin(); q != quotes.rend(); ++q) makeAlert(*q);
  return ids;
}

// The heading tags get their ids; every other position mark goes.
std::string placeHeadingIds(const std::string& html,
                            const std::map<std::pair<int, int>, QString>& ids) {
  static const QRegularExpression mark(QStringLiteral(R"( data-sourcepos="(\d+):(\d+)-\d+:\d+")"));
  static const QRegularExpression headingOpen(QStringLiteral(R"(<h[1-6]$)"));
  const QString in = QString::fromStdString(html);
  QString out;
  out.reserve(in.size());
  qsizetype last = 0;
  for (auto m = mark.globalMatch(in); m.hasNext();) {
    const auto hit = m.next();
    const QString before = in.mid(last, hit.capturedStart() - last);
    out += before;
    if (headingOpen.match(before).hasMatch()) {
      const auto id = ids.find({hit.captured(1).toInt(), hit.captured(2).toInt()});
      if (id != ids.end()) out += QStringLiteral(" id=\"") + id->second + u'"';
    }
    last = hit.capturedEnd();
  }
  out += in.mid(last);
  return out.toStdString();
}

}  // namespace

bool isMarkdownLike(const QString& body) {
  if (body.trimmed().isEmpty()) return false;
  return matchesAMark(body);
}

bool detectMarkdown(const QString& body, RichTextVariant variant) {
  if (isMarkdownLike(body)) return true;
  if (variant == RichTextVariant::notice || body.trimmed().isEmpty()) return false;
  return body.split(u'\n').size() > 3 && !body.contains(u'<');
}

bool hasHtmlTag(const QString& body) {
  const QRegularExpression tag(QStringLiteral(R"(<[a-zA-Z][\s\S]*?>)"),
                               QRegularExpression::CaseInsensitiveOption);
  return tag.match(body).hasMatch();
}

std::string_view emojiForShortCode(std::string_view name) {
  if (name.empty()) return {};
  const EmojiShortCode* end = kEmojiShortCodes + kEmojiShortCodeCount;
  const EmojiShortCode* hit = std::lower_bound(
      kEmojiShortCodes, end, name,
      [](const EmojiShortCode& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (hit == end || std::string_view(hit->name) != name) return {};
  return hit->glyph;
}

MarkdownTree parseMarkdownTree(std::string_view markdown, bool swatchesAsHtml) {
  cmark_gfm_core_extensions_ensure_registered();
  MarkdownTree tree;
  tree.parser.reset(cmark_parser_new(kMarkdownOptions));
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(tree.parser.get(), ext);
  }
  cmark_parser_feed(tree.parser.get(), markdown.data(), markdown.size());
  tree.doc.reset(cmark_parser_finish(tree.parser.get()));
  tree.headingIds = reshapeTree(tree.doc.get(), swatchesAsHtml);
  return tree;
}

bool isColourSwatch(cmark_node* code) {
  return cmark_node_get_user_data(code) == &kSwatchMark;
}

int alertKindOf(cmark_node* block) {
  const void* mark = cmark_node_get_user_data(block);
  for (int i = 0; i < kMarkdownAlertKinds; ++i) {
    if (mark == &kAlertMarks[i]) return i;
  }
  return -1;
}

const char* alertTitle(int kind) {
  return kind >= 0 && kind < kMarkdownAlertKinds ? kAlertKinds[kind].second : "";
}

std::string markdownToHtml(std::string_view markdown) {
  const MarkdownTree tree = parseMarkdownTree(markdown, true);
  char* rendered = cmark_render_html(tree.doc.get(), kMarkdownOptions,
                                     cmark_parser_get_syntax_extensions(tree.parser.get()));
  std::string html = rendered ? rendered : "";
  cmark_get_default_mem_allocator()->free(rendered);
  return placeHeadingIds(html, tree.headingIds);
}

QString panelBodyHtml(const QString& body, RichTextVariant variant) {
  if (detectMarkdown(body, variant)) {
    return QString::fromStdString(markdownToHtml(body.toStdString()));
  }
  if (hasHtmlTag(body)) return body;
  return QStringLiteral("<p>") + body + QStringLiteral("</p>");
}

}  // namespace tessik::app::account
