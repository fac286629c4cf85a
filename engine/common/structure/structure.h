#pragma once
// `Decoder`: copies one map of a generic configuration tree (utils::Value, as the YAML reader
// builds it) into a typed option record. Every option record of the engine (a proxy, a group,
// a provider, a listener, a plug-in) is read through it, so the rules for which keys a
// document may write, how forgiving key matching is and which value types convert live here
// once.
//
// A record declares its fields once, in a static member function `Fields()`:
//
//   struct HttpOption {
//     BasicOption Basic;
//     std::string Name;
//     int Port = 0;
//     std::optional<bool> TLS;
//     std::map<std::string, std::string> Headers;
//
//     static constexpr auto Fields() {
//       using S = HttpOption;
//       return structure::Fields(structure::Embed<&S::Basic>(),
//                                structure::Field<&S::Name>("name"),
//                                structure::Field<&S::Port>("port"),
//                                structure::Field<&S::TLS>("tls,omitempty"),
//                                structure::Field<&S::Headers>("headers,omitempty"));
//     }
//   };
//
// A tag text is "key,option,...": an empty key means the field's identifier, "-" skips the
// field, "omitempty" makes the key optional (every other field is required), "squash" reads a
// record-valued field from the parent's map level and "remain" gives a map-valued field every
// key no other field used. An embedded record (`Embed`) is squashed. A tag applies in every
// domain unless `.In(domain, tag)` gives the field another one there.
//
// Field types: bool, the integer types, float, double, std::string, utils::Value (taken as
// is), std::optional of any of these, std::vector (a byte vector also reads standard padded
// Base64 text), std::map, std::unordered_map and orderedmap::OrderedMap, described records,
// and types that read themselves from text: a free `Status UnmarshalText(std::string_view,
// T&)` found by argument-dependent lookup, a member `Status UnmarshalText(std::string_view)`,
// or a specialisation of `structure::TextReader<T>`.
//
// The caller fills the record's defaults before decoding; an absent key, or a null value,
// leaves the field as it is. Errors are values; a record or map collects all its failures and
// reports them joined by ",", a list stops at its first failing element. Fields decoded before
// a failure keep their new values.
//
// A Decoder has no mutable state: any number of threads may use one at once.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "common/utils/value.h"

namespace tessik::orderedmap {
template <typename K, typename V>
class OrderedMap;
}  // namespace tessik::orderedmap

namespace tessik::structure {

// Rewrites a key name before the case-insensitive search.
using KeyRewriter = std::string (*)(std::string_view key);

// Reads "_" as "-": the rewriter of proxy and inbound listener options.
std::string DashKeyRewriter(std::string_view key);

struct DecoderSettings {
  // The domain whose tag texts are read: "proxy", "group", "provider", "inbound", "obfs".
  std::string tag;
  // Allows the lenient conversions (numbers from text, text from numbers, ...).
  bool weak = false;
  // Applied to the field key and to every map key when the exact lookup misses.
  KeyRewriter keyRewriter = nullptr;
  // Reads the configuration document's own sections the way a YAML reader maps keys to fields:
  // keys match exactly, every key may be absent, and a type's own text reader reports its
  // error unwrapped ("invalid mode").
  bool document = false;
};

class Decoder;

// The position of a value in the decoded tree, for error texts: "ws-opts.headers[Host]",
// "alpn[1]". Each step lives on the stack of the step that decodes it; the text is made only
// when an error needs it.
class Path {
 public:
  Path() = default;
  Path Field(std::string_view key) const { return Path(this, Kind::kField, key, 0); }
  Path Index(size_t index) const { return Path(this, Kind::kIndex, {}, index); }
  Path Key(std::string_view key) const { return Path(this, Kind::kKey, key, 0); }
  std::string Text() const;

 private:
  enum class Kind : uint8_t { kRoot, kField, kIndex, kKey };
  Path(const Path* parent, Kind kind, std::string_view name, size_t index)
      : parent_(parent), kind_(kind), name_(name), index_(index) {}
  const Path* parent_ = nullptr;
  Kind kind_ = Kind::kRoot;
  std::string_view name_;
  size_t index_ = 0;
};

// Decodes one value into the field of `record` that a FieldDesc stands for.
using MemberDecodeFn = Status (*)(const Decoder&, const Path&, const utils::Value&, void* record);

struct DomainTag {
  std::string_view domain;
  std::string_view tag;
};

// One field of a record, as `Field` and `Embed` describe it.
struct FieldDesc {
  enum class Kind : uint8_t { kRecord, kMap, kOther };

