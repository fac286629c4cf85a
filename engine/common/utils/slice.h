#pragma once
// `ToStringSlice`: a configuration value that may be one text or a list, as a list of texts.

#include <string>
#include <vector>

#include "common/error.h"
#include "common/utils/value.h"

namespace tessik::utils {

// A text gives a list of that text; a list gives each element in its default text form
// (see `ValueText`); anything else fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const Value& value);
// The same for a value still in YAML form; a missing node fails like a missing value.
Result<std::vector<std::string>> ToStringSlice(const YAML::Node& node);

}  // namespace tessik::utils
