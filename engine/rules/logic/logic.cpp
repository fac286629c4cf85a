#include "rules/logic/logic.h"

#include <algorithm>

namespace tessik::rules::logic {

namespace {

struct Span {
  size_t start;
  size_t end;  // the matching ")"
};

Result<std::vector<Span>> FindSpans(std::string_view payload) {
  std::vector<size_t> open;
  std::vector<Span> spans;
  // "(" and ")" never occur inside a multi-byte UTF-8 sequence, so a byte walk finds the same
  // offsets as a walk by characters.
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Fail("missing '('");
      spans.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Fail("format error is missing )");
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  return spans;
}

// The spans directly inside the payload: not the one around all of it, and none that a kept
// span encloses.
std::vector<Span> TopLevel(const std::vector<Span>& spans, size_t payloadSize) {
  std::vector<Span> kept;
  for (const Span& s : spans) {
    if (s.start == 0 && s.end == payloadSize - 1) continue;
    const bool enclosed = std::any_of(kept.begin(), kept.end(), [&](const Span& k) {
      return k.start < s.start && s.end < k.end;
    });
    if (!enclosed) kept.push_back(s);
  }
  return kept;
}

}  // namespace

Status Logic::ParsePayload(std::string_view payload, const common::ParseRuleFunc& parseRule) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') {
    return Fail("payload format error");
  }
  auto spans = FindSpans(payload);
  if (!spans) return Fail(spans.error());
  for (const Span& span : TopLevel(*spans, payload.size())) {
    const std::string_view inner = payload.substr(span.start + 1, span.end - span.start - 1);
    const common::RulePayload child = common::ParseRulePayload(inner, false);
    if (child.type.empty()) return Fail(Errorf("[{}] format is error", inner));
    if (child.type == "MATCH" || child.type == "SUB-RULE") {
      return Fail(Errorf("unsupported rule type [{}] on logic rule", child.type));
    }
    auto rule = parseRule(child.type, child.payload, "", child.params, nullptr);
    if (!rule) return Fail(rule.error());
    rules_.push_back(std::move(*rule));
  }
  return {};
}

Result<std::shared_ptr<Logic>> NewLogic(std::string_view payload, std::string_view adapter,
                                        constant::RuleType ruleType,
                                        const common::SubRulesPtr& subRules,
                                        const common::ParseRuleFunc& parseRule) {
  auto logic = std::make_shared<Logic>(std::string(payload), std::string(adapter), ruleType,
                                       std::weak_ptr<common::SubRules>(subRules));
  const bool subRule = ruleType == constant::RuleType::SubRules;
  std::string wrapped;
  wrapped.reserve(payload.size() + 2);
  if (subRule) wrapped += '(';
  wrapped += payload;
  if (subRule) wrapped += ')';
  if (auto st = logic->ParsePayload(wrapped, parseRule); !st) return Fail(st.error());
  if (ruleType == constant::RuleType::NOT && logic->rules_.size() != 1) {
    return Fail("not rule must contain one rule");
  }
  if (subRule && logic->rules_.size() != 1) return Fail("Sub-Rule rule must contain one rule");
  return logic;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parseRule) {
  return NewLogic(payload, adapter, constant::RuleType::AND, nullptr, parseRule);
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const common::ParseRuleFunc& parseRule) {
  return NewLogic(payload, adapter, constant::RuleType::OR, nullptr, parseRule);
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parseRule) {
  return NewLogic(payload, adapter, constant::RuleType::NOT, nullptr, parseRule);
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const common::SubRulesPtr& subRules,
                                          const common::ParseRuleFunc& parseRule) {
  return NewLogic(payload, adapter, constant::RuleType::SubRules, subRules, parseRule);
}

Task<constant::RuleMatch> Logic::Match(constant::Metadata& metadata,
                                       constant::RuleMatchHelper& helper) {
  switch (ruleType_) {
    case constant::RuleType::AND:
      for (const auto& rule : rules_) {
        if (!(co_await rule->Match(metadata, helper)).matched) co_return constant::RuleMatch{};
      }
      co_return constant::RuleMatch{true, adapter_};
    case constant::RuleType::OR:
      for (const auto& rule : rules_) {
        if ((co_await rule->Match(metadata, helper)).matched) {
          co_return constant::RuleMatch{true, adapter_};
        }
      }
      co_return constant::RuleMatch{};
    case constant::RuleType::NOT:
      if ((co_await rules_.front()->Match(metadata, helper)).matched) {
        co_return constant::RuleMatch{};
      }
      co_return constant::RuleMatch{true, adapter_};
    case constant::RuleType::SubRules:
      if (!(co_await rules_.front()->Match(metadata, helper)).matched) {
        co_return constant::RuleMatch{};
      }
      co_return co_await MatchSubRules(metadata, helper, adapter_);
    default:
      co_return constant::RuleMatch{};
  }
}

