#include "common/convert/link_url.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/utils/hex.h"

namespace tessik::convert {

namespace {

enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `c` must be percent-escaped in the part of a URL that `mode` names (RFC 3986).
bool ShouldEscape(char c, Mode mode) {
  constexpr std::string_view kUnreserved = "-_.~";
  constexpr std::string_view kReserved = "$&+,/:;=?@";
  constexpr std::string_view kHostDelimiters = "!$&'()*+,;=:[]<>\"";
  if (IsAlnum(c) || kUnreserved.contains(c)) return false;
  if (mode == Mode::kHost && kHostDelimiters.contains(c)) return false;
  if (kReserved.contains(c)) {
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      case Mode::kHost:
        return true;
    }
  }
  return !(mode == Mode::kFragment && std::string_view("!()*").contains(c));
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || utils::HexDigitValue(s[i + 1]) < 0 ||
          utils::HexDigitValue(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      // In a host only an escaped "%" (an IPv6 zone) or a byte above 0x7F may be escaped.
      if (mode == Mode::kHost && utils::HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(utils::HexDigitValue(s[i + 1]) << 4 | utils::HexDigitValue(s[i + 2]));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
        return Fail(Errorf("invalid character \"{}\" in host name", std::string_view(&s[i], 1)));
      }
      out += c;
    }
    ++i;
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += c;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return IsAlnum(c) || kAllowed.contains(c); });
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port \"{}\" after host", colonPort));
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port \"{}\" after host", colonPort));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, LinkURL& url) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Error::New("net/url: invalid userinfo"));
  url.hasUser = true;
  const size_t colon = userinfo.find(':');
  auto username = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!username) return Fail(username.error());
  url.username = std::move(*username);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return Fail(password.error());
    url.password = std::move(*password);
    url.hasPassword = true;
  }
  return {};
}

// The scheme before the first ":", when the text begins with one.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

}  // namespace

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : entries_) {
    if (k == key) values.push_back(v);
  }
  return values;
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [key](const auto& entry) { return entry.first == key; });
}

void QueryValues::Remove(std::string_view key) {
  std::erase_if(entries_, [key](const auto& entry) { return entry.first == key; });
}

std::string QueryValues::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& entry : entries_) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* entry : sorted) {
    if (!out.empty()) out += '&';
    out += Escape(entry->first, Mode::kQueryComponent);
    out += '=';
    out += Escape(entry->second, Mode::kQueryComponent);
  }
  return out;
}

QueryValues ParseQuery(std::string_view rawQuery, bool* clean) {
  QueryValues values;
  if (clean != nullptr) *clean = true;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.contains(';')) {
      if (clean != nullptr) *clean = false;
      continue;
    }
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    auto key = Unescape(pair.substr(0, equals), Mode::kQueryComponent);
    auto value =
        Unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                 Mode::kQueryComponent);
    if (!key || !value) {
      if (clean != nullptr) *clean = false;
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

std::string LinkURL::Hostname() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string LinkURL::Port() const {
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    return host.substr(colon + 1);
  }
  return {};
}

std::string LinkURL::UserText() const {
  if (!hasUser) return {};
  std::string out = Escape(username, Mode::kUserPassword);
  if (hasPassword) {
    out += ':';
    out += Escape(password, Mode::kUserPassword);
  }
  return out;
}

std::string LinkURL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += UserText();
        out += '@';
      }
      out += Escape(host, Mode::kHost);
    }
    const std::string escapedPath = Escape(path, Mode::kPath);
    if (!escapedPath.empty() && escapedPath[0] != '/' && !host.empty()) out += '/';
    out += escapedPath;
  }
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, Mode::kFragment);
  }
  return out;
}

Result<LinkURL> ParseLinkURL(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return Fail(Error::New("net/url: invalid control character in URL"));
  }
  LinkURL url;
  const size_t hash = raw.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : raw.substr(hash + 1);
  raw = raw.substr(0, hash);

  auto split = SplitScheme(raw);
  if (!split) return Fail(split.error());
  auto [scheme, rest] = *split;
  url.scheme = std::string(scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      rest = {};
    } else if (rest.substr(0, rest.find('/')).contains(':')) {
      return Fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }
  if (url.opaque.empty() && rest.starts_with("//") &&
      (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    Status st = ParseAuthority(authority, url);
    if (!st) return Fail(st.error());
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);

  if (!fragment.empty()) {
    auto decoded = Unescape(fragment, Mode::kFragment);
    if (!decoded) return Fail(decoded.error());
    url.fragment = std::move(*decoded);
  }
  return url;
}

Result<std::string> UnescapeUserInfo(std::string_view text) {
  return Unescape(text, Mode::kUserPassword);
}

}  // namespace tessik::convert