  std::string_view ident;  // the field's own name: the key when a tag gives none
  std::string_view tag;    // the tag text in every domain that has no tag of its own
  std::array<DomainTag, 4> domainTags{};
  bool embedded = false;
  Kind kind = Kind::kOther;
  std::string_view kindName;  // "map", "slice", "struct", ... for error texts
  MemberDecodeFn decode = nullptr;
  void* (*address)(void* record) = nullptr;          // the member inside `record`
  std::span<const FieldDesc> (*fields)() = nullptr;  // a record member's own fields
  // The member as a generic value, written with the tags of `domain` (see Encode).
  utils::Value (*encode)(const void* record, std::string_view domain) = nullptr;
  // True when the member holds its zero value: what "omitempty" leaves out when writing.
  bool (*isZero)(const void* record) = nullptr;

  // The same field with its own tag text in `domain`.
  constexpr FieldDesc In(std::string_view domain, std::string_view domainTag) const {
    FieldDesc copy = *this;
    for (DomainTag& slot : copy.domainTags) {
      if (slot.domain.empty()) {
        slot = {domain, domainTag};
        return copy;
      }
    }
    throw "structure::FieldDesc::In: at most four domain tags";  // fails constant evaluation
  }
  // The same field with its identifier set (used when its tag gives no key).
  constexpr FieldDesc Named(std::string_view name) const {
    FieldDesc copy = *this;
    copy.ident = name;
    return copy;
  }
  std::string_view TagFor(std::string_view domain) const;
};

// Types that read themselves from text. Specialise for a type whose parser has another shape:
//   template <> struct structure::TextReader<Mode> {
//     static Status Read(std::string_view text, Mode& out);
//   };
template <typename T>
struct TextReader;

template <>
struct TextReader<net::IpAddr> {
  static Status Read(std::string_view text, net::IpAddr& out);
};
template <>
struct TextReader<net::Prefix> {
  static Status Read(std::string_view text, net::Prefix& out);
};

namespace detail {

template <typename T>
concept HasFreeUnmarshalText = requires(std::string_view text, T& out) {
  { UnmarshalText(text, out) } -> std::same_as<Status>;
};
template <typename T>
concept HasMemberUnmarshalText = requires(std::string_view text, T& out) {
  { out.UnmarshalText(text) } -> std::same_as<Status>;
};
template <typename T>
concept HasTextReader = requires(std::string_view text, T& out) {
  { TextReader<T>::Read(text, out) } -> std::same_as<Status>;
};

}  // namespace detail

template <typename T>
concept TextReadable = detail::HasTextReader<T> || detail::HasFreeUnmarshalText<T> ||
    detail::HasMemberUnmarshalText<T>;

template <typename T>
concept Described = requires {
  {T::Fields()};
};

// Types that write themselves as text: a free `MarshalText(const T&)` found by
// argument-dependent lookup, a member `String()`, or a free `String(T)` of an enumeration.
template <typename T>
concept TextWritable = requires(const T& value) {
  { MarshalText(value) } -> std::convertible_to<std::string_view>;
}
|| requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
}
|| requires(const T& value) {
  { String(value) } -> std::convertible_to<std::string_view>;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename K, typename V>
struct IsMap<orderedmap::OrderedMap<K, V>> : std::true_type {
  using key_type = K;
  using mapped_type = V;
};

template <typename T>
using MapKey = typename std::conditional_t < requires {
  typename T::key_type;
}
, T, IsMap < T >> ::key_type;
template <typename T>
using MapElement = typename std::conditional_t < requires {
  typename T::mapped_type;
}
, T, IsMap < T >> ::mapped_type;

template <typename M>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

// The short name of a type, for error texts ("TUNStack", "Prefix").
template <typename T>
constexpr std::string_view ShortTypeName() {
  std::string_view name = __PRETTY_FUNCTION__;
  const size_t start = name.find("T = ");
  if (start == std::string_view::npos) return "struct";
  name.remove_prefix(start + 4);
  const size_t end = name.find_first_of(";]");
  if (end != std::string_view::npos) name = name.substr(0, end);
  const size_t colons = name.rfind("::");
  if (colons != std::string_view::npos) name.remove_prefix(colons + 2);
  return name;
}

template <typename T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    if constexpr (sizeof(T) == 8) return "int";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    if constexpr (sizeof(T) == 8) return "uint";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, utils::Value>) {
    return "interface";
  } else if constexpr (IsOptional<T>::value) {
    return "ptr";
  } else if constexpr (IsVector<T>::value) {
    return "slice";
  } else if constexpr (IsStdArray<T>::value) {
    return "array";
  } else if constexpr (IsMap<T>::value) {
    return "map";
  } else if constexpr (Described<T>) {
    return "struct";
  } else {
    return ShortTypeName<T>();
  }
}

