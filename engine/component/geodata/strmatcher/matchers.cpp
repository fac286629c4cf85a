#include "component/geodata/strmatcher/matchers.h"

#include <re2/re2.h>

namespace tessik::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override {
    return text.find(pattern_) != std::string_view::npos;
  }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return DomainCovers(pattern_, text); }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view text) const override {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace

bool DomainCovers(std::string_view pattern, std::string_view text) {
  if (!text.ends_with(pattern)) return false;
  return text.size() == pattern.size() || text[text.size() - pattern.size() - 1] == '.';
}

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return std::make_unique<FullMatcher>(pattern);
    case Type::Substr:
      return std::make_unique<SubstrMatcher>(pattern);
    case Type::Domain:
      return std::make_unique<DomainMatcher>(pattern);
    case Type::Regex: {
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto re =
          std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
      if (!re->ok()) return Fail(re->error());
      return std::make_unique<RegexMatcher>(std::move(re));
    }
  }
  return Fail("Unknown type");
}

}  // namespace tessik::strmatcher
