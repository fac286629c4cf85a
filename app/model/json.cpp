#include "model/json.h"

#include <array>
#include <vector>

namespace tessik::app {

ReadError::ReadError(std::string message, std::string path)
    : message_(std::move(message)), path_(std::move(path)) {
  refresh();
}

void ReadError::prependKey(std::string_view key) {
  if (path_.empty() || path_.front() == '[') {
    path_.insert(0, key);
  } else {
    path_.insert(0, std::string(key) + ".");
  }
  refresh();
}

void ReadError::prependIndex(std::size_t index) {
  const bool dot = !path_.empty() && path_.front() != '[';
  // Appended piece by piece: GCC 12 misreads a literal put before a temporary string (an
  // insert at its front) as an overlapping copy and warns in optimised builds.
  std::string prefix = "[";
  prefix += std::to_string(index);
  prefix += dot ? "]." : "]";
  path_.insert(0, prefix);
  refresh();
}

void ReadError::refresh() {
  what_ = path_.empty() ? message_ : path_ + ": " + message_;
}

std::string jsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

void throwKindError(std::string_view expected, const Json& found) {
  throw ReadError("expected " + std::string(expected) + ", found " + jsonKind(found));
}

std::string dumpJson(const Json& value) {
  // Invalid UTF-8 in a text is replaced rather than failing the whole write.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Builds the document from the library's own reader, as its document builder does, but puts a
// new key at the end of its map at once instead of through the map's lookup-or-insert, which
// copies every key of the map each time it grows (keys are const). A key seen before still
// takes the later value in the first one's place. The core pushes a message of some fifty
// keys per connection; this takes about a quarter off reading it.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) {
    put(Json::object());
    open_.push_back(last_);
    return true;
  }
  bool key(std::string& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    for (auto& [existing, value] : members) {
      if (existing == name) {
        slot_ = &value;
        return true;
      }
    }
    // Room for a typical record at once: a map that grows copies all its keys.
    if (members.capacity() == 0) members.reserve(kFirstRoom);
    members.Json::object_t::Container::emplace_back(std::move(name), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    put(Json::array());
    open_.push_back(last_);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  static constexpr std::size_t kFirstRoom = 16;

  template <class V>
  bool put(V&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(value));
      last_ = &root_;
    } else if (Json& parent = *open_.back(); parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(value));
      last_ = &items.back();
    } else {
      *slot_ = Json(std::forward<V>(value));
      last_ = slot_;
    }
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the maps and lists being filled, innermost last
  Json* slot_ = nullptr;     // the value of the key just read
  Json* last_ = nullptr;     // the value just put
};

// The length of the well-formed UTF-8 sequence at `s` (at most `room` bytes), 0 for none:
// the forms the library accepts (no overlong forms, surrogates or values past U+10FFFF).
std::size_t sequenceLength(const unsigned char* s, std::size_t room) {
  const unsigned char c = s[0];
  auto tail = [&](std::size_t i) { return i < room && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (room < 2 || (c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F)) return 0;
    return tail(1) && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (room < 2 || (c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F)) return 0;
    return tail(1) && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}
// The bytes a text holds as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();
// Four hex digits after the "u" of an escape; -1 for anything else.
long hex4(const char*& p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p++;
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}
// After the "u" of an escape: the code point in UTF-8, a pair of surrogates joined; false
// for a lone surrogate or broken digits.
bool codePoint(const char*& p, const char* end, std::string& out) {
  long cp = hex4(p, end);
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
    p += 2;
    const long low = hex4(p, end);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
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
  return true;
}
// At the opening quote; appends the text without its quotes, escapes resolved, and ends past
// the closing one.
bool readText(const char*& p, const char* end, std::string& out) {
  ++p;
  const char* run = p;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (kPlain[c]) {
      ++p;
      continue;
    }
    out.append(run, p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const std::size_t n = sequenceLength(reinterpret_cast<const unsigned char*>(p),
                                           static_cast<std::size_t>(end - p));
      if (n == 0) return false;
      out.append(p, n);
      p += n;
    } else {
      if (++p == end) return false;
      switch (*p++) {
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
        case 'u':
          if (!codePoint(p, end, out)) return false;
          break;
        default:
          return false;
      }
    }
    run = p;
  }
  return false;
}

// A reader of the shapes the core writes (maps, lists, texts, whole numbers of up to 18
// digits, true, false, null), feeding the same builder.
// The library's lexer keeps a copy of every character it reads for its error texts and costs
// about three quarters of reading a short line; this one reads only what it understands and
// gives up on everything else, well-formed or not, which the library then reads from the
// start. So the document, and what is declined, stay the library's.
class PlainReader {
 public:
  PlainReader(std::string_view text, DocumentBuilder& builder)
      : p_(text.data()), end_(text.data() + text.size()), builder_(builder) {}

  // False: not read here (the library decides).
  bool read() {
    skipWhite();
    if (!value(0)) return false;
    skipWhite();
    return p_ == end_;
  }

 private:
  // Deeper documents are left to the library, which keeps no call stack per level.
  static constexpr int kMaxDepth = 64;

  void skipWhite() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skipWhite();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return depth < kMaxDepth && object(depth + 1);
      case '[':
        return depth < kMaxDepth && array(depth + 1);
      case '"':
        text_.clear();
        return string(text_) && builder_.string(text_);
      case 't':
        return literal("true") && builder_.boolean(true);
      case 'f':
        return literal("false") && builder_.boolean(false);
      case 'n':
        return literal("null") && builder_.null();
      default:
        return number();
    }
  }
  bool object(int depth) {
    ++p_;
    builder_.start_object(0);
    skipWhite();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return builder_.end_object();
    }
    for (;;) {
      skipWhite();
      if (p_ == end_ || *p_ != '"') return false;
      text_.clear();
      if (!string(text_) || !builder_.key(text_) || !take(':')) return false;
      skipWhite();
      if (!value(depth)) return false;
      skipWhite();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return builder_.end_object();
      if (c != ',') return false;
    }
  }
  bool array(int depth) {
    ++p_;
    builder_.start_array(0);
    skipWhite();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return builder_.end_array();
    }
    for (;;) {
      skipWhite();
      if (!value(depth)) return false;
      skipWhite();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return builder_.end_array();
      if (c != ',') return false;
    }
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  // Up to 18 digits fit either kind of whole number; a fraction, an exponent, more digits or
  // "-0" are the library's.
  bool number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* first = p_;
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<unsigned>(*p_++ - '0');
    const auto digits = p_ - first;
    if (digits == 0 || digits > 18 || (*first == '0' && digits > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (!negative) return builder_.number_unsigned(v);
    if (v == 0) return false;
    return builder_.number_integer(-static_cast<Json::number_integer_t>(v));
  }
  bool string(std::string& out) { return readText(p_, end_, out); }

  const char* p_;
  const char* const end_;
  DocumentBuilder& builder_;
  std::string text_;  // the text or key being read; the builder moves it out
};

}  // namespace

bool readJsonText(std::string_view json, std::size_t& at, std::string& out) {
  const char* p = json.data() + at;
  const bool read = at < json.size() && *p == '"' && readText(p, json.data() + json.size(), out);
  at = static_cast<std::size_t>(p - json.data());
  return read;
}

std::optional<Json> parseJson(std::string_view text) {
  {
    Json value;
    DocumentBuilder builder(value);
    if (PlainReader(text, builder).read()) return value;
  }
  Json value;
  DocumentBuilder builder(value);
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return value;
}

}  // namespace tessik::app
