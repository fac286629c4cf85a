#include "common/net/host_port.h"
#include "common/text/unicode.h"
#include "component/sniffer/sniffer.h"

namespace tessik::sniffer {

namespace {

constexpr std::string_view kMethods[] = {"get",     "post",    "head",  "put",  "delete",
                                         "options", "connect", "patch", "trace"};

bool StartsWithFold(std::string_view data, std::string_view lowerPrefix) {
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = data[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

bool IsIPHost(std::string_view text) {
  return net::IpAddr::Parse(text).has_value();
}

SniffResult NoName(const Error& err) {
  return std::unexpected(SniffError{err});
}

}  // namespace

SniffResult SniffHTTP(std::span<const uint8_t> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool method = false;
  for (std::string_view m : kMethods) {
    if (data.size() >= m.size() && StartsWithFold(data, m)) {
      method = true;
      break;
    }
    if (data.size() < m.size()) return NoName(ErrNoClue());
  }
  if (!method) return NoName(ErrNotHTTPMethod());

  size_t lineStart = data.find('\n');
  while (lineStart != std::string_view::npos) {
    ++lineStart;
    const size_t lineEnd = data.find('\n', lineStart);
    const std::string_view line =
        data.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - lineStart);
    lineStart = lineEnd;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::AsciiToLower(line.substr(0, colon)) != "host") continue;
    const std::string value = text::ToLower(text::TrimSpace(line.substr(colon + 1)));
    auto split = net::SplitHostPort(value);
    if (split) {
      if (IsIPHost(split->host)) return NoName(ErrHostIsIP());
      return split->host;
    }
    if (split.error().Text().find("missing port in address") == std::string::npos) {
      return NoName(split.error());
    }
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']' &&
        IsIPHost(std::string_view(value).substr(1, value.size() - 2))) {
      return NoName(ErrHostIsIP());
    }
    if (IsIPHost(value)) return NoName(ErrHostIsIP());
    return value;
  }
  return NoName(ErrNoClue());
}

}  // namespace tessik::sniffer
