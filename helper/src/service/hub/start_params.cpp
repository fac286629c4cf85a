#include "service/hub/start_params.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "service/hub/utf8.h"

namespace tessik::helper::hub {

namespace {

constexpr int kMaxDepth = 128;
constexpr std::array<std::string_view, 3> kFields = {"path", "arg", "home_dir"};
constexpr std::string_view kStruct = "struct StartParams";

struct Failure {
  std::string text;
};

using Fields = std::array<std::optional<std::optional<std::string>>, 3>;

class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}

  std::expected<StartParams, std::string> read() {
    Fields fields;
    if (auto failure = readTop(fields)) return std::unexpected(std::move(failure->text));
    skipWhitespace();
    if (pos_ != input_.size()) {
      ++pos_;
      return std::unexpected(at("trailing characters").text);
    }
    for (size_t i = 0; i < 2; ++i) {
      // A null path or arg was refused while reading; a missing one is refused here.
      if (!fields[i])
        return std::unexpected(at(fmt::format("missing field `{}`", kFields[i])).text);
    }
    StartParams params{std::move(**fields[0]), std::move(**fields[1]), std::nullopt};
    if (fields[2]) params.homeDir = std::move(*fields[2]);
    return params;
  }

 private:
  // The error `message` at the current position: the line and the column of the last byte
  // read, counted from 1 (column 0 before the first byte of a line).
  Failure at(std::string_view message) const {
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < pos_; ++i) {
      if (input_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    return Failure{fmt::format("{} at line {} column {}", message, line, pos_ - lineStart)};
  }

  void skipWhitespace() {
    while (pos_ < input_.size()) {
      char c = input_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Skips whitespace and returns the next byte without consuming it; 0 at the end.
  char peek() {
    skipWhitespace();
    return pos_ < input_.size() ? input_[pos_] : '\0';
  }
  bool atEnd() {
    skipWhitespace();
    return pos_ >= input_.size();
  }

  std::optional<Failure> readTop(Fields& fields) {
    if (atEnd()) return at("EOF while parsing a value");
    char c = input_[pos_];
    if (c == '{') return readObject(fields);
    if (c == '[') return readArray(fields);
    std::string kind;
    if (auto failure = describeValue(kind, 0)) return failure;
    return at(fmt::format("invalid type: {}, expected {}", kind, kStruct));
  }

  std::optional<Failure> readObject(Fields& fields) {
    ++pos_;  // '{'
    bool first = true;
    for (;;) {
      if (atEnd()) return at("EOF while parsing an object");
      if (input_[pos_] == '}') {
        ++pos_;
        return std::nullopt;
      }
      if (!first) {
        if (input_[pos_] != ',') {
          ++pos_;
          return at("expected `,` or `}`");
        }
        ++pos_;
        if (atEnd()) return at("EOF while parsing an object");
        if (input_[pos_] == '}') {
          ++pos_;
          return at("trailing comma");
        }
      }
      if (input_[pos_] != '"') {
        ++pos_;
        return at("key must be a string");
      }
      first = false;
      std::string key;
      if (auto failure = readString(key)) return failure;
      size_t index = 0;
      while (index < kFields.size() && kFields[index] != key) ++index;
      if (index < kFields.size() && fields[index]) {
        return at(fmt::format("duplicate field `{}`", key));
      }
      if (atEnd()) return at("EOF while parsing an object");
      if (input_[pos_] != ':') {
        ++pos_;
        return at("expected `:`");
      }
      ++pos_;
      if (index == kFields.size()) {
        std::string ignored;
        if (auto failure = describeValue(ignored, 1)) return failure;
        continue;
      }
      if (auto failure = readField(index, fields)) return failure;
    }
  }

  std::optional<Failure> readArray(Fields& fields) {
    ++pos_;  // '['
    size_t count = 0;
    for (;;) {
      if (atEnd()) return at("EOF while parsing a list");
      if (input_[pos_] == ']') {
        ++pos_;
        if (count != kFields.size()) {
          return at(fmt::format("invalid length {}, expected {} with 3 elements", count, kStruct));
        }
        return std::nullopt;
      }
      if (count > 0) {
        if (input_[pos_] != ',') {
          ++pos_;
          return at("expected `,` or `]`");
        }
        ++pos_;
        if (atEnd()) return at("EOF while parsing a list");
        if (input_[pos_] == ']') {
          ++pos_;
          return at("trailing comma");
        }
      }
      if (count == kFields.size()) {
        // Count the rest so the message says how long the array is.
        std::string ignored;
        if (auto failure = describeValue(ignored, 1)) return failure;
        ++count;
        continue;
      }
      if (auto failure = readField(count, fields)) return failure;
      ++count;
    }
  }

  // Reads the value of field `index`: a string, or (for home_dir) null.
  std::optional<Failure> readField(size_t index, Fields& fields) {
    if (atEnd()) return at("EOF while parsing a value");
    if (input_[pos_] == '"') {
      std::string value;
      if (auto failure = readString(value)) return failure;
      fields[index] = std::optional<std::string>(std::move(value));
      return std::nullopt;
    }
    std::string kind;
    if (auto failure = describeValue(kind, 1)) return failure;
    if (index == 2 && kind == "null") {
      fields[index] = std::optional<std::string>();
      return std::nullopt;
    }
    return at(fmt::format("invalid type: {}, expected a string", kind));
  }

  // Reads any value and names its type as the error texts do ("integer `7`", "map", ...).
  std::optional<Failure> describeValue(std::string& kind, int depth) {
    if (atEnd()) return at("EOF while parsing a value");
    if (depth > kMaxDepth) return at("recursion limit exceeded");
    char c = input_[pos_];
    switch (c) {
      case '"': {
        std::string text;
        if (auto failure = readString(text)) return failure;
        kind = fmt::format("string \"{}\"", text);
        return std::nullopt;
      }
      case '{':
        kind = "map";
        return skipContainer('}', depth);
      case '[':
        kind = "sequence";
        return skipContainer(']', depth);
      case 't':
        kind = "boolean `true`";
        return readLiteral("true");
      case 'f':
        kind = "boolean `false`";
        return readLiteral("false");
      case 'n':
        kind = "null";
        return readLiteral("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return readNumber(kind);
        ++pos_;
        return at("expected value");
    }
  }

  std::optional<Failure> skipContainer(char close, int depth) {
    ++pos_;
    bool first = true;
    for (;;) {
      if (atEnd())
        return at(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
      if (input_[pos_] == close) {
        ++pos_;
        return std::nullopt;
      }
      if (!first) {
        if (input_[pos_] != ',') {
          ++pos_;
          return at(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        }
        ++pos_;
        if (peek() == close) {
          ++pos_;
          return at("trailing comma");
        }
      }
      first = false;
      std::string ignored;
      if (close == '}') {
        if (atEnd()) return at("EOF while parsing an object");
        if (input_[pos_] != '"') {
          ++pos_;
          return at("key must be a string");
        }
        if (auto failure = readString(ignored)) return failure;
        if (atEnd()) return at("EOF while parsing an object");
        if (input_[pos_] != ':') {
          ++pos_;
          return at("expected `:`");
        }
        ++pos_;
      }
      if (auto failure = describeValue(ignored, depth + 1)) return failure;
    }
  }

  std::optional<Failure> readLiteral(std::string_view word) {
    for (char expected : word) {
      if (pos_ >= input_.size()) return at("EOF while parsing a value");
      if (input_[pos_++] != expected) return at("expected ident");
    }
    return std::nullopt;
  }

  std::optional<Failure> readNumber(std::string& kind) {
    size_t start = pos_;
    auto digits = [this] {
      size_t from = pos_;
      while (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (input_[pos_] == '-') ++pos_;
    if (pos_ >= input_.size()) return at("EOF while parsing a value");
    if (input_[pos_] == '0') {
      ++pos_;
      if (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') {
        ++pos_;
        return at("invalid number");
      }
    } else if (digits() == 0) {
      ++pos_;
      return at("invalid number");
    }
    bool integer = true;
    if (pos_ < input_.size() && input_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (digits() == 0) {
        if (pos_ < input_.size()) ++pos_;
        return at(pos_ >= input_.size() ? "EOF while parsing a value" : "invalid number");
      }
    }
    if (pos_ < input_.size() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
      if (digits() == 0) {
        if (pos_ < input_.size()) ++pos_;
        return at(pos_ >= input_.size() ? "EOF while parsing a value" : "invalid number");
      }
    }
    kind = fmt::format("{} `{}`", integer ? "integer" : "floating point",
                       input_.substr(start, pos_ - start));
    return std::nullopt;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits after "\u".
  std::optional<Failure> readHex4(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= input_.size()) return at("EOF while parsing a string");
      int digit = hexValue(input_[pos_++]);
      if (digit < 0) return at("invalid escape");
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return std::nullopt;
  }

  static void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  std::optional<Failure> readString(std::string& out) {
    ++pos_;  // '"'
    size_t runStart = pos_;
    auto flushRun = [&] {
      std::string_view run = input_.substr(runStart, pos_ - runStart);
      if (!isValidUtf8(run)) return false;
      out.append(run);
      return true;
    };
    for (;;) {
      if (pos_ >= input_.size()) return at("EOF while parsing a string");
      char c = input_[pos_];
      if (c == '"') {
        if (!flushRun()) return at("invalid unicode code point");
        ++pos_;
        return std::nullopt;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        ++pos_;
        return at("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (!flushRun()) return at("invalid unicode code point");
      ++pos_;
      if (pos_ >= input_.size()) return at("EOF while parsing a string");
      char escape = input_[pos_++];
      switch (escape) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t code;
          if (auto failure = readHex4(code)) return failure;
          if (code >= 0xDC00 && code <= 0xDFFF) return at("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 2 > input_.size()) return at("EOF while parsing a string");
            if (input_[pos_] != '\\' || input_[pos_ + 1] != 'u') {
              return at("unexpected end of hex escape");
            }
            pos_ += 2;
            uint32_t low;
            if (auto failure = readHex4(low)) return failure;
            if (low < 0xDC00 || low > 0xDFFF) return at("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default:
          return at("invalid escape");
      }
      runStart = pos_;
    }
  }

  std::string_view input_;
  size_t pos_ = 0;
};

}  // namespace

std::expected<StartParams, std::string> parseStartParams(std::string_view body) {
  return Reader(body).read();
}

}  // namespace tessik::helper::hub
