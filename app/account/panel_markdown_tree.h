#pragma once

// The parsed tree of a panel Markdown body with our additions on it, for the two readers of it:
// the HTML conversion (panel_markdown.cpp) and the document builder (panel_document.cpp).
// Heavy include (cmark-gfm): only those two include it.
//
// Threads: any.

#include <cmark-gfm.h>

#include <QString>
#include <map>
#include <string>
#include <memory>
#include <string_view>
#include <utility>

namespace tessik::app::account {

struct CmarkFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

constexpr int kMarkdownAlertKinds = 5;

struct MarkdownTree {
  // The parser owns the extensions the tree's nodes refer to: it outlives nothing of the tree.
  std::unique_ptr<cmark_parser, CmarkFree> parser;
  std::unique_ptr<cmark_node, CmarkFree> doc;
  // Each heading's id by its start line and column.
  std::map<std::pair<int, int>, QString> headingIds;
};

// Parses with GitHub's extensions and reshapes: alerts become custom blocks, emoji short codes
// their glyphs; an inline code of a colour literal becomes its HTML swatch when
// `swatchesAsHtml`, else it stays and is marked (isColourSwatch).
MarkdownTree parseMarkdownTree(std::string_view markdown, bool swatchesAsHtml);
bool isColourSwatch(cmark_node* code);
// A node's literal text, empty where it has none.
inline std::string literalOf(cmark_node* node) {
  const char* l = cmark_node_get_literal(node);
  return l ? l : "";
}
// An alert's kind (0 note, 1 tip, 2 important, 3 warning, 4 caution), or -1 for another block.
int alertKindOf(cmark_node* block);
// The title an alert of `kind` shows ("Note", ...).
const char* alertTitle(int kind);

}  // namespace tessik::app::account
