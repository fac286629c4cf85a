#include "component/trie/domain.h"

#include "common/text/unicode.h"

namespace tessik::trie {

namespace {

bool ValidText(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') return false;
  if (text::IsSpace(text::DecodeRune(domain).value)) return false;
  if (text::IsSpace(text::DecodeLastRune(domain).value)) return false;
  return true;
}

}  // namespace

const Error& ErrInvalidDomain() {
  static const Error& err = *new Error(Error::New("invalid domain"));
  return err;
}

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  std::string lowered;
  detail::Labels labels;
  if (!detail::SplitForSearch(domain, lowered, labels)) return std::nullopt;
  return std::vector<std::string>(labels.begin(), labels.end());
}

namespace detail {

bool SplitForSearch(std::string_view domain, std::string& lowered, Labels& labels) {
  if (!ValidText(domain)) return false;
  std::string_view rest = domain;
  bool plain = true;
  for (char c : domain) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (!plain) {
    lowered = text::ToLower(domain);
    rest = lowered;
  }
  labels.clear();
  for (;;) {
    const size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() == 1) return !labels[0].empty();
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return false;
  }
  return true;
}

}  // namespace detail

}  // namespace tessik::trie
