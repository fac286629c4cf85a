#pragma once

// One machinery for every record of the app: a record lists its fields once (name, JSON key,
// reading rules) and gets its JSON reader and writer, copy-with, deep equality, hash and text
// form from the templates below. Values inside records go through ValueTraits<T>, one
// specialization per kind of value.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/collections.h"
#include "model/date_time.h"
#include "model/enum_traits.h"
#include "model/enums.h"
#include "model/json.h"
#include "model/num.h"

namespace tessik::app {

using Int = std::int64_t;

inline constexpr std::string_view kRequiredMissing = "This value was required, but isn't present";
// Shown in place of secrets in text forms; reveals neither the value nor its length.
inline constexpr std::string_view kSecretMask = "<hidden>";

template <class R>
concept Record = requires {
  { R::kRecordName } -> std::convertible_to<std::string_view>;
  R::fields();
};

template <class T>
struct ValueTraits;

// ---- hashing -------------------------------------------------------------------------------

inline std::size_t mixHash(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}
inline std::size_t combineHash(std::size_t seed, std::size_t h) {
  return mixHash(seed * 31 + h);
}
std::size_t hashText(std::string_view text);
std::size_t hashDouble(double v);

// ---- text helpers --------------------------------------------------------------------------

// The shortest text that reads back to the same double; whole values keep ".0" (800.0),
// magnitudes from 1e21 and below 1e-6 use exponents (1e+21, 1.5e-7).
void appendDouble(std::string& out, double v);
std::string doubleText(double v);

// ---- free functions over ValueTraits -------------------------------------------------------

template <class T>
bool valueEquals(const T& a, const T& b) {
  return ValueTraits<T>::eq(a, b);
}
// Values of different types are never equal (a record of another name with the same fields).
template <class A, class B>
requires(!std::is_same_v<A, B>) bool valueEquals(const A&, const B&) {
  return false;
}
template <class T>
std::size_t valueHash(const T& v) {
  return ValueTraits<T>::hash(v);
}
template <class T>
void appendText(std::string& out, const T& v) {
  ValueTraits<T>::text(out, v);
}
template <class T>
std::string valueText(const T& v) {
  std::string out;
  ValueTraits<T>::text(out, v);
  return out;
}
template <class T>
std::string typeName() {
  return ValueTraits<T>::name();
}
template <class T>
Json writeValue(const T& v) {
  return ValueTraits<T>::write(v);
}
// Raises ReadError when the JSON does not fit the type.
template <class T>
T readValue(const Json& j) {
  return ValueTraits<T>::read(j);
}
// The compact JSON text of a value, written straight to text where its kind allows (the same
// bytes as dumpJson(writeValue(v))).
template <class T>
void appendJsonText(std::string& out, const T& v) {
  if constexpr (requires { ValueTraits<T>::jsonText(out, v); }) {
    ValueTraits<T>::jsonText(out, v);
  } else {
    out += dumpJson(ValueTraits<T>::write(v));
  }
}
// A JSON string; plain printable ASCII directly, anything else through the JSON library.
void appendJsonString(std::string& out, std::string_view text);

// ---- scalars -------------------------------------------------------------------------------

template <>
struct ValueTraits<bool> {
  static std::string name() { return "bool"; }
  static bool eq(bool a, bool b) { return a == b; }
  static std::size_t hash(bool v) { return v ? 1231 : 1237; }
  static void text(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void jsonText(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Json write(bool v) { return v; }
  static bool read(const Json& j) {
    if (!j.is_boolean()) throwKindError("a boolean", j);
    return j.get<bool>();
  }
};

// Integers accept any JSON number and keep its integer part (12.9 reads as 12).
template <>
struct ValueTraits<std::int64_t> {
  static std::string name() { return "int"; }
  static bool eq(std::int64_t a, std::int64_t b) { return a == b; }
  static std::size_t hash(std::int64_t v) { return mixHash(static_cast<std::uint64_t>(v)); }
  static void text(std::string& out, std::int64_t v) { out += std::to_string(v); }
  static void jsonText(std::string& out, std::int64_t v) { out += std::to_string(v); }
  static Json write(std::int64_t v) { return v; }
  static std::int64_t read(const Json& j);
};

// Equal when the bit patterns agree or the values are numerically equal (0.0 == -0.0).
template <>
struct ValueTraits<double> {
  static std::string name() { return "double"; }
  static bool eq(double a, double b);
  static std::size_t hash(double v) { return hashDouble(v); }
  static void text(std::string& out, double v) { appendDouble(out, v); }
  static Json write(double v) { return v; }
  static double read(const Json& j) {
    if (!j.is_number()) throwKindError("a number", j);
    return j.get<double>();
  }
};

template <>
struct ValueTraits<Num> {
  static std::string name() { return "num"; }
  static bool eq(const Num& a, const Num& b);
  static std::size_t hash(const Num& v) {
    return v.isInt() ? ValueTraits<std::int64_t>::hash(v.asInt()) : hashDouble(v.asDouble());
  }
  static void text(std::string& out, const Num& v) {
    if (v.isInt()) {
      out += std::to_string(v.asInt());
    } else {
      appendDouble(out, v.asDouble());
    }
  }
  static Json write(const Num& v) { return v.isInt() ? Json(v.asInt()) : Json(v.asDouble()); }
  static Num read(const Json& j);
};

template <>
struct ValueTraits<std::string> {
  static std::string name() { return "String"; }
  static bool eq(const std::string& a, const std::string& b) { return a == b; }
  static std::size_t hash(const std::string& v) { return hashText(v); }
  static void text(std::string& out, const std::string& v) { out += v; }
  static void jsonText(std::string& out, const std::string& v) { appendJsonString(out, v); }
  static Json write(const std::string& v) { return v; }
  static std::string read(const Json& j) {
    if (!j.is_string()) throwKindError("a text", j);
    return j.get<std::string>();
  }
};

// ISO 8601 in JSON; the same instant in UTC and in local time are different values.
template <>
struct ValueTraits<DateTime> {
  static std::string name() { return "DateTime"; }
  static bool eq(const DateTime& a, const DateTime& b) { return a == b; }
  static std::size_t hash(const DateTime& v) {
    return combineHash(mixHash(static_cast<std::uint64_t>(v.micros())), v.isUtc());
  }
  static void text(std::string& out, const DateTime& v) { out += v.toText(); }
  static Json write(const DateTime& v) { return v.toIso(); }
  static DateTime read(const Json& j);
};

// Microseconds in JSON.
template <>
struct ValueTraits<Duration> {
  static std::string name() { return "Duration"; }
  static bool eq(Duration a, Duration b) { return a == b; }
  static std::size_t hash(Duration v) { return mixHash(static_cast<std::uint64_t>(v.count())); }
  static void text(std::string& out, Duration v) { out += durationText(v); }
  static Json write(Duration v) { return static_cast<std::int64_t>(v.count()); }
  static Duration read(const Json& j) { return Duration(ValueTraits<std::int64_t>::read(j)); }
};

// Any decoded JSON value: compared deeply, maps without regard to key order, numbers by value.
template <>
struct ValueTraits<Json> {
  static std::string name() { return "any"; }
  static bool eq(const Json& a, const Json& b);
  static std::size_t hash(const Json& v);
  static void text(std::string& out, const Json& v);
  static void jsonText(std::string& out, const Json& v);
  static Json write(const Json& v) { return v; }
  static Json read(const Json& j) { return j; }
};

template <AppEnum E>
struct ValueTraits<E> {
  static std::string name() { return std::string(EnumTraits<E>::typeName); }
  static bool eq(E a, E b) { return a == b; }
  static std::size_t hash(E v) {
    return combineHash(hashText(EnumTraits<E>::typeName), static_cast<std::size_t>(v));
  }
  static void text(std::string& out, E v) { out += enumText(v); }
  static void jsonText(std::string& out, E v) { appendJsonString(out, enumJsonText(v)); }
  static Json write(E v) { return std::string(enumJsonText(v)); }
  static E read(const Json& j) {
    if (!j.is_string()) throwKindError("a text", j);
    const auto& s = j.get_ref<const std::string&>();
    if (auto v = enumFromJsonText<E>(s)) return *v;
    throw ReadError("`" + s +
                    "` is not one of the supported values: " + joinTexts(EnumJsonTexts<E>::texts));
  }
  static std::string missing() {
    return "A value must be provided. Supported values: " + joinTexts(EnumJsonTexts<E>::texts);
  }
};

// The code of a core reply travels as 0 (success) and -1 (error).
template <>
struct ValueTraits<ResultType> {
  static std::string name() { return "ResultType"; }
  static bool eq(ResultType a, ResultType b) { return a == b; }
  static std::size_t hash(ResultType v) { return static_cast<std::size_t>(v) + 77; }
  static void text(std::string& out, ResultType v) { out += enumText(v); }
  static Json write(ResultType v) { return v == ResultType::success ? 0 : -1; }
  static ResultType read(const Json& j);
  static std::string missing() { return "A value must be provided. Supported values: 0, -1"; }
};

// ---- containers ----------------------------------------------------------------------------

template <class T>
struct ValueTraits<std::optional<T>> {
  static std::string name() { return ValueTraits<T>::name() + "?"; }
  static bool eq(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || ValueTraits<T>::eq(*a, *b);
  }
  static std::size_t hash(const std::optional<T>& v) {
    return v ? ValueTraits<T>::hash(*v) : 0x6e756c6cU;
  }
  static void text(std::string& out, const std::optional<T>& v) {
    if (v) {
      ValueTraits<T>::text(out, *v);
    } else {
      out += "null";
    }
  }
  static Json write(const std::optional<T>& v) {
    return v ? ValueTraits<T>::write(*v) : Json(nullptr);
  }
  static void jsonText(std::string& out, const std::optional<T>& v) {
    if (v) {
      appendJsonText(out, *v);
    } else {
      out += "null";
    }
  }
  static std::optional<T> read(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return ValueTraits<T>::read(j);
  }
};

template <class T>
struct ValueTraits<std::vector<T>> {
  static std::string name() { return "List<" + ValueTraits<T>::name() + ">"; }
  static bool eq(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!ValueTraits<T>::eq(a[i], b[i])) return false;
    }
    return true;
  }
  static std::size_t hash(const std::vector<T>& v) {
    std::size_t h = 0x4c697374U;
    for (const auto& e : v) h = combineHash(h, ValueTraits<T>::hash(e));
    return h;
  }
  static void text(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ", ";
      ValueTraits<T>::text(out, v[i]);
    }
    out += ']';
  }
  static void jsonText(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      appendJsonText(out, v[i]);
    }
    out += ']';
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& e : v) out.push_back(ValueTraits<T>::write(e));
    return out;
  }
  static std::vector<T> read(const Json& j) {
    if (!j.is_array()) throwKindError("a list", j);
    std::vector<T> out;
    out.reserve(j.size());
    std::size_t i = 0;
    for (const auto& e : j) {
      try {
        out.push_back(ValueTraits<T>::read(e));
      } catch (ReadError& err) {
        err.prependIndex(i);
        throw;
      }
      ++i;
    }
    return out;
  }
};