Task<constant::RuleMatch> Logic::MatchSubRules(constant::Metadata& metadata,
                                               constant::RuleMatchHelper& helper,
                                               const std::string& name) const {
  // The configuration refuses unknown lists and lists that lead back to themselves, so the
  // descent below ends.
  const auto table = subRules_.lock();
  if (!table) co_return constant::RuleMatch{};
  const auto it = table->find(name);
  if (it == table->end()) co_return constant::RuleMatch{};
  for (const auto& rule : it->second) {
    constant::RuleMatch result = co_await rule->Match(metadata, helper);
    if (!result.matched) continue;
    if (rule->RuleType() == constant::RuleType::SubRules) {
      co_return co_await MatchSubRules(metadata, helper, rule->Adapter());
    }
    co_return result;
  }
  co_return constant::RuleMatch{};
}

constant::ImmediateMatch Logic::TryMatch(constant::Metadata& metadata,
                                         const constant::RuleMatchHelper& helper) {
  using constant::ImmediateMatch;
  switch (ruleType_) {
    case constant::RuleType::AND:
      for (const auto& rule : rules_) {
        const ImmediateMatch r = rule->TryMatch(metadata, helper);
        if (r.Waits()) return r;
        if (!r.Matched()) return ImmediateMatch::Miss();
      }
      return ImmediateMatch::Hit(adapter_);
    case constant::RuleType::OR:
      for (const auto& rule : rules_) {
        const ImmediateMatch r = rule->TryMatch(metadata, helper);
        if (r.Waits()) return r;
        if (r.Matched()) return ImmediateMatch::Hit(adapter_);
      }
      return ImmediateMatch::Miss();
    case constant::RuleType::NOT: {
      const ImmediateMatch r = rules_.front()->TryMatch(metadata, helper);
      if (r.Waits()) return r;
      return ImmediateMatch::Of(!r.Matched(), adapter_);
    }
    case constant::RuleType::SubRules: {
      const ImmediateMatch r = rules_.front()->TryMatch(metadata, helper);
      if (r.Waits() || !r.Matched()) return r;
      return TryMatchSubRules(metadata, helper, adapter_);
    }
    default:
      return ImmediateMatch::Miss();
  }
}

constant::ImmediateMatch Logic::TryMatchSubRules(constant::Metadata& metadata,
                                                 const constant::RuleMatchHelper& helper,
                                                 const std::string& name) const {
  using constant::ImmediateMatch;
  const auto table = subRules_.lock();
  if (!table) return ImmediateMatch::Miss();
  const auto it = table->find(name);
  if (it == table->end()) return ImmediateMatch::Miss();
  for (const auto& rule : it->second) {
    const ImmediateMatch result = rule->TryMatch(metadata, helper);
    if (result.Waits()) return result;
    if (!result.Matched()) continue;
    if (rule->RuleType() == constant::RuleType::SubRules) {
      return TryMatchSubRules(metadata, helper, rule->Adapter());
    }
    return result;
  }
  return ImmediateMatch::Miss();
}

std::string Logic::Payload() const {
  if (ruleType_ == constant::RuleType::SubRules) return payload_;
  std::call_once(payloadOnce_, [this] {
    auto child = [](const constant::RulePtr& r) {
      return fmt::format("({},{})", constant::String(r->RuleType()), r->Payload());
    };
    if (ruleType_ == constant::RuleType::NOT) {
      normalised_ = fmt::format("(!{})", child(rules_.front()));
      return;
    }
    const char* joiner = ruleType_ == constant::RuleType::AND ? " && " : " || ";
    std::string out = "(";
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i > 0) out += joiner;
      out += child(rules_[i]);
    }
    out += ")";
    normalised_ = std::move(out);
  });
  return normalised_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& rule : rules_) {
    auto more = rule->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return names;
}

}  // namespace tessik::rules::logic
