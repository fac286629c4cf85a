#pragma once
// Backtracking regular expressions (Perl syntax, PCRE2) for patterns that come from rule
// lines and downloaded rule sets and are matched against names taken from outside traffic.
// Every match runs under fixed match, depth and heap limits, so a pathological pattern or
// subject costs a bounded amount of work; hitting a limit, like any other matcher error,
// counts as no match.
//
// A compiled `Regex` is immutable and may be matched from any number of threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessik::regex {

struct Options {
  bool caseless = false;
  // The pattern is plain text, not an expression.
  bool literal = false;
  // The whole subject must match (anchored at both ends), not some part of it.
  bool whole = false;
};

// Backtracking steps and nested backtracking frames allowed per match, and the heap the
// interpreter may take for one match (KiB).
inline constexpr uint32_t kMatchLimit = 100000;
inline constexpr uint32_t kDepthLimit = 2000;
inline constexpr uint32_t kHeapLimitKiB = 1024;

class Regex {
 public:
  // Compiles in UTF-8 mode (subjects with invalid UTF-8 are still searched, never rejected).
  // A pattern the engine refuses fails with the engine's message and the offset it names.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern,
                                                      Options options = {});

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches somewhere in `subject` (the whole of it with `whole`).
  bool Search(std::string_view subject) const;
  // `subject` with every match replaced by `replacement`, in which $1, ${1} and ${name} stand
  // for groups and $$ for a dollar sign. A bad group reference, or a match that hits a limit,
  // fails with the engine's message.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view replacement) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  struct Impl;
  Regex(std::string pattern, std::unique_ptr<Impl> impl);

  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

// Compiles every pattern in order; the first refusal fails the whole list.
Result<std::vector<std::shared_ptr<const Regex>>> CompileEach(
    const std::vector<std::string>& patterns, Options options = {});

}  // namespace tessik::regex