template <class T>
struct ValueTraits<OrderedSet<T>> {
  static std::string name() { return "Set<" + ValueTraits<T>::name() + ">"; }
  static bool eq(const OrderedSet<T>& a, const OrderedSet<T>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& e : a) {
      bool found = false;
      for (const auto& f : b) {
        if (ValueTraits<T>::eq(e, f)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  static std::size_t hash(const OrderedSet<T>& v) {
    std::size_t sum = 0;
    for (const auto& e : v) sum += mixHash(ValueTraits<T>::hash(e));
    return combineHash(0x536574U, sum);
  }
  static void text(std::string& out, const OrderedSet<T>& v) {
    out += '{';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      ValueTraits<T>::text(out, e);
    }
    out += '}';
  }
  static void jsonText(std::string& out, const OrderedSet<T>& v) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      appendJsonText(out, e);
    }
    out += ']';
  }
  static Json write(const OrderedSet<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(ValueTraits<T>::write(e));
    return out;
  }
  static OrderedSet<T> read(const Json& j) {
    if (!j.is_array()) throwKindError("a list", j);
    OrderedSet<T> out;
    std::size_t i = 0;
    for (const auto& e : j) {
      try {
        out.insert(ValueTraits<T>::read(e));
      } catch (ReadError& err) {
        err.prependIndex(i);
        throw;
      }
      ++i;
    }
    return out;
  }
};

