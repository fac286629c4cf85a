#include "account/panel_document.h"

#include <cmark-gfm-core-extensions.h>

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "account/panel_markdown_tree.h"

namespace tessik::app::account {
namespace {

// Deeper quotes and lists are drawn at this depth: a hostile body nested thousands deep would
// otherwise push its text past any width.
constexpr int kMaxDrawnDepth = 12;
// A table past this many cells is cut to it (rows dropped): its layout would hold the view for
// seconds and nobody reads such a table in an article.
constexpr int kMaxTableCells = 4000;

// As the style sheet's "rgba(r, g, b, a)" with `a` written to two places reads.
QColor withOpacity(ui::Argb argb, double opacity) {
  QColor c = QColor::fromRgba(argb);
  c.setAlpha(static_cast<int>(std::round(c.alphaF() * opacity * 100) / 100 * 255));
  return c;
}

bool isType(cmark_node* node, const char* name) {
  return std::strcmp(cmark_node_get_type_string(node), name) == 0;
}

// The text the HTML reader keeps of a run of text: blanks collapsed to one space.
QString collapsedText(const char* literal) {
  QString text = QString::fromUtf8(literal ? literal : "");
  QString out;
  out.reserve(text.size());
  bool blank = false;
  for (const QChar c : text) {
    const bool space = c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
    if (space) {
      if (!blank) out += u' ';
    } else {
      out += c;
    }
    blank = space;
  }
  return out;
}

// A colour literal as the style sheet reads the swatch's "color:" (hexadecimal forms as the
// toolkit reads them, rgb(a) and hsl(a) by their numbers).
QColor swatchColour(const QString& literal) {
  if (literal.startsWith(u'#')) return QColor::fromString(literal);
  static const QRegularExpression fn(QStringLiteral(
      R"(^(rgb|hsl)a?\(\s*(\d{1,3})(%?)\s*,\s*(\d{1,3})(%?)\s*,\s*(\d{1,3})(%?)\s*(?:,\s*([0-9.]+)\s*)?\)$)"));
  const auto m = fn.match(literal);
  if (!m.hasMatch()) return {};
  const auto part = [&m](int i, int scale) {
    const double v = m.captured(i).toDouble();
    return m.captured(i + 1).isEmpty() ? v : v * scale / 100.0;
  };
  const double alpha =
      m.captured(8).isEmpty() ? 1.0 : std::clamp(m.captured(8).toDouble(), 0.0, 1.0);
  if (m.captured(1) == QLatin1String("rgb")) {
    QColor c(std::clamp(static_cast<int>(part(2, 255)), 0, 255),
             std::clamp(static_cast<int>(part(4, 255)), 0, 255),
             std::clamp(static_cast<int>(part(6, 255)), 0, 255));
    c.setAlphaF(alpha);
    return c;
  }
  return QColor::fromHsl(std::clamp(static_cast<int>(m.captured(2).toDouble()), 0, 359),
                         std::clamp(static_cast<int>(part(4, 255)), 0, 255),
                         std::clamp(static_cast<int>(part(6, 255)), 0, 255),
                         static_cast<int>(std::lround(alpha * 255)));
}

// True when the tree holds what only the HTML reader lays out as the HTML path shows it.
bool needsHtmlReader(cmark_node* doc, RichTextVariant variant) {
  bool needs = false;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; !needs && (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_FOOTNOTE_DEFINITION:
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        needs = true;
        break;
      case CMARK_NODE_HEADING:
        // The notice's style sheet has no h5 and h6: the reader's own defaults are its quirks.
        needs = variant == RichTextVariant::notice && cmark_node_get_heading_level(n) > 4;
        break;
      default:
        break;
    }
  }
  cmark_iter_free(it);
  return needs;
}

struct Formats {
  QTextBlockFormat paragraph;
  QTextBlockFormat item;
  QTextBlockFormat headings[6];
  QTextCharFormat headingChars[6];
  QTextBlockFormat code;
  QTextCharFormat codeChars;
  QTextCharFormat inlineCode;
  QTextCharFormat strong, link;
  QTextCharFormat quote;
  QTextCharFormat alertTitles[kAlertCount];
  QTextTableFormat table;
  QTextTableCellFormat head, cell;
  QColor failedGround;
  QTextCharFormat failedText, failedIcon;
  int listMargin = 4;
  int quoteMargin = 8;
};

Formats makeFormats(RichTextVariant variant, const ui::ColorScheme& s, QColor ground) {
  const bool knowledge = variant == RichTextVariant::knowledge;
  Formats f;
  f.paragraph.setBottomMargin(knowledge ? 12 : 8);
  f.paragraph.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
  f.item.setBottomMargin(knowledge ? 4 : 2);
  f.item.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
  for (int i = 0; i < 6; ++i) {
    const PanelHeadingStyle& h = kPanelHeadings[i];
    f.headings[i].setTopMargin(knowledge ? h.topK : h.topN);
    f.headings[i].setBottomMargin(knowledge ? h.bottomK : h.bottomN);
    f.headings[i].setHeadingLevel(i + 1);
    QTextCharFormat& c = f.headingChars[i];
    c.setForeground(QColor::fromRgba(s.onSurface));
    c.setProperty(QTextFormat::FontSizeAdjustment, 3 - i);
    c.setFontWeight(QFont::Bold);
    c.setProperty(QTextFormat::FontPixelSize, h.size);
  }
  const ui::Argb highest = s.surfaceContainer.value_or(s.surfaceVariant);
  const QStringList mono = {QStringLiteral("JetBrainsMono"), QStringLiteral("JetBrains Mono"),
                            QStringLiteral("monospace")};
  f.inlineCode.setBackground(withOpacity(highest, 0.5));
  f.inlineCode.setFontFamilies(mono);
  f.inlineCode.setProperty(QTextFormat::FontPixelSize, 13);
  f.code.setBackground(withOpacity(highest, 0.3));
  f.code.setNonBreakableLines(true);
  f.codeChars = f.inlineCode;
  f.strong.setForeground(QColor::fromRgba(s.primary));
  f.strong.setFontWeight(QFont::Bold);
  f.link.setForeground(QColor::fromRgba(s.primary));
  f.link.setFontWeight(QFont::Medium);
  f.link.setFontUnderline(true);
  f.link.setProperty(QTextFormat::FontUnderline, true);
  f.link.setAnchor(true);
  f.quote.setForeground(QColor::fromRgba(s.onSurfaceVariant));
  f.quote.setFontItalic(true);
  for (int i = 0; i < kAlertCount; ++i) {
    f.alertTitles[i].setForeground(QColor::fromRgba(panelAlertColour(s, i)));
    f.alertTitles[i].setFontWeight(QFont::Bold);
    f.alertTitles[i].setFontItalic(false);
  }
  f.table.setBorder(0);
  f.table.setBorderStyle(QTextFrameFormat::BorderStyle_None);
  f.table.setCellSpacing(1);
  f.table.setCellPadding(0);
  f.table.setTopMargin(8);
  f.table.setBottomMargin(8);
  f.table.setHeaderRowCount(1);
  f.table.setBackground(panelOpaqueOver(ground, s.outline, 0.3));
  for (QTextTableCellFormat* c : {&f.head, &f.cell}) {
    c->setTopPadding(4);
    c->setBottomPadding(4);
    c->setLeftPadding(6);
    c->setRightPadding(6);
  }
  f.head.setBackground(
      panelOpaqueOver(panelOpaqueOver(ground, highest, 0.5), s.primaryContainer, 0.3));
  f.head.setFontWeight(QFont::Bold);
  f.cell.setBackground(ground);
  f.failedGround = panelOpaqueOver(ground, s.errorContainer, 0.3);
  f.failedText.setForeground(QColor::fromRgba(s.onErrorContainer));
  f.failedText.setProperty(QTextFormat::FontPixelSize, 12);
  f.failedIcon = f.failedText;
  f.failedIcon.setFontFamilies({QStringLiteral("Material Icons")});
  f.failedIcon.setProperty(QTextFormat::FontPixelSize, 20);
  f.failedIcon.setForeground(QColor::fromRgba(s.error));
  return f;
}

class Builder {
 public:
  Builder(QTextDocument& doc, const Formats& formats, const MarkdownTree& tree,
          const PanelPicturePlacer& place)
      : cur_(&doc), f_(formats), tree_(tree), place_(place) {
    chars_.emplace_back();
  }

