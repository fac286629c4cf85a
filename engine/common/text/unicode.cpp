#include "common/text/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace tessik::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Invalid bytes decode to this value plus the byte, outside the Unicode range, so that two
// different invalid bytes never compare equal and case mapping leaves them alone.
constexpr char32_t kInvalidBase = 0x110000;

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Case mapping tables of the C.UTF-8 locale; the "C" locale maps only ASCII, so the mapping
// falls back to it where the UTF-8 locale is missing.
locale_t CaseLocale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = newlocale(LC_CTYPE_MASK, "C", locale_t{});
    return l;
  }();
  return locale;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r >= kInvalidBase) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), CaseLocale()));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (r >= kInvalidBase) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), CaseLocale()));
}

// Like DecodeRune, but invalid bytes keep their identity.
Rune DecodeForCompare(std::string_view s) {
  Rune r = DecodeRune(s);
  if (r.value == kReplacement && r.size == 1) {
    r.value = kInvalidBase + static_cast<unsigned char>(s[0]);
  }
  return r;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {c0, 1};
  size_t need = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    need = 1, value = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    need = 2, value = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    need = 3, value = c0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() <= need) return {kReplacement, 1};
  for (size_t i = 1; i <= need; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(c)) return {kReplacement, 1};
    value = (value << 6) | (c & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {value, need + 1};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  size_t start = s.size() - 1;
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  if (start + r.size != s.size()) return {kReplacement, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool HasAsciiUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return AsciiToLower(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeForCompare(s);
    if (r.value >= kInvalidBase) {
      out.push_back(s[0]);
    } else {
      AppendRune(out, Lower(r.value));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Rune ra = DecodeForCompare(a);
    const Rune rb = DecodeForCompare(b);
    if (ra.value != rb.value && Lower(ra.value) != Lower(rb.value) &&
        Upper(ra.value) != Upper(rb.value)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

std::vector<std::string> Split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    parts.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto r = DecodeRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const auto r = DecodeLastRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace tessik::text
