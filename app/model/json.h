#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessik::app {

// Keys keep the order they were written in, so a stored document reads back byte for byte.
using Json = nlohmann::ordered_json;

// A record that could not be read from JSON. `message()` is the bare reason, `path()` the keys
// that lead to the offending value ("patchKorvexConfig.proxy-groups[0].type").
class ReadError : public std::exception {
 public:
  explicit ReadError(std::string message, std::string path = {});

  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  // Called by each enclosing reader on the way out.
  void prependKey(std::string_view key);
  void prependIndex(std::size_t index);

 private:
  void refresh();
  std::string message_;
  std::string path_;
  std::string what_;
};

// The kind of a JSON value in words, for error texts ("a text", "a number").
std::string jsonKind(const Json& value);
[[noreturn]] void throwKindError(std::string_view expected, const Json& found);

// Compact JSON text, as written to stored documents and the core channel.
std::string dumpJson(const Json& value);
// Reads the JSON string at `at` (its opening quote) of `json`: appends it to `out` without its
// quotes, escapes resolved, and moves `at` past it. False, `at` anywhere, where the JSON library
// declines it (a control character, a broken escape, a lone surrogate, bytes that are not
// UTF-8).
bool readJsonText(std::string_view json, std::size_t& at, std::string& out);
// Parses a JSON text; nullopt when it is not JSON.
std::optional<Json> parseJson(std::string_view text);

}  // namespace tessik::app
