#pragma once

// The panel's free-form texts (knowledge articles, notices) arrive without a marker of their
// format: authors write Markdown, HTML or plain text. This decides which one a body is and turns
// it into HTML: Markdown as the web's GitHub flavour renders it (tables, task lists, footnotes,
// alerts, heading ids, colour swatches, emoji short codes, bare links), HTML unchanged, plain
// text in one paragraph. No widgets; the view is panel_rich_text.h.
//
// Threads: any (no shared state but the compiled patterns, built once).

#include <QString>
#include <string>
#include <string_view>

namespace tessik::app::account {

enum class RichTextVariant { knowledge, notice };

// True when the body is to be treated as Markdown: one of the twelve marks matches anywhere;
// the knowledge variant also takes a body of four or more lines without any "<".
bool detectMarkdown(const QString& body, RichTextVariant variant);
// The notice pop-up's rule: the twelve marks only.
bool isMarkdownLike(const QString& body);
// An opening tag anywhere ("<" and a letter, then a ">" after anything), in any case.
bool hasHtmlTag(const QString& body);

// Markdown to HTML, GitHub's flavour with raw HTML passed through.
std::string markdownToHtml(std::string_view markdown);

// The body's HTML as detection decides.
QString panelBodyHtml(const QString& body, RichTextVariant variant);

// The emoji of a short code without its colons ("tada" -> U+1F389), or empty.
std::string_view emojiForShortCode(std::string_view name);

}  // namespace tessik::app::account
