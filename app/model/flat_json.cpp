#include "model/flat_json.h"

namespace tessik::app {
namespace {

struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  bool take(char c) {
    blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool atEnd() {
    blanks();
    return i == s.size();
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& out) {
    if (i + 4 > s.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(s[i + k]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    i += 4;
    return true;
  }
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // A JSON text; declines control characters and lone surrogates like the general reader.
  bool text(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (i < s.size()) {
      const std::size_t start = i;
      while (i < s.size() && s[i] != '"' && s[i] != '\\' &&
             static_cast<unsigned char>(s[i]) >= 0x20) {
        ++i;
      }
      out.append(s.data() + start, i - start);
      if (i == s.size()) return false;
      const char c = s[i++];
      if (c == '"') return true;
      if (c != '\\' || i == s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
};

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Anything but plain ASCII is left to the general reader, which checks the encoding.
    return false;
  }
  return true;
}

}  // namespace

bool readFlatIntMap(std::string_view json, OrderedMap<std::string, std::int64_t>& out) {
  if (!validUtf8(json)) return false;
  Cursor c{json};
  out = {};
  if (!c.take('{')) return false;
  if (c.take('}')) return c.atEnd();
  std::string key;
  do {
    if (!c.text(key) || !c.take(':')) return false;
    c.blanks();
    const std::size_t start = c.i;
    if (c.i < json.size() && json[c.i] == '-') ++c.i;
    while (c.i < json.size() && json[c.i] >= '0' && json[c.i] <= '9') ++c.i;
    const std::string_view digits = json.substr(start, c.i - start);
    // Fractions, exponents and numbers past 18 digits are the general reader's.
    if (digits.empty() || digits == "-" || digits.size() > 18 ||
        (c.i < json.size() && (json[c.i] == '.' || json[c.i] == 'e' || json[c.i] == 'E'))) {
      return false;
    }
    std::int64_t v = 0;
    for (char d : digits.substr(digits.front() == '-' ? 1 : 0)) v = v * 10 + (d - '0');
    if (digits.front() == '-') v = -v;
    out.insertOrAssign(key, v);
  } while (c.take(','));
  return c.take('}') && c.atEnd();
}

bool readFlatTextMap(std::string_view json, OrderedMap<std::string, std::string>& out) {
  if (!validUtf8(json)) return false;
  Cursor c{json};
  out = {};
  if (!c.take('{')) return false;
  if (c.take('}')) return c.atEnd();
  std::string key, value;
  do {
    if (!c.text(key) || !c.take(':') || !c.text(value)) return false;
    // A repeated key keeps its first place and takes the last value, as with the general reader.
    out.insertOrAssign(key, value);
  } while (c.take(','));
  return c.take('}') && c.atEnd();
}

bool readFlatTextList(std::string_view json, OrderedSet<std::string>& out) {
  if (!validUtf8(json)) return false;
  Cursor c{json};
  out = {};
  if (!c.take('[')) return false;
  if (c.take(']')) return c.atEnd();
  std::string item;
  do {
    if (!c.text(item)) return false;
    out.insert(item);
  } while (c.take(','));
  return c.take(']') && c.atEnd();
}

}  // namespace tessik::app