// The type name in "expected type '%s'" and "cannot parse '%s' as %s" texts.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (TextReadable<T> || Described<T>) {
    return ShortTypeName<T>();
  } else {
    return KindName<T>();
  }
}

// The per-kind steps, defined in structure.cpp.
Status DecodeBool(const Decoder& d, const Path& path, const utils::Value& value, bool& out);
// Stores the integer with `bits` width, sign-extended: the caller narrows it.
Status DecodeSigned(const Decoder& d, const Path& path, const utils::Value& value, int bits,
                    std::string_view typeName, int64_t& out);
Status DecodeUnsigned(const Decoder& d, const Path& path, const utils::Value& value, int bits,
                      std::string_view typeName, uint64_t& out);
Status DecodeFloat(const Decoder& d, const Path& path, const utils::Value& value, int bits,
                   std::string_view typeName, double& out);
Status DecodeString(const Decoder& d, const Path& path, const utils::Value& value,
                    std::string_view typeName, std::string& out);
void SetInterface(const utils::Value& value, utils::Value& out);
// Converts the value to text by the text rules, then hands it to `read`; wraps its error.
Status DecodeByText(const Decoder& d, const Path& path, const utils::Value& value,
                    std::string_view typeName, const std::function<Status(std::string_view)>& read);
Status TypeNotSupported(std::string_view kindName);

bool IsNull(const utils::Value& value);

// A list: `element` is called for every index with the element's value, or null for a null
// element that may stay at its default. Fails when the value is no list.
using ElementFn = Status (*)(void* context, const Decoder& d, const Path& path, size_t index,
                             const utils::Value* element);
Status DecodeList(const Decoder& d, const Path& path, const utils::Value& value,
                  bool elementNullable, void* context, ElementFn element);
// A Base64 text for a byte list.
Status DecodeBytes(const Path& path, const utils::Value& value, std::vector<uint8_t>& out,
                   bool& handled);

// A map: `entry` is called for every entry with the key as a text value and the element's
// value; null elements are refused here. Failures are collected and joined.
using EntryFn = Status (*)(void* context, const Decoder& d, const Path& path,
                           const utils::Value& key, const utils::Value& element);
Status DecodeMapEntries(const Decoder& d, const Path& path, const utils::Value& value,
                        void* context, EntryFn entry);

Status DecodeRecord(const Decoder& d, const Path& path, const utils::Value& value,
                    std::span<const FieldDesc> fields, void* record);

}  // namespace detail

template <typename T>
Status DecodeValue(const Decoder& d, const Path& path, const utils::Value& value, T& target);

namespace detail {

template <typename T>
inline constexpr auto kFieldTable = T::Fields();

template <typename T>
std::span<const FieldDesc> FieldsOf() {
  return kFieldTable<T>;
}

template <auto Member>
Status DecodeMember(const Decoder& d, const Path& path, const utils::Value& value, void* record) {
  using Traits = MemberTraits<decltype(Member)>;
  return DecodeValue(d, path, value, static_cast<typename Traits::Class*>(record)->*Member);
}

template <auto Member>
void* MemberAddress(void* record) {
  using Traits = MemberTraits<decltype(Member)>;
  return &(static_cast<typename Traits::Class*>(record)->*Member);
}

template <auto Member>
utils::Value EncodeMember(const void* record, std::string_view domain);

template <auto Member>
bool MemberIsZero(const void* record);

template <typename T>
Status ReadText(std::string_view text, T& out) {
  if constexpr (HasTextReader<T>) {
    return TextReader<T>::Read(text, out);
  } else if constexpr (HasFreeUnmarshalText<T>) {
    return UnmarshalText(text, out);
  } else {
    return out.UnmarshalText(text);
  }
}

template <typename K>
Status DecodeKey(const Decoder& d, const Path& path, const utils::Value& key, K& out) {
  return DecodeValue(d, path, key, out);
}

template <typename M>
void StoreEntry(M& map, MapKey<M>&& key, MapElement<M>&& element) {
  if constexpr (requires { map.insert_or_assign(std::move(key), std::move(element)); }) {
    map.insert_or_assign(std::move(key), std::move(element));
  } else {
    map.Set(std::move(key), std::move(element));
  }
}

}  // namespace detail

