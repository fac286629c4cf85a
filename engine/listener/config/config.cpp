#include "listener/config/config.h"

#include <nlohmann/json.hpp>

#include "common/net/host_port.h"

namespace tessik::listener::config {

namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Status CheckTunnel(const Tunnel& t) {
  for (const auto& network : t.Network) {
    if (network != "tcp" && network != "udp") {
      return Fail(Errorf("invalid tunnel network {}", network));
    }
  }
  for (const auto* part : {&t.Address, &t.Target}) {
    if (!net::SplitHostPort(*part))
      return Fail(Errorf("invalid tunnel target or address {}", *part));
  }
  return {};
}

Result<Tunnel> ParseTunnel(std::string_view text) {
  auto parts = Split(text, ',');
  if (parts.size() != 3 && parts.size() != 4) return Fail(Errorf("invalid tunnel config {}", text));
  Tunnel t;
  for (auto network : Split(Trim(parts[0]), '/')) t.Network.emplace_back(network);
  t.Address = std::string(Trim(parts[1]));
  t.Target = std::string(Trim(parts[2]));
  if (parts.size() == 4) t.Proxy = std::string(Trim(parts[3]));
  if (auto st = CheckTunnel(t); !st) return Fail(st.error());
  return t;
}

Result<Tunnel> UnmarshalYAML(const utils::Value& node) {
  if (node.is_string()) return ParseTunnel(node.get<std::string>());
  if (!node.is_object()) return Fail("invalid tunnel config: expected a text or a map");
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = node.find(key);
    if (it == node.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("invalid tunnel config: \"{}\" is not a text", key));
    out = it->get<std::string>();
    return {};
  };
  Tunnel t;
  if (auto it = node.find("network"); it != node.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("invalid tunnel config: \"network\" is not a list");
    for (const auto& element : *it) {
      if (!element.is_string()) return Fail("invalid tunnel config: \"network\" holds a non-text");
      t.Network.push_back(element.get<std::string>());
    }
  }
  for (auto [key, out] : {std::pair{"address", &t.Address}, std::pair{"target", &t.Target},
                          std::pair{"proxy", &t.Proxy}}) {
    if (auto st = text(key, *out); !st) return Fail(st.error());
  }
  if (auto st = CheckTunnel(t); !st) return Fail(st.error());
  return t;
}

std::string TuicServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Token.empty()) j["token"] = Token;
  if (!Users.empty()) j["users"] = Users;
  if (!Certificate.empty()) j["certificate"] = Certificate;
  if (!PrivateKey.empty()) j["private-key"] = PrivateKey;
  if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
  if (MaxIdleTime != 0) j["max-idle-time"] = MaxIdleTime;
  if (AuthenticationTimeout != 0) j["authentication-timeout"] = AuthenticationTimeout;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  if (MaxUdpRelayPacketSize != 0) j["max-udp-relay-packet-size"] = MaxUdpRelayPacketSize;
  if (CWND != 0) j["cwnd"] = CWND;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessik::listener::config
