#include "shell/formatting.h"

#include <fmt/format.h>

#include <QDateTime>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tessik::app::shell {

TrafficShow formatTraffic(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double d = bytes;
  int i = 0;
  while (d >= 1024 && i < 4) {
    d /= 1024;
    ++i;
  }
  // One decimal, a tie going up, decided on the double's exact decimal expansion (52
  // fractional bits at most, so 60 digits hold it whole).
  const std::string exact = fmt::format("{:.60f}", d);
  const auto dot = exact.find('.');
  const std::int64_t whole = std::stoll(exact.substr(0, dot));
  const int first = exact[dot + 1] - '0';
  const bool up = exact[dot + 2] >= '5';
  const std::int64_t tenths = whole * 10 + first + (up ? 1 : 0);
  std::string text = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  TrafficShow show;
  show.value = text;
  show.unit = kUnits[i];
  return show;
}

std::string formatDuration(std::int64_t milliseconds) {
  const double s = static_cast<double>(milliseconds) / 1000.0;
  const auto hours = static_cast<std::int64_t>(std::floor(s / 3600));
  if (hours > 99) return "99:59:59";
  const auto minutes = static_cast<std::int64_t>(std::floor(std::fmod(s / 60, 60)));
  const auto seconds = static_cast<std::int64_t>(std::floor(std::fmod(s, 60)));
  auto two = [](std::int64_t v) {
    const std::string t = "0" + std::to_string(v);
    return t.substr(t.size() - 2);
  };
  return two(hours) + ":" + two(minutes) + ":" + two(seconds);
}

std::optional<SubscriptionUsage> subscriptionUsage(const SubscriptionInfo& info,
                                                   std::int64_t nowEpochSeconds) {
  if (info.upload == 0 && info.download == 0 && info.total == 0 && info.expire == 0) {
    return std::nullopt;
  }
  // Summed as reals: two counters near the 64-bit limit must not wrap, and a server's negative
  // figure is no traffic.
  const auto bytes = [](double v) { return std::max(v, 0.0); };
  SubscriptionUsage usage;
  usage.used = formatTraffic(bytes(static_cast<double>(info.upload)) +
                             bytes(static_cast<double>(info.download)));
  if (info.total > 0) usage.total = formatTraffic(static_cast<double>(info.total));
  if (info.expire > 0) {
    usage.expiryDate = QDateTime::fromSecsSinceEpoch(info.expire)
                           .toString(QStringLiteral("yyyy-MM-dd"))
                           .toStdString();
    usage.expired = info.expire < nowEpochSeconds;
  }
  return usage;
}

bool isPrivateIpv4(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 4) return false;
  int v[2];
  for (int i = 0; i < 2; ++i) {
    const auto p = pieces[static_cast<std::size_t>(i)];
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    if (ec != std::errc() || end != p.data() + p.size() || p.empty()) return false;
  }
  return v[0] == 10 || v[0] == 127 || (v[0] == 172 && v[1] >= 16 && v[1] <= 31) ||
         (v[0] == 192 && v[1] == 168);
}

Argb mixTowards(const Argb& base, const Argb& target, double weight) {
  auto mix = [weight](double from, double to) {
    return std::clamp(from * (1 - weight) + to * weight, 0.0, 1.0);
  };
  return {mix(base.a, target.a), mix(base.r, target.r), mix(base.g, target.g),
          mix(base.b, target.b)};
}

}  // namespace tessik::app::shell
