#include "common/httpclient/header.h"

namespace tessik::httpclient {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

Header::Table::const_iterator Header::Find(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it != fields_.end()) return it;
  return fields_.find(std::string(name));
}

void Header::Add(std::string_view name, std::string value) {
  auto it = Find(name);
  if (it == fields_.end()) {
    fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
    return;
  }
  fields_[it->first].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto it = Find(name);
  auto& values = fields_[it == fields_.end() ? CanonicalHeaderKey(name) : it->first];
  values.clear();
  values.push_back(std::move(value));
}

void Header::SetRaw(std::string name, std::string value) {
  Del(name);
  fields_[std::move(name)] = {std::move(value)};
}

std::string Header::Get(std::string_view name) const {
  auto it = Find(name);
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}
const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = Find(name);
  return it == fields_.end() ? NoValues() : it->second;
}
bool Header::Has(std::string_view name) const {
  return Find(name) != fields_.end();
}
void Header::Del(std::string_view name) {
  auto it = Find(name);
  if (it != fields_.end()) fields_.erase(it);
}

}  // namespace tessik::httpclient
