#pragma once
// String matchers for the patterns of geo domain lists: full (equality), keyword (substring),
// domain (the name or a name below it) and regular expression (RE2 syntax, no backtracking
// features). All compare bytes exactly.
//
// Matchers are immutable once made and may be used from any number of threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::strmatcher {

enum class Type : int32_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" followed by the pattern.
  virtual std::string String() const = 0;
};

// The matcher of `type` for `pattern`; a regular expression that does not compile fails with
// the engine's message. A type outside 0 to 3 fails with "Unknown type".
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

// A domain pattern covers `text` when it is the text or the text ends with "." and it.
bool DomainCovers(std::string_view pattern, std::string_view text);

}  // namespace tessik::strmatcher
