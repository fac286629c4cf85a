#include "common/regex/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tessik::regex {

namespace {

std::string ErrorMessage(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (n < 0) return "unknown regular expression error";
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// One match-data block per thread: a single offset pair is enough, as only the verdict is
// used (a too-small vector still reports a match).
pcre2_match_data* ThreadMatchData() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  return data.get();
}

// The limits of every match. JIT-compiled code honours the match limit and runs on a small
// fixed machine stack (its own bound); the interpreter honours all three.
pcre2_match_context* LimitedContext() {
  thread_local std::unique_ptr<pcre2_match_context, MatchContextDeleter> context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c != nullptr) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kDepthLimit);
      pcre2_set_heap_limit(c, kHeapLimitKiB);
    }
    return std::unique_ptr<pcre2_match_context, MatchContextDeleter>(c);
  }();
  return context.get();
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

Regex::Regex(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern, Options options) {
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.literal) flags |= PCRE2_LITERAL;
  // Anchoring at compile time keeps JIT usable (match-time anchoring would bypass it).
  if (options.whole) flags |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  auto impl = std::make_unique<Impl>();
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                             &errorCode, &errorOffset, nullptr);
  if (impl->code == nullptr) {
    return Fail(Errorf("error parsing regexp: {} at offset {}: `{}`", ErrorMessage(errorCode),
                       errorOffset, pattern));
  }
  // Best effort: without JIT support the interpreter runs the same pattern.
  (void)pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(impl)));
}

bool Regex::Search(std::string_view subject) const {
  pcre2_match_data* data = ThreadMatchData();
  if (data == nullptr) return false;
  const char* text = subject.data() != nullptr ? subject.data() : "";
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0, 0,
                             data, LimitedContext());
  return rc >= 0;
}

Result<std::string> Regex::ReplaceAll(std::string_view subject,
                                      std::string_view replacement) const {
  const char* text = subject.data() != nullptr ? subject.data() : "";
  const char* with = replacement.data() != nullptr ? replacement.data() : "";
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE length = out.size();
    const int rc =
        pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0,
                         PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                         LimitedContext(), reinterpret_cast<PCRE2_SPTR>(with), replacement.size(),
                         reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    // With OVERFLOW_LENGTH the first round reports the size the result needs.
    if (rc == PCRE2_ERROR_NOMEMORY && round == 0) {
      out.assign(length, '\0');
      continue;
    }
    return Fail(Errorf("regexp replace: {}", ErrorMessage(rc)));
  }
  return Fail("regexp replace: result does not fit");
}

Result<std::vector<std::shared_ptr<const Regex>>> CompileEach(
    const std::vector<std::string>& patterns, Options options) {
  std::vector<std::shared_ptr<const Regex>> out;
  out.reserve(patterns.size());
  for (const auto& pattern : patterns) {
    auto re = Regex::Compile(pattern, options);
    if (!re) return Fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

}  // namespace tessik::regex