  void build(cmark_node* root) {
    cmark_iter* it = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      if (ev == CMARK_EVENT_ENTER) {
        if (!enter(n)) cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
      } else {
        exit(n);
      }
    }
    cmark_iter_free(it);
  }

 private:
  struct Quote {
    int state;
  };
  struct ListLevel {
    QTextListFormat format;
    QTextList* list = nullptr;
    bool tight = true;
    // The item whose first block is still to come.
    bool itemWaiting = false;
  };
  struct TableState {
    QTextTable* table = nullptr;
    int row = -1, column = -1, rows = 0, columns = 0;
    bool header = false;
    const uint8_t* alignments = nullptr;
  };

  int quoteDepth() const { return std::min<int>(static_cast<int>(quotes_.size()), kMaxDrawnDepth); }

  // A block to be made at the first content (or at the end of its node, empty).
  void openBlock(QTextBlockFormat format, QTextCharFormat chars) {
    pending_ = std::pair{std::move(format), std::move(chars)};
  }

  void ensureBlock() {
    if (!pending_) return;
    auto [format, chars] = std::move(*pending_);
    pending_.reset();
    if (pendingTop_ > format.topMargin()) format.setTopMargin(pendingTop_);
    pendingTop_ = 0;
    if (!quotes_.empty()) format.setLeftMargin(quoteDepth() * kQuoteIndent);
    if (quoteStart_) {
      format.setProperty(QTextFormat::BlockQuoteLevel, 1);
      quoteStart_ = false;
    }
    ListLevel* level = lists_.empty() ? nullptr : &lists_.back();
    const bool listed = level && level->itemWaiting && table_.table == nullptr;
    if (!listed && level && table_.table == nullptr) {
      // Another block of an item: at its item's indent, outside the list.
      format.setIndent(std::min<int>(static_cast<int>(lists_.size()), kMaxDrawnDepth));
    }
    if (blockFree_) {
      cur_.setBlockFormat(format);
      cur_.setBlockCharFormat(chars);
      blockFree_ = false;
    } else {
      cur_.insertBlock(format, chars);
    }
    if (!quotes_.empty()) cur_.block().setUserState(quotes_.back().state);
    if (listed) {
      if (!level->list) {
        level->list = cur_.createList(level->format);
      } else {
        level->list->add(cur_.block());
      }
      level->itemWaiting = false;
    }
    madeBlock_ = true;
    ++blocksMade_;
  }

