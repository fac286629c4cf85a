#include "model/record.h"

#include <bit>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tessik::app {

void appendJsonString(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out += dumpJson(Json(std::string(text)));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

std::size_t hashText(std::string_view text) {
  return std::hash<std::string_view>()(text);
}

std::size_t hashDouble(double v) {
  // Whole values hash as the integer they equal, so 1 and 1.0 agree; -0.0 hashes as 0.0.
  if (v == 0) return ValueTraits<std::int64_t>::hash(0);
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) {
    return ValueTraits<std::int64_t>::hash(static_cast<std::int64_t>(v));
  }
  return mixHash(std::bit_cast<std::uint64_t>(v));
}

void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)XX
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (negative) out += '-';
  const double magnitude = std::fabs(v);
  if (magnitude >= 1e21 || magnitude < 1e-6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(std::abs(exponent));
    return;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string doubleText(double v) {
  std::string out;
  appendDouble(out, v);
  return out;
}

std::int64_t ValueTraits<std::int64_t>::read(const Json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) throw ReadError("integer out of range: " + j.dump());
  if (j.is_number_float()) {
    const double d = std::trunc(j.get<double>());
    if (!(d >= -9.223372036854775808e18 && d < 9.223372036854775808e18)) {
      throw ReadError("integer out of range: " + j.dump());
    }
    return static_cast<std::int64_t>(d);
  }
  throwKindError("a number", j);
}

bool ValueTraits<double>::eq(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || a == b;
}

bool ValueTraits<Num>::eq(const Num& a, const Num& b) {
  if (a.isInt() && b.isInt()) return a.asInt() == b.asInt();
  return ValueTraits<double>::eq(a.asDouble(), b.asDouble());
}

Num ValueTraits<Num>::read(const Json& j) {
  if (j.is_number_integer()) return Num(j.get<std::int64_t>());
  if (j.is_number()) return Num(j.get<double>());
  throwKindError("a number", j);
}

DateTime ValueTraits<DateTime>::read(const Json& j) {
  if (!j.is_string()) throwKindError("a date-time text", j);
  const auto& s = j.get_ref<const std::string&>();
  auto v = DateTime::parseIso(s);
  if (!v) throw ReadError("`" + s + "` is not an ISO 8601 date-time");
  return *v;
}

namespace {

bool isNumber(const Json& j) {
  return j.is_number();
}

bool numbersEqual(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return ValueTraits<double>::eq(a.get<double>(), b.get<double>());
  }
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    return false;  // one is above the int64 range, the other within it
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

}  // namespace

bool ValueTraits<Json>::eq(const Json& a, const Json& b) {
  if (isNumber(a) && isNumber(b)) return numbersEqual(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a.items()) {
        auto it = b.find(k);
        if (it == b.end() || !eq(v, *it)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!eq(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::size_t ValueTraits<Json>::hash(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return 0x6e756c6cU;
    case Json::value_t::boolean:
      return ValueTraits<bool>::hash(v.get<bool>());
    case Json::value_t::string:
      return hashText(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return ValueTraits<std::int64_t>::hash(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return mixHash(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return hashDouble(v.get<double>());
    case Json::value_t::array: {
      std::size_t h = 0x4c697374U;
      for (const auto& e : v) h = combineHash(h, hash(e));
      return h;
    }
    case Json::value_t::object: {
      std::size_t sum = 0;
      for (const auto& [k, e] : v.items()) sum += mixHash(combineHash(hashText(k), hash(e)));
      return combineHash(0x4d6170U, sum);
    }
    default:
      return 0;
  }
}

void ValueTraits<Json>::jsonText(std::string& out, const Json& v) {
  // An action's data is mostly nothing, a flag or a text: written without a copy of the value
  // or the library's writer, which looks up the locale each time it is made.
  if (v.is_string()) {
    appendJsonString(out, v.get_ref<const std::string&>());
  } else if (v.is_null() || v.is_boolean()) {
    text(out, v);  // the same words in both forms
  } else {
    out += dumpJson(v);
  }
}

void ValueTraits<Json>::text(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      appendDouble(out, v.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        text(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += k;
        out += ": ";
        text(out, e);
      }
      out += '}';
      return;
    }
    default:
      return;
  }
}

ResultType ValueTraits<ResultType>::read(const Json& j) {
  if (j.is_number_integer()) {
    const auto code = j.get<std::int64_t>();
    if (code == 0) return ResultType::success;
    if (code == -1) return ResultType::error;
  }
  if (!j.is_number()) throwKindError("a number", j);
  throw ReadError("`" + j.dump() + "` is not one of the supported values: 0, -1");
}

GroupType GroupTypeConfigCodec::read(const Json& j) const {
  if (!j.is_string()) throwKindError("a text", j);
  return groupTypeFromConfigText(j.get_ref<const std::string&>());
}

Json GroupTypeConfigCodec::write(GroupType v) const {
  return std::string(groupTypeConfigTexts[static_cast<std::size_t>(v)]);
}

std::string GroupTypeConfigCodec::missing() const {
  return "A value must be provided. Supported values: " + joinTexts(groupTypeConfigTexts);
}

}  // namespace tessik::app