// Maps with text keys (the only kind the app stores).
template <class V>
struct ValueTraits<OrderedMap<std::string, V>> {
  using Map = OrderedMap<std::string, V>;
  static std::string name() { return "Map<String, " + ValueTraits<V>::name() + ">"; }
  static bool eq(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      const V* other = b.find(k);
      if (other == nullptr || !ValueTraits<V>::eq(v, *other)) return false;
    }
    return true;
  }
  static std::size_t hash(const Map& m) {
    std::size_t sum = 0;
    for (const auto& [k, v] : m) sum += mixHash(combineHash(hashText(k), ValueTraits<V>::hash(v)));
    return combineHash(0x4d6170U, sum);
  }
  static void text(std::string& out, const Map& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += ": ";
      ValueTraits<V>::text(out, v);
    }
    out += '}';
  }
  static void jsonText(std::string& out, const Map& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, k);
      out += ':';
      appendJsonText(out, v);
    }
    out += '}';
  }
  static Json write(const Map& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m)
      out.get_ref<Json::object_t&>().emplace(k, ValueTraits<V>::write(v));
    return out;
  }
  static Map read(const Json& j) {
    if (!j.is_object()) throwKindError("a map", j);
    Map out;
    out.reserve(j.size());
    for (const auto& [k, v] : j.items()) {
      try {
        out.appendUnique(k, ValueTraits<V>::read(v));
      } catch (ReadError& err) {
        err.prependKey(k);
        throw;
      }
    }
    return out;
  }
};