  // The margin below the last block made, at least `margin`.
  void closeMargin(int margin) {
    if (madeBlock_ && !blockFree_) {
      QTextBlockFormat format = cur_.blockFormat();
      if (format.bottomMargin() < margin) {
        format.setBottomMargin(margin);
        cur_.setBlockFormat(format);
      }
    }
  }

  void text(QString text, const QTextCharFormat& format) {
    const bool fresh = pending_.has_value() || blockStart_;
    ensureBlock();
    blockStart_ = false;
    if (taskMark_) {
      cur_.insertText(*taskMark_, chars_.front());
      taskMark_.reset();
    }
    // The reader drops the blanks a line starts with.
    if (fresh) {
      qsizetype blanks = 0;
      while (blanks < text.size() && text[blanks] == u' ') ++blanks;
      text.remove(0, blanks);
      if (text.isEmpty()) {
        blockStart_ = true;
        return;
      }
    }
    cur_.insertText(text, format);
  }

  void pushChars(const QTextCharFormat& add) {
    QTextCharFormat top = chars_.back();
    top.merge(add);
    chars_.push_back(top);
  }

  QTextBlockFormat paragraphFormat() const {
    if (!lists_.empty() && lists_.back().itemWaiting) {
      QTextBlockFormat format = f_.item;
      if (!lists_.back().tight) format.setBottomMargin(f_.paragraph.bottomMargin());
      return format;
    }
    return f_.paragraph;
  }

