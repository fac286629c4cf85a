#pragma once
// The body of "/start": {"path", "arg", "home_dir"} or the same three values as an array.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessik::helper::hub {

struct StartParams {
  std::string path;                    // the program to check and start
  std::string arg;                     // its one argument
  std::optional<std::string> homeDir;  // "home_dir"; missing and null both mean absent
};

// Reads a whole body. Keys are compared exactly; other keys are skipped with their values; a
// key given twice, a value of the wrong JSON type, an array of another length than three or
// anything but whitespace after the value is an error. The error text names the problem and
// ends with " at line L column C".
std::expected<StartParams, std::string> parseStartParams(std::string_view body);

}  // namespace tessik::helper::hub
