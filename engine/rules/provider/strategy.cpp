#include "rules/provider/strategy.h"

#include <optional>

#include "component/trie/domain_set.h"
#include "log/log.h"

namespace tessik::rules::provider {

namespace {

using constant::provider::RuleBehavior;

class DomainStrategy final : public ZqxRuleStrategy, public constant::DomainMatcher {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {
    if (domainTrie_) domainSet_ = trie::NewDomainSet(*domainTrie_);
    domainTrie_.reset();
  }
  void Insert(std::string_view entry) override {
    if (!domainTrie_) domainTrie_.emplace();
    if (entry.find('/') != std::string_view::npos || !domainTrie_->Insert(entry, true)) {
      log::Warnln("invalid domain:[{}]", entry);
      return;
    }
    ++count_;
  }
  Task<bool> Match(constant::Metadata& metadata, constant::RuleMatchHelper&) const override {
    co_return MatchDomain(metadata.RuleHost());
  }
  bool MatchDomain(std::string_view host) const override {
    return domainSet_ && domainSet_->Has(host);
  }
  void Reset() override {
    domainTrie_.emplace();
    domainSet_.reset();
    count_ = 0;
  }
  Status FromZqx(utils::ByteReader& reader, int64_t count) override {
    auto set = trie::ReadDomainSetBin(reader);
    if (!set) return Fail(set.error());
    domainSet_ = std::move(*set);
    domainTrie_.reset();
    count_ = count;
    return {};
  }

 private:
  int64_t count_ = 0;
  std::optional<trie::DomainTrie<bool>> domainTrie_;
  std::shared_ptr<trie::DomainSet> domainSet_;
};

class IpCidrStrategy final : public ZqxRuleStrategy, public IpCidrSource {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override { (void)cidrSet_.Merge(); }
  void Insert(std::string_view entry) override {
    if (!cidrSet_.AddIpCidrForString(entry)) {
      log::Warnln("invalid Ipcidr:[{}]", entry);
      return;
    }
    ++count_;
  }
  Task<bool> Match(constant::Metadata& metadata, constant::RuleMatchHelper& helper) const override {
    if (helper.ResolveIP) co_await helper.ResolveIP();
    co_return cidrSet_.MatchIp(metadata.DstIP);
  }
  void Reset() override {
    cidrSet_ = cidr::IpCidrSet();
    count_ = 0;
  }
  Status FromZqx(utils::ByteReader& reader, int64_t count) override {
    auto set = cidr::ReadIpCidrSet(reader);
    if (!set) return Fail(set.error());
    cidrSet_ = std::move(*set);
    count_ = count;
    return {};
  }
  std::vector<cidr::IpRange> ToIpCidr() const override { return cidrSet_.Ranges(); }

 private:
  int64_t count_ = 0;
  cidr::IpCidrSet cidrSet_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}

  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  void Insert(std::string_view entry) override {
    auto payload = common::ParseRulePayload(entry, false);
    Result<constant::RulePtr> rule = Fail("no rule parser");
    if (payload.type == "RULE-SET" || payload.type == "SUB-RULE" || payload.type == "MATCH") {
      rule = Fail(Errorf("unsupported rule type on classical rule-set: {}", payload.type));
    } else if (parse_) {
      rule = parse_(payload.type, payload.payload, "", payload.params, nullptr);
    }
    if (!rule) {
      log::Warnln("parse classical rule [{}] error: {}", entry, rule.error());
      return;
    }
    rules_.push_back(std::move(*rule));
    ++count_;
  }
  Task<bool> Match(constant::Metadata& metadata, constant::RuleMatchHelper& helper) const override {
    for (const auto& rule : rules_) {
      auto quick = rule->TryMatch(metadata, helper);
      if (!quick.Waits()) {
        if (quick.Matched()) co_return true;
        continue;
      }
      auto full = co_await rule->Match(metadata, helper);
      if (full.matched) co_return true;
    }
    co_return false;
  }
  void Reset() override {
    rules_.clear();
    count_ = 0;
  }

 private:
  common::ParseRuleFunc parse_;
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
};

}  // namespace

RuleStrategyPtr NewStrategy(constant::provider::RuleBehavior behavior,
                            common::ParseRuleFunc parse) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::IPCIDR:
      return std::make_shared<IpCidrStrategy>();
    case RuleBehavior::Classical:
      return std::make_shared<ClassicalStrategy>(std::move(parse));
  }
  return nullptr;
}

}  // namespace tessik::rules::provider
