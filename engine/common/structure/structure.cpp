#include "common/structure/structure.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/base64/base64.h"
#include "common/text/unicode.h"

namespace tessik::structure {

std::string DashKeyRewriter(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string Path::Text() const {
  if (kind_ == Kind::kRoot) return {};
  std::string out = parent_->Text();
  switch (kind_) {
    case Kind::kField:
      if (!out.empty()) out += '.';
      out += name_;
      break;
    case Kind::kIndex:
      out += fmt::format("[{}]", index_);
      break;
    case Kind::kKey:
      out += '[';
      out += name_;
      out += ']';
      break;
    case Kind::kRoot:
      break;
  }
  return out;
}

Status TextReader<net::IpAddr>::Read(std::string_view text, net::IpAddr& out) {
  auto ip = net::IpAddr::Parse(text);
  if (!ip) return Fail(Errorf("invalid IP address \"{}\"", text));
  out = *ip;
  return {};
}

Status TextReader<net::Prefix>::Read(std::string_view text, net::Prefix& out) {
  auto prefix = net::Prefix::Parse(text);
  if (!prefix) return Fail(prefix.error());
  out = *prefix;
  return {};
}

std::string_view FieldDesc::TagFor(std::string_view domain) const {
  for (const DomainTag& slot : domainTags) {
    if (!slot.domain.empty() && slot.domain == domain) return slot.tag;
  }
  return tag;
}

namespace detail {

namespace {

using ValueType = nlohmann::json::value_t;

// The kinds of dynamic values as the decoder tells them apart. An unsigned number that fits
// the signed range is an ordinary integer: JSON readers store every positive number unsigned,
// the YAML reader only those above the signed range.
enum class VKind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

VKind KindOf(const utils::Value& value) {
  switch (value.type()) {
    case ValueType::boolean:
      return VKind::kBool;
    case ValueType::number_integer:
      return VKind::kInt;
    case ValueType::number_unsigned:
      return value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()) ? VKind::kInt
                                                                                    : VKind::kUint;
    case ValueType::number_float:
      return VKind::kFloat;
    case ValueType::string:
      return VKind::kString;
    case ValueType::array:
      return VKind::kList;
    case ValueType::object:
      return VKind::kMap;
    default:
      return VKind::kNull;
  }
}

int64_t IntOf(const utils::Value& value) {
  if (value.type() == ValueType::number_unsigned)
    return static_cast<int64_t>(value.get<uint64_t>());
  return value.get<int64_t>();
}

uint64_t UintOf(const utils::Value& value) {
  if (value.type() == ValueType::number_unsigned) return value.get<uint64_t>();
  return static_cast<uint64_t>(value.get<int64_t>());
}

// The kind names of values in "expected a map, got '%s'".
std::string_view ValueKindName(const utils::Value& value) {
  switch (KindOf(value)) {
    case VKind::kNull:
      return "invalid";
    case VKind::kBool:
      return "bool";
    case VKind::kInt:
      return "int";
    case VKind::kUint:
      return "uint64";
    case VKind::kFloat:
      return "float64";
    case VKind::kString:
      return "string";
    case VKind::kList:
      return "slice";
    case VKind::kMap:
      return "map";
  }
  return "invalid";
}

// The type names of values in "got unconvertible type '%s'".
std::string_view ValueTypeName(const utils::Value& value) {
  switch (KindOf(value)) {
    case VKind::kList:
      return "[]interface {}";
    case VKind::kMap:
      return "map[string]interface {}";
    case VKind::kNull:
      return "<nil>";
    default:
      return ValueKindName(value);
  }
}

Error Unconvertible(const Path& path, std::string_view typeName, const utils::Value& value) {
  return Errorf("'{}' expected type '{}', got unconvertible type '{}'", path.Text(), typeName,
                ValueTypeName(value));
}

Error CannotParseNumber(const Path& path, std::string_view reason) {
  return Errorf("cannot parse '{}' as int: {}", path.Text(), reason);
}

std::string SyntaxError(std::string_view text) {
  return fmt::format("parsing \"{}\": invalid syntax", text);
}

std::string RangeError(std::string_view text) {
  return fmt::format("parsing \"{}\": value out of range", text);
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// "_" may only stand between digits (or between a base prefix and a digit).
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude of an integer text with its base taken from the prefix ("0x", "0o", "0b",
// a leading "0" for octal); "_" may separate digits. `max` bounds the magnitude.
Result<uint64_t> ParseMagnitude(std::string_view whole, std::string_view s, uint64_t max) {
  if (s.empty()) return Fail(SyntaxError(whole));
  int base = 10;
  std::string_view digits = s;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
      if (digits.empty()) return uint64_t{0};
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool any = false;
  bool overflow = false;
  for (char c : digits) {
    int v;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      v = Lower(c) - 'a' + 10;
    } else {
      return Fail(SyntaxError(whole));
    }
    if (v >= base) return Fail(SyntaxError(whole));
    any = true;
    if (overflow) continue;
    if (n > (std::numeric_limits<uint64_t>::max() - uint64_t(v)) / uint64_t(base)) {
      overflow = true;
      continue;
    }
    n = n * base + v;
  }
  if (!any && base != 8) return Fail(SyntaxError(whole));
  if (underscores && !UnderscoresOk(whole)) return Fail(SyntaxError(whole));
  if (overflow || n > max) return Fail(RangeError(whole));
  return n;
}

Result<int64_t> ParseSigned(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  auto magnitude = ParseMagnitude(text, s, negative ? cutoff : cutoff - 1);
  if (!magnitude) return Fail(magnitude.error());
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

Result<uint64_t> ParseUnsigned(std::string_view text, int bits) {
  const uint64_t max =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return ParseMagnitude(text, text, max);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Decimal or hexadecimal floating-point text ("1e5", "0x1p-2", "inf", "NaN"), "_" allowed
// between digits. Read in the C locale at the field's width.
Result<double> ParseFloatText(std::string_view text, int bits) {
  std::string_view s = text;
  std::string_view sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  const double signValue = sign == "-" ? -1.0 : 1.0;
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) {
    return signValue * std::numeric_limits<double>::infinity();
  }
  if (sign.empty() && EqualFoldAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::string clean(sign);
  bool hex = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    hex = true;
    clean += "0x";
    i = 2;
  }
  auto isDigit = [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
  };
  bool underscores = false;
  size_t mantissaDigits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !dot) {
      dot = true;
      clean += c;
    } else if (isDigit(c)) {
      ++mantissaDigits;
      clean += c;
    } else {
      break;
    }
  }
  if (mantissaDigits == 0) return Fail(SyntaxError(text));
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    size_t expDigits = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '_') {
        underscores = true;
      } else if (c >= '0' && c <= '9') {
        ++expDigits;
        clean += c;
      } else {
        break;
      }
    }
    if (expDigits == 0) return Fail(SyntaxError(text));
  } else if (hex) {
    return Fail(SyntaxError(text));  // a hexadecimal mantissa needs its "p" exponent
  }
  if (i != s.size()) return Fail(SyntaxError(text));
  if (underscores && !UnderscoresOk(text)) return Fail(SyntaxError(text));

  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  errno = 0;
  char* end = nullptr;
  double parsed;
  if (bits == 32) {
    parsed = strtof_l(clean.c_str(), &end, cLocale);
  } else {
    parsed = strtod_l(clean.c_str(), &end, cLocale);
  }
  if (end != clean.c_str() + clean.size()) return Fail(SyntaxError(text));
  // Underflow rounds toward zero silently; only overflow is an error.
  if (errno == ERANGE && std::isinf(parsed)) return Fail(RangeError(text));
  return parsed;
}

