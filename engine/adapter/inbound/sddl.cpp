#include "adapter/inbound/sddl.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tessik::inbound {

namespace {

constexpr std::array<std::string_view, 59> kSidAliases = {
    "AA", "AC", "AN", "AO", "AP", "AS", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN",
    "CO", "CY", "DA", "DC", "DD", "DG", "DU", "EA", "ED", "ER", "ES", "HA", "HI", "IS", "IU",
    "LA", "LG", "LS", "LU", "LW", "ME", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU",
    "RA", "RC", "RD", "RE", "RO", "RS", "RU", "SA", "SI", "SO", "SU", "SY", "WD", "WR"};

constexpr std::array<std::string_view, 13> kAceTypes = {"A",  "D",  "OA", "OD", "AU", "AL", "OU",
                                                        "OL", "ML", "XA", "XD", "ZA", "RA"};
constexpr std::array<std::string_view, 8> kAceFlags = {"CI", "OI", "NP", "IO",
                                                       "ID", "SA", "FA", "TP"};
constexpr std::array<std::string_view, 29> kRights = {
    "GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP", "WP", "CC", "DC", "LC", "SW", "LO",
    "DT", "CR", "FA", "FR", "FW", "FX", "KA", "KR", "KW", "KX", "NR", "NW", "NX", "AS"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view token) {
  return std::find(set.begin(), set.end(), token) != set.end();
}

// A run of two-letter tokens from `set` (possibly empty).
template <size_t N>
bool Tokens(std::string_view text, const std::array<std::string_view, N>& set) {
  while (!text.empty()) {
    if (text.size() < 2 || !In(set, text.substr(0, 2))) return false;
    text.remove_prefix(2);
  }
  return true;
}

bool IsHex(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
}

bool Sid(std::string_view text) {
  if (text.size() == 2 && In(kSidAliases, text)) return true;
  // S-1-<authority>-<sub>-<sub>...
  if (!text.starts_with("S-1-") || text.size() < 5) return false;
  text.remove_prefix(4);
  size_t parts = 0;
  while (!text.empty()) {
    size_t dash = text.find('-');
    std::string_view part = text.substr(0, dash);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(uint8_t(c)); })) {
      return false;
    }
    ++parts;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
    if (text.empty()) return false;
  }
  return parts >= 1;
}

bool Guid(std::string_view text) {
  if (text.empty()) return true;
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(uint8_t(text[i]))) return false;
  }
  return true;
}

// "(type;flags;rights;object;inherited object;account)", without the parentheses.
bool Ace(std::string_view ace) {
  std::array<std::string_view, 6> f;
  size_t n = 0;
  while (n < 6) {
    size_t semi = ace.find(';');
    f[n++] = ace.substr(0, semi);
    if (semi == std::string_view::npos) break;
    ace.remove_prefix(semi + 1);
  }
  if (n != 6) return false;
  if (!In(kAceTypes, f[0]) || !Tokens(f[1], kAceFlags)) return false;
  bool rights = Tokens(f[2], kRights) && !f[2].empty();
  if (f[2].starts_with("0x") || f[2].starts_with("0X")) rights = IsHex(f[2].substr(2));
  if (!rights) return false;
  return Guid(f[3]) && Guid(f[4]) && Sid(f[5]);
}

// "flags(ace)(ace)..." of a D: or S: part.
bool Acl(std::string_view text) {
  size_t open = text.find('(');
  std::string_view flags = text.substr(0, open);
  while (!flags.empty()) {
    if (flags.starts_with("NO_ACCESS_CONTROL")) {
      flags.remove_prefix(17);
    } else if (flags.starts_with("AI") || flags.starts_with("AR")) {
      flags.remove_prefix(2);
    } else if (flags.starts_with("P")) {
      flags.remove_prefix(1);
    } else {
      return false;
    }
  }
  if (open == std::string_view::npos) return true;
  text.remove_prefix(open);
  while (!text.empty()) {
    if (text.front() != '(') return false;
    size_t close = text.find(')');
    if (close == std::string_view::npos || !Ace(text.substr(1, close - 1))) return false;
    text.remove_prefix(close + 1);
  }
  return true;
}

}  // namespace

Status CheckSDDL(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid security descriptor: {}", text)); };
  constexpr std::string_view kOrder = "OGDS";  // parts come at most once, in this order
  std::string_view rest = text;
  if (rest.size() < 2 || rest[1] != ':') return bad();
  size_t lastAt = std::string_view::npos;
  while (!rest.empty()) {
    size_t at = kOrder.find(rest[0]);
    if (rest.size() < 2 || rest[1] != ':' || at == std::string_view::npos ||
        (lastAt != std::string_view::npos && at <= lastAt)) {
      return bad();
    }
    lastAt = at;
    char part = rest[0];
    rest.remove_prefix(2);
    // The part ends where the next "X:" starts, outside any parentheses.
    size_t end = rest.size();
    int depth = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '(') ++depth;
      if (rest[i] == ')') --depth;
      if (depth == 0 && rest[i] == ':' && i > 0) {
        end = i - 1;
        break;
      }
    }
    std::string_view body = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!((part == 'O' || part == 'G') ? Sid(body) : Acl(body))) return bad();
  }
  return {};
}

}  // namespace tessik::inbound
