#include "common/httpclient/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <optional>

namespace tessik::httpclient {

namespace urls = boost::urls;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes that may stand in a path, query or fragment as they are (RFC 3986 pchar, '/', '?'
// and '%' escapes). Everything else is escaped the way browsers do before sending.
bool AllowedAfterAuthority(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '#':
    case '%':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

// Where the path begins: after "scheme://authority" when there is one.
size_t PathStart(std::string_view text) {
  size_t colon = text.find(':');
  size_t slash = text.find_first_of("/?#");
  size_t rest = 0;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    rest = colon + 1;
  }
  if (text.substr(rest).starts_with("//")) {
    size_t end = text.find_first_of("/?#", rest + 2);
    return end == std::string_view::npos ? text.size() : end;
  }
  return rest;
}

std::string EscapeLoose(std::string_view text) {
  size_t start = PathStart(text);
  std::string out(text.substr(0, start));
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool inFragment = false;
  for (size_t i = start; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A second '#' or a '[' ']' past the authority would not parse; they are data there.
    bool structural = c == '#' ? !inFragment : (c != '[' && c != ']');
    if (c == '#') inFragment = true;
    if (AllowedAfterAuthority(c) && structural) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The text with a password in its user information replaced, for error messages.
std::string RedactText(std::string_view text) {
  size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  size_t start = scheme + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

Url FromView(const urls::url_view& u) {
  Url out;
  if (u.has_scheme()) out.Scheme = Lower(u.scheme());
  if (u.has_userinfo()) {
    UserInfo user;
    user.Username = u.user();
    user.PasswordSet = u.has_password();
    if (user.PasswordSet) user.Password = u.password();
    out.User = std::move(user);
  }
  if (u.has_authority()) {
    if (u.host_type() == urls::host_type::ipv6 || u.host_type() == urls::host_type::ipvfuture) {
      out.Host = '[';
      out.Host += u.host_address();
      out.Host += ']';
    } else {
      out.Host = u.host_address();
    }
    if (u.has_port()) {
      out.Host += ':';
      out.Host += u.port();
    }
  }
  out.EncodedPath = u.encoded_path();
  if (u.has_query()) {
    out.RawQuery = u.encoded_query();
    out.ForceQuery = out.RawQuery.empty();
  }
  if (u.has_fragment()) out.EncodedFragment = u.encoded_fragment();
  return out;
}

// RFC 3986 scheme: a letter, then letters, digits, '+', '-' and '.'.
bool IsScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The port text of "scheme://authority..." (after the host, without the ':'), when there is one.
std::optional<std::string_view> AuthorityPort(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t start = scheme + 3;
  std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (const size_t close = authority.rfind(']'); close != std::string_view::npos) {
    authority.remove_prefix(close + 1);
  }
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return authority.substr(colon + 1);
}

Result<Url> ParseInto(std::string_view original) {
  // The URL grammar reads "host:dot" as a host with an empty port and leaves the rest over;
  // a port must be digits.
  if (auto port = AuthorityPort(original);
      port &&
      !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(
        Errorf("parse \"{}\": invalid port \":{}\" after host", RedactText(original), *port));
  }
  std::string escaped = EscapeLoose(original);
  // The URL grammar asserts on a scheme followed by nothing but "?" or "#" ("http:?"): the mark
  // is read apart, as the empty query (or fragment) it stands for.
  char bareMark = 0;
  if (escaped.size() >= 3 && (escaped.back() == '?' || escaped.back() == '#') &&
      escaped[escaped.size() - 2] == ':' &&
      IsScheme(std::string_view(escaped).substr(0, escaped.size() - 2))) {
    bareMark = escaped.back();
    escaped.pop_back();
  }
  auto parsed = urls::parse_uri_reference(escaped);
  if (!parsed) {
    return Fail(Errorf("parse \"{}\": {}", RedactText(original), parsed.error().message()));
  }
  if (parsed->has_authority() && parsed->has_port() && !parsed->port().empty() &&
      parsed->port_number() == 0 && parsed->port() != "0") {
    return Fail(Errorf("parse \"{}\": invalid port \":{}\" after host", RedactText(original),
                       std::string(parsed->port())));
  }
  Url out = FromView(*parsed);
  if (bareMark == '?') out.ForceQuery = true;
  return out;
}

std::string UserInfoText(const UserInfo& user) {
  urls::url scratch("http://h");
  scratch.set_user(user.Username);
  if (user.PasswordSet) scratch.set_password(user.Password);
  return std::string(scratch.encoded_userinfo());
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view host = Host;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return Lower(host.substr(1, end == std::string_view::npos ? host.size() - 1 : end - 1));
  }
  size_t colon = host.rfind(':');
  return Lower(colon == std::string_view::npos ? host : host.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view host = Host;
  size_t start = host.starts_with('[') ? host.find(']') : 0;
  if (start == std::string_view::npos) return {};
  size_t colon = host.find(':', start);
  if (colon == std::string_view::npos) return {};
  return std::string(host.substr(colon + 1));
}

std::string Url::RequestURI() const {
  std::string out = EncodedPath.empty() ? "/" : EncodedPath;
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

namespace {

std::string Print(const Url& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) {
    out += u.Scheme;
    out += ':';
  }
  if (!u.Host.empty() || u.User || !u.Scheme.empty()) {
    out += "//";
    if (u.User) {
      UserInfo user = *u.User;
      if (redact && user.PasswordSet) user.Password = "xxxxx";
      out += UserInfoText(user);
      out += '@';
    }
    out += u.Host;
  }
  if (!u.EncodedPath.empty() && !u.EncodedPath.starts_with('/') && !u.Host.empty()) out += '/';
  out += u.EncodedPath;
  if (u.ForceQuery || !u.RawQuery.empty()) {
    out += '?';
    out += u.RawQuery;
  }
  if (!u.EncodedFragment.empty()) {
    out += '#';
    out += u.EncodedFragment;
  }
  return out;
}

}  // namespace

std::string Url::String() const {
  return Print(*this, false);
}

std::string Url::Redacted() const {
  return Print(*this, true);
}

Result<Url> Url::ResolveReference(std::string_view ref) const {
  auto target = ParseInto(ref);
  if (!target) return target;
  std::string base = String();
  auto baseView = urls::parse_uri_reference(base);
  std::string refText = Print(*target, false);
  auto refView = urls::parse_uri_reference(refText);
  if (!baseView || !refView) return Fail(Errorf("parse \"{}\": invalid URL", RedactText(ref)));
  urls::url dest;
  auto resolved = urls::resolve(*baseView, *refView, dest);
  if (!resolved) {
    return Fail(Errorf("parse \"{}\": {}", RedactText(ref), resolved.error().message()));
  }
  return FromView(dest);
}

Result<Url> ParseUrl(std::string_view text) {
  return ParseInto(text);
}

}  // namespace tessik::httpclient