// A real number in the shortest exponent form that reads back to it: 1.5E+00, 1E+02.
std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  std::string out(buffer.data(), ec == std::errc() ? end : buffer.data());
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

// Float to integer without undefined behaviour: truncated toward zero; values outside the
// signed range, infinities and NaN give the smallest signed value, as the hardware does.
int64_t TruncateToInt(double value) {
  if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(value);
}

uint64_t TruncateToUint(double value) {
  if (value >= 0 && value < 18446744073709551616.0) return static_cast<uint64_t>(value);
  return static_cast<uint64_t>(TruncateToInt(value));
}

// Narrowing to the field's width keeps the low-order bits.
int64_t SignExtend(uint64_t value, int bits) {
  if (bits >= 64) return static_cast<int64_t>(value);
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const uint64_t low = value & mask;
  const uint64_t signBit = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((low ^ signBit) - signBit);
}

uint64_t LowBits(uint64_t value, int bits) {
  if (bits >= 64) return value;
  return value & ((uint64_t{1} << bits) - 1);
}

std::string JoinTexts(const std::vector<Error>& errors) {
  std::string out;
  for (const Error& e : errors) {
    if (!out.empty()) out += ',';
    out += e.Text();
  }
  return out;
}

}  // namespace

bool IsNull(const utils::Value& value) {
  return value.is_null() || value.is_discarded();
}

