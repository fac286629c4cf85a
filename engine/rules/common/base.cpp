#include "rules/common/base.h"

namespace tessik::rules::common {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string_view>& pieces, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += pieces[i];
  }
  return out;
}

bool CommaPayloadKind(std::string_view type) {
  return type == "OR" || type == "AND" || type == "NOT" || type == "SUB-RULE" ||
         type == "DOMAIN-REGEX" || type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

}  // namespace

Task<constant::RuleMatch> SyncRule::Match(constant::Metadata& metadata,
                                          constant::RuleMatchHelper& /*helper*/) {
  if (!MatchMetadata(metadata)) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

const Error& ErrPayloadRule() {
  static const Error& err = *new Error(Error::New("payloadRule error"));
  return err;
}

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t comma = line.find(',');
    pieces.push_back(TrimBlanks(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  RulePayload out;
  out.type.reserve(pieces[0].size());
  for (char c : pieces[0]) {
    out.type.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c);
  }
  if (pieces.size() < 2) return out;
  if (CommaPayloadKind(out.type)) {
    const size_t end = needTarget ? pieces.size() - 1 : pieces.size();
    out.payload = Join(pieces, 1, end);
    if (needTarget) out.target = std::string(pieces.back());
    return out;
  }
  if (out.type == "MATCH") {
    out.target = std::string(pieces[1]);
    return out;
  }
  out.payload = std::string(pieces[1]);
  if (pieces.size() == 2) return out;
  size_t paramsFrom = 2;
  if (needTarget) {
    out.target = std::string(pieces[2]);
    paramsFrom = 3;
  }
  for (size_t i = paramsFrom; i < pieces.size(); ++i) out.params.emplace_back(pieces[i]);
  return out;
}

}  // namespace tessik::rules::common