// The table of a record: `return structure::Fields(Field<&S::A>("a"), ...);`.
template <typename... F>
constexpr std::array<FieldDesc, sizeof...(F)> Fields(F... fields) {
  return {fields...};
}

// A named field with its tag text.
template <auto Member>
constexpr FieldDesc Field(std::string_view tag) {
  using Type = typename detail::MemberTraits<decltype(Member)>::Type;
  FieldDesc desc;
  desc.tag = tag;
  desc.ident = tag.substr(0, tag.find(','));
  if constexpr (Described<Type>) {
    desc.kind = FieldDesc::Kind::kRecord;
    desc.fields = &detail::FieldsOf<Type>;
  } else if constexpr (detail::IsMap<Type>::value || std::is_same_v<Type, utils::Value>) {
    desc.kind = FieldDesc::Kind::kMap;
  }
  desc.kindName = detail::KindName<Type>();
  desc.decode = &detail::DecodeMember<Member>;
  desc.address = &detail::MemberAddress<Member>;
  desc.encode = &detail::EncodeMember<Member>;
  desc.isZero = &detail::MemberIsZero<Member>;
  return desc;
}

// An embedded record: its fields are read from the same map level as the outer record's.
template <auto Member>
constexpr FieldDesc Embed(std::string_view ident = {}) {
  FieldDesc desc = Field<Member>("");
  desc.ident = ident;
  desc.embedded = true;
  return desc;
}

class Decoder {
 public:
  explicit Decoder(DecoderSettings settings) : settings_(std::move(settings)) {}

  const DecoderSettings& Settings() const { return settings_; }

  // Decodes the map `source` into `*target`; a null target fails with "decode must recive a
  // ptr struct".
  template <typename T>
  Status Decode(const utils::Value& source, T* target) const {
    if (target == nullptr) return Fail(Error::New("decode must recive a ptr struct"));
    return DecodeValue(*this, Path(), source, *target);
  }

 private:
  DecoderSettings settings_;
};

// The recursive step: one value into one target of any supported type.
template <typename T>
Status DecodeValue(const Decoder& d, const Path& path, const utils::Value& value, T& target) {
  if (detail::IsNull(value)) return {};
  if constexpr (detail::IsOptional<T>::value) {
    if (!target.has_value()) target.emplace();
    return DecodeValue(d, path, value, *target);
  } else if constexpr (TextReadable<T>) {
    return detail::DecodeByText(
        d, path, value, detail::TypeName<T>(),
        [&target](std::string_view text) { return detail::ReadText(text, target); });
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::DecodeBool(d, path, value, target);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t wide = 0;
    Status st = detail::DecodeSigned(d, path, value, sizeof(T) * 8, detail::TypeName<T>(), wide);
    if (st) target = static_cast<T>(wide);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t wide = 0;
    Status st = detail::DecodeUnsigned(d, path, value, sizeof(T) * 8, detail::TypeName<T>(), wide);
    if (st) target = static_cast<T>(wide);
    return st;
  } else if constexpr (std::is_floating_point_v<T>) {
    double wide = 0;
    Status st = detail::DecodeFloat(d, path, value, sizeof(T) * 8, detail::TypeName<T>(), wide);
    if (st) target = static_cast<T>(wide);
    return st;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::DecodeString(d, path, value, detail::TypeName<T>(), target);
  } else if constexpr (std::is_same_v<T, utils::Value>) {
    detail::SetInterface(value, target);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    using Element = typename T::value_type;
    if constexpr (std::is_same_v<Element, uint8_t>) {
      bool handled = false;
      Status st = detail::DecodeBytes(path, value, target, handled);
      if (handled) return st;
    }
    T fresh;
    constexpr bool kNullable = detail::IsMap<Element>::value || detail::IsVector<Element>::value ||
                               std::is_same_v<Element, utils::Value>;
    auto element = [](void* context, const Decoder& dd, const Path& elementPath, size_t,
                      const utils::Value* elementValue) -> Status {
      T& list = *static_cast<T*>(context);
      list.emplace_back();
      if (elementValue == nullptr) return {};
      return DecodeValue(dd, elementPath, *elementValue, list.back());
    };
    Status st = detail::DecodeList(d, path, value, kNullable, &fresh, element);
    if (st) target = std::move(fresh);
    return st;
  } else if constexpr (detail::IsMap<T>::value) {
    using Key = detail::MapKey<T>;
    using Element = detail::MapElement<T>;
    auto entry = [](void* context, const Decoder& dd, const Path& entryPath,
                    const utils::Value& keyValue, const utils::Value& elementValue) -> Status {
      T& map = *static_cast<T*>(context);
      Key key{};
      Status st = detail::DecodeKey(dd, entryPath, keyValue, key);
      if (!st) return st;
      Element element{};
      st = DecodeValue(dd, entryPath, elementValue, element);
      if (!st) return st;
      detail::StoreEntry(map, std::move(key), std::move(element));
      return {};
    };
    return detail::DecodeMapEntries(d, path, value, &target, entry);
  } else if constexpr (Described<T>) {
    return detail::DecodeRecord(d, path, value, detail::FieldsOf<T>(), &target);
  } else if constexpr (detail::IsStdArray<T>::value) {
    return detail::TypeNotSupported("array");
  } else {
    static_assert(sizeof(T) == 0, "structure: this field type cannot be decoded");
  }
}

