#include "rules/logic/logic.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace tessik::rules::logic {

namespace {

constexpr uint32_t kNoPair = std::numeric_limits<uint32_t>::max();

// One pair of parentheses, linked to the pairs directly inside it in text order. Index 0 is
// the whole text.
struct ParenPair {
  size_t start = 0;  // the "("
  size_t end = 0;    // its ")"
  uint32_t firstChild = kNoPair;
  uint32_t lastChild = kNoPair;
  uint32_t next = kNoPair;
};

// Pairs every parenthesis of the text in one pass, with a stack of its own: a payload nested
// thousands of levels deep costs memory in proportion to its length, never call stack.
Result<std::vector<ParenPair>> PairParentheses(std::string_view text) {
  std::vector<ParenPair> spans(1);
  spans[0].end = text.size();
  std::vector<uint32_t> open{0};
  // "(" and ")" never occur inside a multi-byte UTF-8 sequence, so a byte walk finds the same
  // offsets as a walk by characters.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      if (spans.size() >= kNoPair) return Fail("payload format error");
      const auto index = static_cast<uint32_t>(spans.size());
      ParenPair& parent = spans[open.back()];
      if (parent.lastChild == kNoPair) {
        parent.firstChild = index;
      } else {
        spans[parent.lastChild].next = index;
      }
      parent.lastChild = index;
      spans.push_back(ParenPair{.start = i});
      open.push_back(index);
    } else if (text[i] == ')') {
      if (open.size() == 1) return Fail("missing '('");
      spans[open.back()].end = i;
      open.pop_back();
    }
  }
  if (open.size() != 1) return Fail("format error is missing )");
  return spans;
}

std::string_view StripBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The payload as the rule-line cut leaves a nested payload: blanks beside every comma dropped.
// Done once for the whole text, every nested payload is then a plain part of it.
std::string CommaTrimmed(std::string_view payload, bool wrap) {
  std::string out;
  out.reserve(payload.size() + 2);
  if (wrap) out += '(';
  for (bool first = true;; first = false) {
    const size_t comma = payload.find(',');
    if (!first) out += ',';
    out += StripBlanks(payload.substr(0, comma));
    if (comma == std::string_view::npos) break;
    payload.remove_prefix(comma + 1);
  }
  if (wrap) out += ')';
  return out;
}

std::optional<constant::RuleType> LogicKindOf(std::string_view type) {
  if (type == "AND") return constant::RuleType::AND;
  if (type == "OR") return constant::RuleType::OR;
  if (type == "NOT") return constant::RuleType::NOT;
  return std::nullopt;
}

}  // namespace

Error NestedTooDeeply() {
  return Errorf("rule nested too deeply (more than {} levels)", kMaxRuleNesting);
}

struct Logic::Parse {
  std::string_view text;
  const std::vector<ParenPair>& spans;
  const common::ParseRuleFunc& parseRule;

  // The pairs directly inside the payload text[from, to) that `container` holds: its own
  // children, or, where one pair encloses the whole payload, that pair's children.
  uint32_t FirstMember(uint32_t container, size_t from, size_t to) const {
    const uint32_t first = spans[container].firstChild;
    if (first != kNoPair && spans[first].start == from && spans[first].end + 1 == to) {
      return spans[first].firstChild;
    }
    return first;
  }

  Status Members(Logic& logic, uint32_t container, size_t from, size_t to, int depth) const {
    for (uint32_t member = FirstMember(container, from, to); member != kNoPair;
         member = spans[member].next) {
      const ParenPair& span = spans[member];
      const std::string_view inner = text.substr(span.start + 1, span.end - span.start - 1);
      const size_t comma = inner.find(',');
      std::string type(StripBlanks(inner.substr(0, comma)));
      for (char& c : type) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      }
      if (type.empty()) return Fail(Errorf("[{}] format is error", inner));
      if (type == "MATCH" || type == "SUB-RULE") {
        return Fail(Errorf("unsupported rule type [{}] on logic rule", type));
      }
      const auto kind = LogicKindOf(type);
      if (!kind) {
        const common::RulePayload child = common::ParseRulePayload(inner, false);
        auto rule = parseRule(child.type, child.payload, "", child.params, nullptr);
        if (!rule) return Fail(rule.error());
        logic.rules_.push_back(std::move(*rule));
        continue;
      }
      const std::string_view payload = comma == std::string_view::npos
                                           ? std::string_view()
                                           : StripBlanks(inner.substr(comma + 1));
      if (payload.empty()) return Fail(Errorf("missing subsequent parameters: {}", type));
      if (depth >= kMaxRuleNesting) return Fail(NestedTooDeeply());
      auto child = std::make_shared<Logic>(std::string(), std::string(), *kind);
      if (auto st = Nested(*child, member, payload, depth + 1); !st) return st;
      logic.rules_.push_back(std::move(child));
    }
    return {};
  }

  // A logic rule's payload, a part of `text` inside the pair `container`.
  Status Nested(Logic& logic, uint32_t container, std::string_view payload, int depth) const {
    if (payload.empty() || payload.front() != '(' || payload.back() != ')') {
      return Fail("payload format error");
    }
    const auto from = static_cast<size_t>(payload.data() - text.data());
    if (auto st = Members(logic, container, from, from + payload.size(), depth); !st) return st;
    if (logic.ruleType_ == constant::RuleType::NOT && logic.rules_.size() != 1) {
      return Fail("not rule must contain one rule");
    }
    return {};
  }
};

Result<std::shared_ptr<Logic>> NewLogic(std::string_view payload, std::string_view adapter,
                                        constant::RuleType ruleType,
                                        const common::SubRulesPtr& subRules,
                                        const common::ParseRuleFunc& parseRule) {
  const bool subRule = ruleType == constant::RuleType::SubRules;
  const std::string text = CommaTrimmed(payload, subRule);
  if (text.empty() || text.front() != '(' || text.back() != ')') {
    return Fail("payload format error");
  }
  auto spans = PairParentheses(text);
  if (!spans) return Fail(spans.error());
  auto logic =
      std::make_shared<Logic>(subRule ? std::string(payload) : std::string(), std::string(adapter),
                              ruleType, std::weak_ptr<common::SubRules>(subRules));
  const Logic::Parse parse{text, *spans, parseRule};
  if (auto st = parse.Nested(*logic, 0, text, 1); !st) return Fail(st.error());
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
    // A SUB-RULE's own match already walked the list it names and returns that list's
    // verdict: walking it again would double the work at every level of a chain.
    constant::RuleMatch result = co_await rule->Match(metadata, helper);
    if (!result.matched) continue;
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
    // As in MatchSubRules: a SUB-RULE's own answer is its list's.
    const ImmediateMatch result = rule->TryMatch(metadata, helper);
    if (result.Waits()) return result;
    if (!result.Matched()) continue;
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