// A value held by reference and compared as the same object (values without an equality of
// their own: bounded lists, opaque toolkit objects, some database row fields).
template <class T>
struct ValueTraits<std::shared_ptr<const T>> {
  using Ptr = std::shared_ptr<const T>;
  static std::string name() { return ValueTraits<T>::name(); }
  static bool eq(const Ptr& a, const Ptr& b) { return a == b; }
  static std::size_t hash(const Ptr& v) { return std::hash<const T*>()(v.get()); }
  static void text(std::string& out, const Ptr& v) {
    if (v) {
      ValueTraits<T>::text(out, *v);
    } else {
      out += "null";
    }
  }
  static Json write(const Ptr& v) { return v ? ValueTraits<T>::write(*v) : Json(nullptr); }
  static Ptr read(const Json& j) {
    if (j.is_null()) return nullptr;
    return std::make_shared<const T>(ValueTraits<T>::read(j));
  }
};

// A value of another layer (an icon, a page builder) that the app only carries: compared as
// the same object.
struct Opaque {
  std::shared_ptr<const void> ptr;
};
template <>
struct ValueTraits<Opaque> {
  static std::string name() { return "Object"; }
  static bool eq(const Opaque& a, const Opaque& b) { return a.ptr == b.ptr; }
  static std::size_t hash(const Opaque& v) { return std::hash<const void*>()(v.ptr.get()); }
  static void text(std::string& out, const Opaque& v) { out += v.ptr ? "Instance" : "null"; }
};

// ---- fields --------------------------------------------------------------------------------

// Marks a field whose values go through ValueTraits unchanged.
struct DefaultCodec {};

template <class R, class T, class Codec = DefaultCodec>
struct Field {
  using Member = T;
  std::string_view name;  // in the text form and copy-with
  std::string_view key;   // in JSON
  T R::*member;
  bool required = false;  // missing or null fails the reading
  bool written = true;    // false: read when present, never written (secrets of older documents)
  bool masked = false;    // the text form shows kSecretMask
  Codec codec{};

