#include "model/flat_json.h"

#include "model/json.h"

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
  // A JSON text; declines control characters and lone surrogates like the general reader.
  bool text(std::string& out) {
    blanks();
    out.clear();
    return readJsonText(s, i, out);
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