Status TypeNotSupported(std::string_view kindName) {
  return Fail(Errorf("type {} not support", kindName));
}

Status DecodeBool(const Decoder& d, const Path& path, const utils::Value& value, bool& out) {
  const bool weak = d.Settings().weak;
  switch (KindOf(value)) {
    case VKind::kBool:
      out = value.get<bool>();
      return {};
    case VKind::kInt:
      if (!weak) break;
      out = IntOf(value) != 0;
      return {};
    case VKind::kUint:
      if (!weak) break;
      out = UintOf(value) != 0;
      return {};
    default:
      break;
  }
  return Fail(Unconvertible(path, "bool", value));
}

Status DecodeSigned(const Decoder& d, const Path& path, const utils::Value& value, int bits,
                    std::string_view typeName, int64_t& out) {
  const bool weak = d.Settings().weak;
  switch (KindOf(value)) {
    case VKind::kInt:
      out = SignExtend(static_cast<uint64_t>(IntOf(value)), bits);
      return {};
    case VKind::kUint:
      if (!weak) break;
      out = SignExtend(UintOf(value), bits);
      return {};
    case VKind::kFloat:
      if (!weak) break;
      out = SignExtend(static_cast<uint64_t>(TruncateToInt(value.get<double>())), bits);
      return {};
    case VKind::kString: {
      if (!weak) break;
      auto parsed = ParseSigned(value.get_ref<const std::string&>(), bits);
      if (!parsed) return Fail(CannotParseNumber(path, parsed.error().Text()));
      out = *parsed;
      return {};
    }
    default:
      break;
  }
  return Fail(Unconvertible(path, typeName, value));
}

Status DecodeUnsigned(const Decoder& d, const Path& path, const utils::Value& value, int bits,
                      std::string_view typeName, uint64_t& out) {
  const bool weak = d.Settings().weak;
  switch (KindOf(value)) {
    case VKind::kInt:
      if (!weak) break;
      out = LowBits(static_cast<uint64_t>(IntOf(value)), bits);
      return {};
    case VKind::kUint:
      out = LowBits(UintOf(value), bits);
      return {};
    case VKind::kFloat:
      if (!weak) break;
      out = LowBits(TruncateToUint(value.get<double>()), bits);
      return {};
    case VKind::kString: {
      if (!weak) break;
      auto parsed = ParseUnsigned(value.get_ref<const std::string&>(), bits);
      if (!parsed) return Fail(CannotParseNumber(path, parsed.error().Text()));
      out = *parsed;
      return {};
    }
    default:
      break;
  }
  return Fail(Unconvertible(path, typeName, value));
}

Status DecodeFloat(const Decoder& d, const Path& path, const utils::Value& value, int bits,
                   std::string_view typeName, double& out) {
  const bool weak = d.Settings().weak;
  switch (KindOf(value)) {
    case VKind::kInt:
      if (!weak) break;
      out = static_cast<double>(IntOf(value));
      return {};
    case VKind::kUint:
      out = static_cast<double>(UintOf(value));
      return {};
    case VKind::kFloat:
      out = value.get<double>();
      return {};
    case VKind::kString: {
      if (!weak) break;
      auto parsed = ParseFloatText(value.get_ref<const std::string&>(), bits);
      if (!parsed) return Fail(CannotParseNumber(path, parsed.error().Text()));
      out = *parsed;
      return {};
    }
    default:
      break;
  }
  return Fail(Unconvertible(path, typeName, value));
}

Status DecodeString(const Decoder& d, const Path& path, const utils::Value& value,
                    std::string_view typeName, std::string& out) {
  const bool weak = d.Settings().weak;
  switch (KindOf(value)) {
    case VKind::kString:
      out = value.get_ref<const std::string&>();
      return {};
    case VKind::kInt:
      if (!weak) break;
      out = std::to_string(IntOf(value));
      return {};
    case VKind::kUint:
      if (!weak) break;
      out = std::to_string(UintOf(value));
      return {};
    case VKind::kFloat:
      if (!weak) break;
      out = FloatText(value.get<double>());
      return {};
    default:
      break;
  }
  return Fail(Unconvertible(path, typeName, value));
}

void SetInterface(const utils::Value& value, utils::Value& out) {
  out = value;
}

Status DecodeByText(const Decoder& d, const Path& path, const utils::Value& value,
                    std::string_view typeName,
                    const std::function<Status(std::string_view)>& read) {
  std::string text;
  Status st = DecodeString(d, path, value, typeName, text);
  if (!st) return st;
  st = read(text);
  if (st || d.Settings().document) return st;
  return Fail(Errorf("cannot parse '{}' as {}: {}", path.Text(), typeName, st.error().Text()));
}

