#include "transport/hysteria/utils/utils.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/net/host_port.h"

namespace tessik::transport::hysteria::utils {
namespace {

std::optional<uint16_t> DecimalPort(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto split = net::SplitHostPort(hostport);
  if (!split) return Fail(split.error());
  auto port = DecimalPort(split->port);
  if (!port) return Fail(Errorf("invalid port: {}", split->port));
  return HostPort{std::move(split->host), *port};
}

Result<std::vector<uint16_t>> parsePorts(std::string_view list) {
  std::vector<uint16_t> ports;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t comma = std::min(list.find(',', begin), list.size());
    std::string_view item = list.substr(begin, comma - begin);
    begin = comma + 1;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto port = DecimalPort(item);
      if (!port) return Fail("invalid port");
      ports.push_back(*port);
      continue;
    }
    // Exactly two numbers: a second dash lands in the upper bound and fails it.
    auto a = DecimalPort(item.substr(0, dash));
    auto b = DecimalPort(item.substr(dash + 1));
    if (!a || !b) return Fail("invalid port range");
    for (uint32_t p = std::min(*a, *b); p <= std::max(*a, *b); ++p) {
      ports.push_back(static_cast<uint16_t>(p));
    }
  }
  if (ports.empty()) return Fail("invalid port");
  return ports;
}

}  // namespace tessik::transport::hysteria::utils