  constexpr Field withKey(std::string_view k) const {
    Field f = *this;
    f.key = k;
    return f;
  }
  constexpr Field require() const {
    Field f = *this;
    f.required = true;
    return f;
  }
  constexpr Field secret() const {
    Field f = *this;
    f.written = false;
    f.masked = true;
    return f;
  }
  template <class C>
  constexpr Field<R, T, C> with(C c) const {
    return {name, key, member, required, written, masked, c};
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, name, member};
}

namespace detail {

template <class T, class C>
T codecRead(const C& codec, const Json& j) {
  if constexpr (std::is_same_v<C, DefaultCodec>) {
    return ValueTraits<T>::read(j);
  } else {
    return codec.read(j);
  }
}
template <class T, class C>
Json codecWrite(const C& codec, const T& v) {
  if constexpr (std::is_same_v<C, DefaultCodec>) {
    return ValueTraits<T>::write(v);
  } else {
    return codec.write(v);
  }
}
template <class T, class C>
std::string codecMissing(const C& codec) {
  if constexpr (requires { codec.missing(); }) {
    return codec.missing();
  } else if constexpr (requires { ValueTraits<T>::missing(); }) {
    return ValueTraits<T>::missing();
  } else {
    return std::string(kRequiredMissing);
  }
}

template <Record R, class F>
void forEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, R::fields());
}

}  // namespace detail

// The record's name in text forms, with type arguments where it has them ("VM2<bool, int>").
template <Record R>
std::string recordTypeName() {
  if constexpr (requires { R::typeName(); }) {
    return R::typeName();
  } else {
    return std::string(R::kRecordName);
  }
}

// ---- the generated members -----------------------------------------------------------------

// Every field under its key in declared order, absent values as null.
template <Record R>
Json toJson(const R& r) {
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  detail::forEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Member;
    if (!f.written) return;
    obj.emplace(std::string(f.key), detail::codecWrite<T>(f.codec, r.*f.member));
  });
  if constexpr (requires(Json & j) { R::afterWrite(r, j); }) R::afterWrite(r, out);
  return out;
}

// The same bytes as dumpJson(toJson(r)), without building the JSON value first.
template <Record R>
void appendRecordJson(std::string& out, const R& r) {
  if constexpr (requires(Json & j) { R::afterWrite(r, j); }) {
    out += dumpJson(toJson(r));
  } else {
    out += '{';
    bool first = true;
    detail::forEachField<R>([&](const auto& f) {
      using C = std::decay_t<decltype(f.codec)>;
      if (!f.written) return;
      if (!first) out += ',';
      first = false;
      appendJsonString(out, f.key);
      out += ':';
      if constexpr (std::is_same_v<C, DefaultCodec>) {
        appendJsonText(out, r.*f.member);
      } else if constexpr (requires { f.codec.jsonText(out, r.*f.member); }) {
        f.codec.jsonText(out, r.*f.member);
      } else {
        out += dumpJson(f.codec.write(r.*f.member));
      }
    });
    out += '}';
  }
}
template <Record R>
std::string toJsonText(const R& r) {
  std::string out;
  out.reserve(256);
  appendRecordJson(out, r);
  return out;
}

// Missing and null keys take the field's default (the member initializer); a required field
// without a value, a wrong kind or an unknown enumeration text raises ReadError naming the key.
template <Record R>
R fromJson(const Json& j) {
  if (!j.is_object()) throwKindError("a map", j);
  R r{};
  detail::forEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Member;
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) {
      if (f.required) throw ReadError(detail::codecMissing<T>(f.codec), std::string(f.key));
      return;
    }
    try {
      r.*f.member = detail::codecRead<T>(f.codec, *it);
    } catch (ReadError& err) {
      err.prependKey(f.key);
      throw;
    }
  });
  if constexpr (requires(R & x) { R::afterRead(x, j); }) R::afterRead(r, j);
  return r;
}

