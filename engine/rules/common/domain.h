#pragma once
// The domain rule kinds: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-WILDCARD and
// DOMAIN-REGEX. They test the sniffed host when there is one, else Host; DOMAIN-WILDCARD alone
// always tests Host. Hosts are compared byte for byte with the payload, which the rule parser
// lower-cased (regex aside); the host itself is not lower-cased.

#include <memory>
#include <string>
#include <string_view>

#include "common/regex/regex.h"
#include "rules/common/base.h"

namespace tessik::rules::common {

class Domain final : public SyncRule {
 public:
  Domain(std::string domain, std::string adapter)
      : SyncRule(std::move(adapter)), domain_(std::move(domain)) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override {
    return metadata.RuleHost() == domain_;
  }
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
};

class DomainSuffix final : public SyncRule {
 public:
  DomainSuffix(std::string suffix, std::string adapter)
      : SyncRule(std::move(adapter)), suffix_(std::move(suffix)) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
};

class DomainKeyword final : public SyncRule {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : SyncRule(std::move(adapter)), keyword_(std::move(keyword)) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override {
    return metadata.RuleHost().find(keyword_) != std::string::npos;
  }
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
};

class DomainWildcard final : public SyncRule {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : SyncRule(std::move(adapter)), pattern_(std::move(pattern)) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
};

class DomainRegex final : public SyncRule {
 public:
  // Compiled case-insensitive; a pattern the engine refuses gives the engine's error.
  static Result<std::shared_ptr<DomainRegex>> New(std::string_view pattern, std::string adapter);

  DomainRegex(std::shared_ptr<const regex::Regex> regex, std::string adapter)
      : SyncRule(std::move(adapter)), regex_(std::move(regex)) {}
  // Somewhere in the host; a matcher error (a limit reached) counts as no match.
  bool MatchMetadata(const constant::Metadata& metadata) const override {
    return regex_->Search(metadata.RuleHost());
  }
  std::string Payload() const override { return regex_->Pattern(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  std::shared_ptr<const regex::Regex> regex_;
};

inline Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view pattern,
                                                           std::string adapter) {
  return DomainRegex::New(pattern, std::move(adapter));
}

}  // namespace tessik::rules::common