Status DecodeBytes(const Path& path, const utils::Value& value, std::vector<uint8_t>& out,
                   bool& handled) {
  handled = value.is_string();
  if (!handled) return {};
  auto bytes = base64::Decode(value.get_ref<const std::string&>());
  if (!bytes) {
    return Fail(Error::WithCause(
        fmt::format("try decode '{}' by base64 error: {}", path.Text(), bytes.error().Text()),
        bytes.error()));
  }
  out.assign(bytes->begin(), bytes->end());
  return {};
}

Status DecodeList(const Decoder& d, const Path& path, const utils::Value& value,
                  bool elementNullable, void* context, ElementFn element) {
  if (!value.is_array()) return Fail(Errorf("'{}' is not a slice", path.Text()));
  const bool nullOk = elementNullable || d.Settings().weak;
  size_t index = 0;
  for (const utils::Value& item : value) {
    const Path itemPath = path.Index(index);
    if (IsNull(item)) {
      if (!nullOk) return Fail(Errorf("'{}' can not be null", itemPath.Text()));
      Status st = element(context, d, itemPath, index, nullptr);
      if (!st) return st;
    } else {
      Status st = element(context, d, itemPath, index, &item);
      if (!st) return st;
    }
    ++index;
  }
  return {};
}

Status DecodeMapEntries(const Decoder& d, const Path& path, const utils::Value& value,
                        void* context, EntryFn entry) {
  if (!value.is_object()) {
    return Fail(Errorf("'{}' expected a map, got '{}'", path.Text(), ValueKindName(value)));
  }
  std::vector<Error> errors;
  for (const auto& [key, element] : value.items()) {
    const Path entryPath = path.Key(key);
    if (IsNull(element)) {
      errors.push_back(Errorf("filed {} invalid", entryPath.Text()));
      continue;
    }
    Status st = entry(context, d, entryPath, utils::Value(key), element);
    if (!st) errors.push_back(st.error());
  }
  if (!errors.empty()) return Fail(Error::New(JoinTexts(errors)));
  return {};
}

