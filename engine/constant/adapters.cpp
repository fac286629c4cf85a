#include "constant/adapters.h"

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/utils/json.h"

namespace tessik::constant {

const Error& ErrNotSupport() {
  static const Error& e = *new Error(Error::Sentinel("no support"));
  return e;
}

Task<Result<std::unique_ptr<net::Conn>>> Tunnel::DialTCP(MetadataPtr metadata) {
  (void)metadata;
  co_return Fail(ErrNotSupport());
}

void to_json(nlohmann::ordered_json& j, const DelayHistory& h) {
  j = nlohmann::ordered_json::object();
  j["time"] = format::Rfc3339Nano(h.Time);
  j["delay"] = h.Delay;
}

void to_json(nlohmann::ordered_json& j, const ProxyState& s) {
  j = nlohmann::ordered_json::object();
  j["alive"] = s.Alive;
  auto& history = j["history"] = nlohmann::ordered_json::array();
  for (const auto& h : s.History) history.push_back(h);
}

Status Proxy::AppendJSON(std::string& out) const {
  auto text = MarshalJSON();
  if (!text) return Fail(text.error());
  utils::AppendHTMLSafeJSON(out, *text);
  return {};
}

void ChainState::Append(const ProxyAdapter& adapter) {
  chains.push_back(adapter.Name());
  providerChains.push_back(adapter.ProxyInfo().ProviderName);
}

PacketAdapter::PacketAdapter(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata)
    : packet_(std::move(packet)), metadata_(std::move(metadata)), sharedKey_(packet_->SharedKey()) {
  if (!sharedKey_) ownKey_ = packet_->LocalAddr().String();
  key_ = sharedKey_ ? sharedKey_.get() : &ownKey_;
}

PacketAdapterPtr NewPacketAdapter(std::unique_ptr<UDPPacket> packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace tessik::constant