  void picture(cmark_node* image) {
    QString alt;
    cmark_iter* it = cmark_iter_new(image);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      if (ev == CMARK_EVENT_ENTER && n != image) alt += QString::fromUtf8(literalOf(n).c_str());
    }
    cmark_iter_free(it);
    const char* url = cmark_node_get_url(image);
    const PanelPicture shown = place_(QString::fromUtf8(url ? url : "").trimmed(), alt);
    if (shown.kind == PanelPicture::Kind::none) return;
    // On a line of its own, as the HTML reader splits a paragraph at a block inside it; the rest
    // of the paragraph goes on in a block of the paragraph's form.
    // Nothing of the paragraph made yet.
    const bool opened = pending_.has_value();
    QTextBlockFormat format = pending_ ? pending_->first : paraFormat_;
    pending_.reset();
    if (shown.kind == PanelPicture::Kind::picture) {
      format.setLineHeight(100, QTextBlockFormat::ProportionalHeight);
      format.setTopMargin(std::max<qreal>(format.topMargin(), shown.margin));
      format.setBottomMargin(shown.margin);
      openBlock(format, paraChars_);
      ensureBlock();
      QTextImageFormat picture;
      picture.setName(shown.name.toString());
      picture.setWidth(shown.size.width());
      picture.setHeight(shown.size.height());
      cur_.insertImage(picture);
    } else {
      // In the line of the text before it, if any; else after the paragraph's empty line.
      if (opened) {
        openBlock(format, paraChars_);
        ensureBlock();
      }
      QTextTableFormat box;
      box.setBorder(0);
      box.setBorderStyle(QTextFrameFormat::BorderStyle_None);
      box.setCellSpacing(0);
      box.setCellPadding(0);
      box.setTopMargin(8);
      box.setBottomMargin(8);
      box.setWidth(QTextLength(QTextLength::PercentageLength, 100));
      box.setBackground(f_.failedGround);
      QTextTable* table = cur_.insertTable(1, 1, box);
      QTextTableCellFormat cell;
      cell.setPadding(12);
      cell.setBackground(f_.failedGround);
      table->cellAt(0, 0).setFormat(cell);
      QTextBlockFormat line;
      line.setAlignment(Qt::AlignLeft);
      line.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
      cur_.setBlockFormat(line);
      cur_.insertText(QStringLiteral("\uE000"), f_.failedIcon);
      cur_.insertText(QStringLiteral("\u00A0\u00A0") + shown.failureText, f_.failedText);
      leaveTable(table);
      // The rest of the paragraph goes on in the line the engine keeps behind the box.
      blockFree_ = true;
    }
    // The reader gives the rest of a paragraph cut by a block no form of the paragraph's.
    openBlock({}, paraChars_);
    continuation_ = true;
    blockStart_ = true;
  }

  bool enter(cmark_node* n) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_DOCUMENT:
        return true;
      case CMARK_NODE_PARAGRAPH:
        paraFormat_ = paragraphFormat();
        paraChars_ = chars_.front();
        openBlock(paraFormat_, paraChars_);
        continuation_ = false;
        return true;
      case CMARK_NODE_HEADING: {
        const int level = std::clamp(cmark_node_get_heading_level(n), 1, 6) - 1;
        QTextCharFormat chars = f_.headingChars[level];
        const auto id =
            tree_.headingIds.find({cmark_node_get_start_line(n), cmark_node_get_start_column(n)});
        QTextCharFormat named = chars;
        if (id != tree_.headingIds.end() && !id->second.isEmpty()) {
          named.setAnchor(true);
          named.setAnchorNames({id->second});
        }
        openBlock(f_.headings[level], named);
        chars_.push_back(chars);
        anchorFirst_ = named;
        return true;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        openQuote(0);
        return true;
      case CMARK_NODE_CUSTOM_BLOCK: {
        const int kind = alertKindOf(n);
        if (kind < 0) return true;
        openQuote(1 + kind);
        openBlock(f_.paragraph, f_.alertTitles[kind]);
        text(QString::fromLatin1(alertTitle(kind)), f_.alertTitles[kind]);
        return true;
      }
      case CMARK_NODE_LIST: {
        // An item that opens with a list: its own line, empty, before the inner list.
        if (!lists_.empty() && lists_.back().itemWaiting) {
          openBlock(paragraphFormat(), chars_.front());
          ensureBlock();
        }
        ListLevel level;
        level.format.setStyle(cmark_node_get_list_type(n) == CMARK_ORDERED_LIST
                                  ? QTextListFormat::ListDecimal
                                  : QTextListFormat::ListDisc);
        level.format.setIndent(std::min<int>(static_cast<int>(lists_.size()) + 1, kMaxDrawnDepth));
        level.tight = cmark_node_get_list_tight(n) != 0;
        lists_.push_back(level);
        pendingTop_ = std::max<qreal>(pendingTop_, f_.listMargin);
        return true;
      }
      case CMARK_NODE_ITEM:
        if (!lists_.empty()) lists_.back().itemWaiting = true;
        if (isType(n, "tasklist")) {
          taskMark_ = cmark_gfm_extensions_get_tasklist_item_checked(n) ? QStringLiteral("\u2611 ")
                                                                        : QStringLiteral("\u2610 ");
        }
        return true;
      case CMARK_NODE_CODE_BLOCK: {
        // The reader drops an empty one.
        if (literalOf(n).empty()) return false;
        const QStringList lines = QString::fromUtf8(literalOf(n).c_str()).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
          QTextBlockFormat format = f_.code;
          if (!lists_.empty() && lists_.back().itemWaiting) format.merge(f_.item);
          if (i == 0) format.setTopMargin(8);
          if (i + 1 == lines.size()) format.setBottomMargin(8);
          openBlock(format, f_.codeChars);
          ensureBlock();
          if (!lines[i].isEmpty()) cur_.insertText(lines[i], f_.codeChars);
        }
        return false;
      }
      case CMARK_NODE_THEMATIC_BREAK: {
        QTextBlockFormat rule;
        rule.setTopMargin(12);
        rule.setBottomMargin(12);
        rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth,
                         QTextLength(QTextLength::PercentageLength, 100));
        openBlock(rule, {});
        ensureBlock();
        return false;
      }
      case CMARK_NODE_TEXT:
        text(collapsedText(cmark_node_get_literal(n)), takeAnchor());
        return false;
      case CMARK_NODE_SOFTBREAK:
        text(QStringLiteral(" "), takeAnchor());
        return false;
      case CMARK_NODE_LINEBREAK:
        text(QString(QChar::LineSeparator), takeAnchor());
        return false;
      case CMARK_NODE_CODE: {
        QTextCharFormat code = chars_.back();
        code.merge(f_.inlineCode);
        const QString literal = QString::fromUtf8(literalOf(n).c_str());
        if (isColourSwatch(n)) {
          text(literal + u' ', code);
          QTextCharFormat swatch = code;
          swatch.setForeground(swatchColour(literal));
          text(QStringLiteral("\u25CF"), swatch);
        } else {
          text(literal, code);
        }
        return false;
      }
      case CMARK_NODE_EMPH: {
        QTextCharFormat em;
        em.setFontItalic(true);
        pushChars(em);
        return true;
      }
      case CMARK_NODE_STRONG:
        pushChars(f_.strong);
        return true;
      case CMARK_NODE_LINK: {
        QTextCharFormat link = f_.link;
        const char* url = cmark_node_get_url(n);
        link.setAnchorHref(QString::fromUtf8(url ? url : ""));
        pushChars(link);
        return true;
      }
      case CMARK_NODE_IMAGE:
        picture(n);
        return false;
      default:
        if (isType(n, "strikethrough")) {
          QTextCharFormat struck;
          struck.setFontStrikeOut(true);
          pushChars(struck);
          return true;
        }
        if (isType(n, "table")) return openTable(n);
        if (isType(n, "table_row") || isType(n, "table_header")) {
          if (!table_.table || table_.row + 1 >= table_.rows) return false;
          ++table_.row;
          table_.column = -1;
          table_.header = cmark_gfm_extensions_get_table_row_is_header(n) != 0;
          return true;
        }
        if (isType(n, "table_cell")) return openCell();
        return true;
    }
  }

  void exit(cmark_node* n) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        // A paragraph with nothing drawn in it still stands, empty; the rest of one cut by a
        // picture only when something follows the picture.
        if (pending_ && !continuation_) ensureBlock();
        // The line behind a failed picture's box stays, empty, when nothing followed the box.
        if (pending_ && continuation_) blockFree_ = false;
        pending_.reset();
        continuation_ = false;
        break;
      case CMARK_NODE_HEADING:
        ensureBlock();
        chars_.pop_back();
        anchorFirst_.reset();
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        closeQuote();
        break;
      case CMARK_NODE_CUSTOM_BLOCK:
        if (alertKindOf(n) >= 0) closeQuote();
        break;
      case CMARK_NODE_LIST:
        // The reader gives a list's margin below to its last item's line.
        if (QTextList* list = lists_.back().list; list && list->count() > 0) {
          QTextBlock last = list->item(list->count() - 1);
          QTextBlockFormat format = last.blockFormat();
          if (format.bottomMargin() < f_.listMargin) {
            format.setBottomMargin(f_.listMargin);
            QTextCursor(last).setBlockFormat(format);
          }
        }
        lists_.pop_back();
        break;
      case CMARK_NODE_ITEM:
        // The reader drops an empty item.
        if (!lists_.empty()) lists_.back().itemWaiting = false;
        taskMark_.reset();
        break;
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG:
      case CMARK_NODE_LINK:
        chars_.pop_back();
        break;
      default:
        if (isType(n, "strikethrough")) {
          chars_.pop_back();
        } else if (isType(n, "table_cell")) {
          chars_.pop_back();
          ensureBlock();
        } else if (isType(n, "table") && table_.table) {
          // The reader's line behind a table holds the next block when the table's last cell
          // is empty; else it stays, empty.
          const QTextTableCell last = table_.table->cellAt(table_.rows - 1, table_.columns - 1);
          const bool emptyLast = last.firstCursorPosition().block().text().isEmpty();
          leaveTable(table_.table);
          blockFree_ = emptyLast;
          table_ = {};
        }
        break;
    }
  }

  // The reader keeps the empty block behind a table as a line of its own, in no form.
  void leaveTable(QTextTable* table) {
    cur_ = table->lastCursorPosition();
    cur_.movePosition(QTextCursor::NextBlock);
    cur_.setBlockFormat({});
    cur_.setBlockCharFormat({});
    blockFree_ = false;
  }

  QTextCharFormat takeAnchor() {
    if (!anchorFirst_) return chars_.back();
    QTextCharFormat first = *anchorFirst_;
    anchorFirst_.reset();
    return first;
  }

  void openQuote(int kind) {
    const qreal outerTop = pendingTop_;
    pendingTop_ = std::max<qreal>(pendingTop_, f_.quoteMargin);
    const int parity = quoteCounts_.back()++ % 2;
    quoteCounts_.push_back(0);
    quotes_.push_back({kQuoteState + 2 * kind + parity});
    quoteStart_ = true;
    quoteBlocks_.emplace_back(blocksMade_, outerTop);
    outerChars_.push_back(chars_.front());
    chars_.front().merge(f_.quote);
  }

  void closeQuote() {
    // An empty quote: the reader drops it, margins and all.
    if (blocksMade_ > quoteBlocks_.back().first) {
      closeMargin(f_.quoteMargin);
    } else {
      pendingTop_ = quoteBlocks_.back().second;
    }
    quoteBlocks_.pop_back();
    quotes_.pop_back();
    quoteCounts_.pop_back();
    quoteStart_ = false;
    chars_.front() = outerChars_.back();
    outerChars_.pop_back();
  }

  bool openTable(cmark_node* n) {
    const int columns = cmark_gfm_extensions_get_table_columns(n);
    int rows = 0;
    for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) ++rows;
    if (columns <= 0 || rows <= 0) return false;
    rows = std::min(rows, std::max(1, kMaxTableCells / columns));
    ensureBlock();
    QTextTableFormat format = f_.table;
    format.setLeftMargin(quotes_.empty() ? 0 : quoteDepth() * kQuoteIndent);
    pendingTop_ = 0;
    table_ = {};
    table_.table = cur_.insertTable(rows, std::min(columns, kMaxTableCells), format);
    table_.rows = rows;
    table_.columns = std::min(columns, kMaxTableCells);
    table_.alignments = cmark_gfm_extensions_get_table_alignments(n);
    blockFree_ = false;
    return true;
  }

  bool openCell() {
    if (!table_.table || table_.row < 0 || table_.column + 1 >= table_.columns) return false;
    ++table_.column;
    QTextTableCell cell = table_.table->cellAt(table_.row, table_.column);
    cell.setFormat(table_.header ? f_.head : f_.cell);
    cur_ = cell.firstCursorPosition();
    QTextBlockFormat format;
    const uint8_t align = table_.alignments ? table_.alignments[table_.column] : 0;
    if (align == 'l') format.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    if (align == 'c') format.setAlignment(Qt::AlignHCenter);
    if (align == 'r') format.setAlignment(Qt::AlignRight | Qt::AlignAbsolute);
    QTextCharFormat chars;
    chars.setBackground(table_.header ? f_.head.background() : f_.cell.background());
    if (table_.header) chars.setFontWeight(QFont::Bold);
    cur_.setBlockFormat(format);
    chars_.push_back(chars);
    pending_.reset();
    blockFree_ = false;
    return true;
  }

  QTextCursor cur_;
  const Formats& f_;
  const MarkdownTree& tree_;
  const PanelPicturePlacer& place_;
  // The document's first block is there before anything is built; after a table, the block the
  // toolkit keeps behind it. Either is used by the next block.
  bool blockFree_ = true;
  bool madeBlock_ = false;
  std::optional<std::pair<QTextBlockFormat, QTextCharFormat>> pending_;
  // A paragraph cut by a picture: its rest is made only when something follows.
  bool continuation_ = false;
  // Nothing written yet in the line last made.
  bool blockStart_ = false;
  // The top margins of the containers opened since the last block: the largest is the block's.
  qreal pendingTop_ = 0;
  // The inline forms; the first is the form of a block's plain text (a quote's italics).
  std::vector<QTextCharFormat> chars_;
  // The plain form outside each open quote.
  std::vector<QTextCharFormat> outerChars_;
  // The form of the paragraph being built, for its rest after a picture.
  QTextBlockFormat paraFormat_;
  QTextCharFormat paraChars_;
  std::optional<QTextCharFormat> anchorFirst_;
  std::optional<QString> taskMark_;
  std::vector<Quote> quotes_;
  // The quotes opened so far at each level inside the quote that holds them.
  std::vector<int> quoteCounts_{0};
  bool quoteStart_ = false;
  // The blocks made so far; for each open quote, their number and the margin above when it
  // opened.
  int blocksMade_ = 0;
  std::vector<std::pair<int, qreal>> quoteBlocks_;
  std::vector<ListLevel> lists_;
  TableState table_;
};

}  // namespace