// ---- Writing ----
//
// A value as a generic value, records written with the tags of `domain`: fields in declared
// order, "-" left out, "omitempty" fields left out when zero (false, 0, "", an empty list or
// map, an unset optional), squashed records inline. Map entries come in ascending byte order
// of their keys, except an OrderedMap's, which keep their order; an unset optional is null.
template <typename T>
utils::Value Encode(const T& value, std::string_view domain);

namespace detail {

utils::Value EncodeRecord(std::span<const FieldDesc> fields, const void* record,
                          std::string_view domain);
// A dynamic value with the entries of every map in ascending byte order of their keys.
utils::Value SortedValue(const utils::Value& value);
utils::Value MakeBase64(const std::vector<uint8_t>& bytes);
// Sorts an object's entries by key (maps without an order of their own).
void SortEntries(utils::Value& object);

template <TextWritable T>
std::string WriteText(const T& value) {
  if constexpr (requires { MarshalText(value); }) {
    return std::string(MarshalText(value));
  } else if constexpr (requires { value.String(); }) {
    return value.String();
  } else {
    return std::string(String(value));
  }
}

template <typename T>
std::string KeyText(const T& key) {
  if constexpr (std::is_same_v<T, std::string>) {
    return key;
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(key);
  } else {
    return WriteText(key);
  }
}

template <typename T>
bool IsZero(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (IsMap<T>::value) {
    if constexpr (requires { value.empty(); }) {
      return value.empty();
    } else {
      return value.Len() == 0;
    }
  } else if constexpr (std::is_same_v<T, utils::Value>) {
    return IsNull(value);
  } else {
    return false;
  }
}

template <auto Member>
utils::Value EncodeMember(const void* record, std::string_view domain) {
  using Traits = MemberTraits<decltype(Member)>;
  return Encode(static_cast<const typename Traits::Class*>(record)->*Member, domain);
}

template <auto Member>
bool MemberIsZero(const void* record) {
  using Traits = MemberTraits<decltype(Member)>;
  return IsZero(static_cast<const typename Traits::Class*>(record)->*Member);
}

}  // namespace detail

template <typename T>
utils::Value Encode(const T& value, std::string_view domain) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!value.has_value()) return utils::Value(nullptr);
    return Encode(*value, domain);
  } else if constexpr (std::is_same_v<T, bool>) {
    return utils::Value(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return utils::Value(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return utils::Value(static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return utils::Value(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return utils::Value(value);
  } else if constexpr (std::is_same_v<T, utils::Value>) {
    return detail::SortedValue(value);
  } else if constexpr (Described<T>) {
    return detail::EncodeRecord(detail::FieldsOf<T>(), &value, domain);
  } else if constexpr (TextWritable<T>) {
    return utils::Value(detail::WriteText(value));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return detail::MakeBase64(value);
  } else if constexpr (detail::IsVector<T>::value || detail::IsStdArray<T>::value) {
    utils::Value list = utils::Value::array();
    for (const auto& element : value) list.push_back(Encode(element, domain));
    return list;
  } else if constexpr (detail::IsMap<T>::value) {
    utils::Value object = utils::Value::object();
    if constexpr (requires { value.Oldest(); }) {
      for (auto* pair = value.Oldest(); pair != nullptr; pair = pair->Next()) {
        object[detail::KeyText(pair->Key)] = Encode(pair->Value, domain);
      }
    } else {
      for (const auto& [key, element] : value) {
        object[detail::KeyText(key)] = Encode(element, domain);
      }
      detail::SortEntries(object);
    }
    return object;
  } else {
    static_assert(sizeof(T) == 0, "structure: this field type cannot be written");
  }
}

}  // namespace tessik::structure
