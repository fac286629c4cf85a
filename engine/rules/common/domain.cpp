#include "rules/common/domain.h"

#include "component/wildcard/wildcard.h"

namespace tessik::rules::common {

bool DomainSuffix::MatchMetadata(const constant::Metadata& metadata) const {
  const std::string& host = metadata.RuleHost();
  if (host.size() == suffix_.size()) return host == suffix_;
  return host.size() > suffix_.size() && host[host.size() - suffix_.size() - 1] == '.' &&
         host.ends_with(suffix_);
}

bool DomainWildcard::MatchMetadata(const constant::Metadata& metadata) const {
  return wildcard::Match(pattern_, metadata.Host);
}

Result<std::shared_ptr<DomainRegex>> DomainRegex::New(std::string_view pattern,
                                                      std::string adapter) {
  auto regex = regex::Regex::Compile(pattern, {.caseless = true});
  if (!regex) return Fail(regex.error());
  return std::make_shared<DomainRegex>(std::move(*regex), std::move(adapter));
}

}  // namespace tessik::rules::common