// The reader at a boundary: the record, or the reason it could not be read.
template <Record R>
std::optional<R> tryFromJson(const Json& j, std::string* error = nullptr) {
  try {
    return fromJson<R>(j);
  } catch (const ReadError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

template <Record R>
bool recordEquals(const R& a, const R& b) {
  if (&a == &b) return true;
  bool equal = true;
  detail::forEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Member;
    if (equal && !ValueTraits<T>::eq(a.*f.member, b.*f.member)) equal = false;
  });
  return equal;
}

template <Record R>
std::size_t recordHash(const R& r) {
  std::size_t h = 0;
  if constexpr (!requires { R::kHashWithoutType; }) {
    static const std::size_t typeHash = hashText(recordTypeName<R>());
    h = typeHash;
  }
  detail::forEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Member;
    h = combineHash(h, ValueTraits<T>::hash(r.*f.member));
  });
  return h;
}

// "Traffic(up: 1, down: 0)"
template <Record R>
void appendRecordText(std::string& out, const R& r) {
  out += recordTypeName<R>();
  out += '(';
  bool first = true;
  detail::forEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Member;
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    if (f.masked) {
      out += kSecretMask;
    } else {
      ValueTraits<T>::text(out, r.*f.member);
    }
  });
  out += ')';
}

template <Record R>
std::string toText(const R& r) {
  std::string out;
  appendRecordText(out, r);
  return out;
}

template <Record R>
bool operator==(const R& a, const R& b) {
  return recordEquals(a, b);
}

template <Record R>
struct ValueTraits<R> {
  static std::string name() { return recordTypeName<R>(); }
  static bool eq(const R& a, const R& b) { return recordEquals(a, b); }
  static std::size_t hash(const R& v) { return recordHash(v); }
  static void text(std::string& out, const R& v) { appendRecordText(out, v); }
  static Json write(const R& v) { return toJson(v); }
  static void jsonText(std::string& out, const R& v) { appendRecordJson(out, v); }
  static R read(const Json& j) { return fromJson<R>(j); }
};

// copyWith(r, set(&R::field, value)...): the fields named take the values given (an optional
// field given std::nullopt is cleared); every field not named keeps its value.
template <class R, class T, class V>
struct FieldSetter {
  T R::*member;
  V value;
};
template <class R, class T, class V>
FieldSetter<R, T, std::decay_t<V>> set(T R::*member, V&& value) {
  return {member, std::forward<V>(value)};
}
template <Record R, class... S>
R copyWith(const R& r, S&&... setters) {
  R copy = r;
  ((copy.*(setters.member) = std::move(setters.value)), ...);
  return copy;
}

// ---- codecs for the fields that read differently -------------------------------------------

// A nested record read leniently: a map that cannot be read gives the fallback; a value that
// is not a map still fails.
template <Record T>
struct LenientRecord {
  T (*fallback)();
  T read(const Json& j) const {
    if (!j.is_object()) throwKindError("a map", j);
    try {
      return fromJson<T>(j);
    } catch (const ReadError&) {
      return fallback();
    }
  }
  Json write(const T& v) const { return toJson(v); }
  void jsonText(std::string& out, const T& v) const { appendRecordJson(out, v); }
};

// An enumeration whose unknown texts read as a fallback value.
template <AppEnum E, E Fallback>
struct EnumOrFallback {
  E read(const Json& j) const {
    if (!j.is_string()) throwKindError("a text", j);
    return enumFromJsonText<E>(j.get_ref<const std::string&>()).value_or(Fallback);
  }
  Json write(E v) const { return std::string(enumJsonText(v)); }
};

// `GroupType` in the engine configuration's texts ("select", "url-test", ...).
struct GroupTypeConfigCodec {
  GroupType read(const Json& j) const;
  Json write(GroupType v) const;
  std::string missing() const;
};

}  // namespace tessik::app

template <tessik::app::Record R>
struct std::hash<R> {
  std::size_t operator()(const R& r) const { return tessik::app::recordHash(r); }
};
