#include "constant/adapters.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace tessik::constant {

namespace {

// RFC 3339 with the fraction's trailing zeros dropped and the local zone's offset ("Z" for
// UTC), the form JSON consumers of these records read.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = nanos / 1000000000;
  int64_t fraction = nanos % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &whole);
  long offset = static_cast<long>(_mkgmtime(&local) - whole);
#else
  localtime_r(&whole, &local);
  long offset = local.tm_gmtoff;
#endif
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    long off = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', off / 3600,
                   off / 60 % 60);
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DelayHistory& h) {
  j = nlohmann::ordered_json::object();
  j["time"] = FormatTime(h.Time);
  j["delay"] = h.Delay;
}

void to_json(nlohmann::ordered_json& j, const ProxyState& s) {
  j = nlohmann::ordered_json::object();
  j["alive"] = s.Alive;
  auto& history = j["history"] = nlohmann::ordered_json::array();
  for (const auto& h : s.History) history.push_back(h);
}

void ChainState::Append(const ProxyAdapter& adapter) {
  chains.push_back(adapter.Name());
  providerChains.push_back(adapter.ProxyInfo().ProviderName);
}

PacketAdapter::PacketAdapter(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata)
    : packet_(std::move(packet)), metadata_(std::move(metadata)) {
  key_ = packet_->LocalAddr().String();
}

PacketAdapterPtr NewPacketAdapter(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace tessik::constant