namespace {

struct CollectedField {
  const FieldDesc* desc;
  void* record;
};

struct TagParts {
  std::string_view key;
  bool skip = false;
  bool omitEmpty = false;
  bool squash = false;
  bool remain = false;
};

TagParts SplitTag(std::string_view tag) {
  TagParts parts;
  const size_t comma = tag.find(',');
  parts.key = tag.substr(0, comma);
  parts.skip = parts.key == "-";
  bool modeSeen = false;  // only the first of "squash" and "remain" counts
  std::string_view rest =
      comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
  while (!rest.empty() || comma != std::string_view::npos) {
    const size_t next = rest.find(',');
    const std::string_view option = rest.substr(0, next);
    if (option == "omitempty") parts.omitEmpty = true;
    if (!modeSeen && option == "squash") parts.squash = modeSeen = true;
    if (!modeSeen && option == "remain") parts.remain = modeSeen = true;
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return parts;
}

}  // namespace

Status DecodeRecord(const Decoder& d, const Path& path, const utils::Value& value,
                    std::span<const FieldDesc> fields, void* record) {
  if (!value.is_object()) {
    return Fail(Errorf("'{}' expected a map, got '{}'", path.Text(), ValueKindName(value)));
  }
  const DecoderSettings& settings = d.Settings();
  // The object's entries as the plain vector they are stored in, for access by position.
  const auto& entries = static_cast<const utils::Value::object_t::Container&>(
      value.get_ref<const utils::Value::object_t&>());

  std::vector<Error> errors;
  std::vector<CollectedField> collected;
  collected.reserve(fields.size());
  const CollectedField* remainder = nullptr;
  CollectedField remainderSlot{};

  // Breadth-first: the outer record's fields first, then those of the records squashed into it.
  std::vector<std::pair<std::span<const FieldDesc>, void*>> work{{fields, record}};
  for (size_t w = 0; w < work.size(); ++w) {
    const auto [descs, target] = work[w];
    for (const FieldDesc& desc : descs) {
      const TagParts tag = SplitTag(desc.TagFor(settings.tag));
      const bool squash = desc.embedded || tag.squash;
      if (squash) {
        if (desc.kind != FieldDesc::Kind::kRecord) {
          errors.push_back(
              Errorf("{}: unsupported type for squash: {}", desc.ident, desc.kindName));
        } else {
          work.emplace_back(desc.fields(), desc.address(target));
        }
        continue;
      }
      if (tag.remain) {
        remainderSlot = {&desc, target};
        remainder = &remainderSlot;
        continue;
      }
      collected.push_back({&desc, target});
    }
  }

  std::vector<bool> used(entries.size(), false);
  std::vector<std::string> rewrittenKeys;  // made on the first case-insensitive search
  std::vector<std::string> unset;

  for (const CollectedField& field : collected) {
    const TagParts tag = SplitTag(field.desc->TagFor(settings.tag));
    if (tag.skip) continue;
    const std::string_view key = tag.key.empty() ? field.desc->ident : tag.key;

    size_t found = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == key) {
        found = i;
        break;
      }
    }
    std::string rewrittenKey;
    std::string_view searchKey = key;
    if (found == entries.size() && !settings.document) {
      if (settings.keyRewriter != nullptr) {
        rewrittenKey = settings.keyRewriter(key);
        searchKey = rewrittenKey;
        if (rewrittenKeys.empty()) {
          rewrittenKeys.reserve(entries.size());
          for (const auto& entry : entries)
            rewrittenKeys.push_back(settings.keyRewriter(entry.first));
        }
      }
      for (size_t i = 0; i < entries.size(); ++i) {
        const std::string_view candidate =
            settings.keyRewriter != nullptr ? std::string_view(rewrittenKeys[i]) : entries[i].first;
        if (text::EqualFold(candidate, searchKey)) {
          found = i;
          break;
        }
      }
    }
    if (found == entries.size()) {
      if (!tag.omitEmpty && !settings.document) unset.emplace_back(searchKey);
      continue;
    }
    used[found] = true;
    const Path fieldPath = path.Field(key);
    Status st = field.desc->decode(d, fieldPath, entries[found].second, field.record);
    if (!st) errors.push_back(st.error());
  }

  if (remainder != nullptr) {
    utils::Value rest = utils::Value::object();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!used[i]) rest[entries[i].first] = entries[i].second;
    }
    if (!rest.empty()) {
      Status st = remainder->desc->decode(d, path, rest, remainder->record);
      if (!st) errors.push_back(st.error());
    }
  }

  if (!unset.empty()) {
    std::sort(unset.begin(), unset.end());
    std::string list;
    for (const std::string& key : unset) {
      if (!list.empty()) list += ", ";
      list += key;
    }
    errors.push_back(Errorf("'{}' has unset fields: {}", path.Text(), list));
  }
  if (!errors.empty()) return Fail(Error::New(JoinTexts(errors)));
  return {};
}

utils::Value MakeBase64(const std::vector<uint8_t>& bytes) {
  return utils::Value(base64::Encode(std::span<const uint8_t>(bytes)));
}
void SortEntries(utils::Value& object) {
  auto& entries =
      static_cast<utils::Value::object_t::Container&>(object.get_ref<utils::Value::object_t&>());
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&entries](size_t a, size_t b) { return entries[a].first < entries[b].first; });
  utils::Value sorted = utils::Value::object();
  for (size_t i : order) sorted[entries[i].first] = std::move(entries[i].second);
  object = std::move(sorted);
}

utils::Value SortedValue(const utils::Value& value) {
  if (value.is_array()) {
    utils::Value list = utils::Value::array();
    for (const utils::Value& element : value) list.push_back(SortedValue(element));
    return list;
  }
  if (!value.is_object()) return value;
  utils::Value object = utils::Value::object();
  for (const auto& [key, element] : value.items()) object[key] = SortedValue(element);
  SortEntries(object);
  return object;
}

utils::Value EncodeRecord(std::span<const FieldDesc> fields, const void* record,
                          std::string_view domain) {
  utils::Value object = utils::Value::object();
  for (const FieldDesc& desc : fields) {
    const TagParts tag = SplitTag(desc.TagFor(domain));
    if (desc.embedded || (tag.squash && desc.kind == FieldDesc::Kind::kRecord)) {
      // The member is only read: the address function is shared with decoding.
      utils::Value inner =
          EncodeRecord(desc.fields(), desc.address(const_cast<void*>(record)), domain);
      for (auto& [key, element] : inner.items()) object[key] = std::move(element);
      continue;
    }
    if (tag.skip) continue;
    if (tag.omitEmpty && desc.isZero(record)) continue;
    const std::string_view key = tag.key.empty() ? desc.ident : tag.key;
    object[std::string(key)] = desc.encode(record, domain);
  }
  return object;
}

}  // namespace detail

}  // namespace tessik::structure