ui::Argb panelAlertColour(const ui::ColorScheme& s, int kind) {
  const ui::Argb colours[kAlertCount] = {s.primary, s.tertiary, s.secondary, s.error, s.error};
  return colours[std::clamp(kind, 0, kAlertCount - 1)];
}

QColor panelOpaqueOver(QColor ground, ui::Argb colour, double opacity) {
  const QColor c = QColor::fromRgba(colour);
  const double a = c.alphaF() * opacity;
  const auto mix = [a](int top, int bottom) {
    return static_cast<int>(std::lround(top * a + bottom * (1 - a)));
  };
  return QColor(mix(c.red(), ground.red()), mix(c.green(), ground.green()),
                mix(c.blue(), ground.blue()));
}

bool buildPanelDocument(QTextDocument& document, const QString& body, RichTextVariant variant,
                        const ui::ColorScheme& scheme, QColor ground,
                        const PanelPicturePlacer& place) {
  if (!detectMarkdown(body, variant)) return false;
  const MarkdownTree tree = parseMarkdownTree(body.toStdString(), false);
  if (!tree.doc || needsHtmlReader(tree.doc.get(), variant)) return false;
  const Formats formats = makeFormats(variant, scheme, ground);
  // Built in one step: no undo record, one change for the layout to follow.
  const bool undo = document.isUndoRedoEnabled();
  document.setUndoRedoEnabled(false);
  document.clear();
  {
    Builder builder(document, formats, tree, place);
    QTextCursor batch(&document);
    batch.beginEditBlock();
    builder.build(tree.doc.get());
    batch.endEditBlock();
  }
  document.setUndoRedoEnabled(undo);
  return true;
}

}  // namespace tessik::app::account
