#include "model/json.h"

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

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  Json value;
  DocumentBuilder builder(value);
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return value;
}

}  // namespace tessik::app
