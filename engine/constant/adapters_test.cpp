#include "constant/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "constant/listener.h"
#include "constant/rule.h"

namespace tessik::constant {
namespace {

net::IpAddr IP(std::string_view text) {
  return net::IpAddr::Parse(text).value_or(net::IpAddr());
}

class FakePacket : public UDPPacket {
 public:
  FakePacket(net::Addr from, std::vector<uint8_t> data, int* drops)
      : from_(std::move(from)), data_(std::move(data)), drops_(drops) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {
    data_.clear();
    ++*drops_;
  }
  net::Addr LocalAddr() const override { return from_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    lastReplyFrom = from.String();
    co_return payload.size();
  }
  std::string lastReplyFrom;

 private:
  net::Addr from_;
  std::vector<uint8_t> data_;
  int* drops_;
};

class FakeAdapter : public ProxyAdapter {
 public:
  FakeAdapter(std::string name, std::string provider)
      : name_(std::move(name)), provider_(std::move(provider)) {}
  std::string Addr() const override { return "server.test:443"; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<Conn>>> DialContext(context::ContextPtr, MetadataPtr) override {
    co_return Fail("not dialable");
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<PacketConn>>> ListenPacketContext(context::ContextPtr,
                                                                MetadataPtr) override {
    co_return Fail("not dialable");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info;
    info.ProviderName = provider_;
    return info;
  }
  bool SupportUDP() const override { return false; }
  AdapterType Type() const override { return AdapterType::Direct; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
  std::string provider_;
};

// An address rule that needs the destination address and asks for it only then.
class FakeIpRule : public Rule {
 public:
  std::string Adapter() const override { return "Proxy"; }
  Task<RuleMatch> Match(Metadata& metadata, RuleMatchHelper& helper) override {
    if (!metadata.DstIP.IsValid()) co_await helper.ResolveIP();
    co_return RuleMatch{metadata.DstIP == IP("192.0.2.1"), Adapter()};
  }
  std::string Payload() const override { return "192.0.2.1/32"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return RuleType::IPCIDR; }
};

TEST(ConstantPacketAdapter, KeyIsTheClientAddressAndCallsAreForwarded) {
  int drops = 0;
  auto meta = std::make_shared<Metadata>();
  auto client = net::Addr::Udp(IP("192.0.2.10"), 5353);
  auto first = NewPacketAdapter(
      std::make_unique<FakePacket>(client, std::vector<uint8_t>{1, 2}, &drops), meta);
  auto second =
      NewPacketAdapter(std::make_unique<FakePacket>(client, std::vector<uint8_t>{3}, &drops), meta);
  EXPECT_EQ(first->Key(), "192.0.2.10:5353");
  EXPECT_EQ(first->Key(), second->Key());
  EXPECT_EQ(first->Metadata(), meta);
  EXPECT_EQ(first->Data().size(), 2u);
  EXPECT_EQ(first->LocalAddr(), client);

  auto v6 = NewPacketAdapter(std::make_unique<FakePacket>(net::Addr::Udp(IP("2001:db8::1"), 53),
                                                          std::vector<uint8_t>{}, &drops),
                             meta);
  EXPECT_EQ(v6->Key(), "[2001:db8::1]:53");

  Workers workers(1);
  uint8_t reply[3] = {7, 8, 9};
  auto written =
      BlockOn(workers.Next(), first->WriteBack(reply, net::Addr::Udp(IP("198.51.100.1"), 443)));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(static_cast<FakePacket&>(first->Packet()).lastReplyFrom, "198.51.100.1:443");

  first->Drop();
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(first->Data().empty());
}

// Packets of one client sharing a key and a metadata: each keeps the key it was given, and a
// packet about to be changed (a flow's first, by a sniffer) gets a metadata of its own while
// the others keep theirs unchanged; a metadata no other packet holds is kept as it is.
TEST(ConstantPacketAdapter, SharedKeyAndMetadataStayTheirsWhenOneIsChanged) {
  class KeyedPacket final : public FakePacket {
   public:
    using FakePacket::FakePacket;
    std::shared_ptr<const std::string> SharedKey() const override { return key; }
    std::shared_ptr<const std::string> key;
  };
  int drops = 0;
  auto meta = std::make_shared<Metadata>();
  meta->DstIP = IP("192.0.2.1");
  auto key = std::make_shared<const std::string>("flow-7");
  std::vector<PacketAdapterPtr> packets;
  for (int i = 0; i < 3; ++i) {
    auto packet = std::make_unique<KeyedPacket>(net::Addr::Udp(IP("192.0.2.10"), 5353),
                                                std::vector<uint8_t>{1}, &drops);
    packet->key = key;
    packets.push_back(NewPacketAdapter(std::move(packet), meta));
  }
  for (const auto& p : packets) EXPECT_EQ(&p->Key(), key.get());
  packets[0]->OwnMetadata();
  packets[0]->Metadata()->Host = "sniffed.example";
  EXPECT_NE(packets[0]->Metadata(), meta);
  EXPECT_EQ(packets[0]->Metadata()->DstIP, IP("192.0.2.1"));
  EXPECT_EQ(packets[1]->Metadata(), meta);
  EXPECT_EQ(meta->Host, "");

  auto alone = NewPacketAdapter(std::make_unique<FakePacket>(net::Addr::Udp(IP("192.0.2.11"), 1),
                                                             std::vector<uint8_t>{}, &drops),
                                std::make_shared<Metadata>());
  const Metadata* before = alone->Metadata().get();
  alone->OwnMetadata();
  EXPECT_EQ(alone->Metadata().get(), before);
  EXPECT_EQ(alone->Key(), "192.0.2.11:1");
}

TEST(ConstantChains, GroupAppendsAfterTheAdapterThatDialled) {
  FakeAdapter node("node-1", "sub");
  FakeAdapter group("Proxy", "");
  ChainState state;
  state.Append(node);
  state.Append(group);
  EXPECT_EQ(state.chains.String(), "Proxy[node-1]");
  EXPECT_EQ(state.chains.Last(), "node-1");
  ASSERT_EQ(state.providerChains.size(), state.chains.size());
  EXPECT_EQ(state.providerChains[0], "sub");
  EXPECT_EQ(state.providerChains[1], "");
  EXPECT_FALSE(group.SupportUOT());
}

TEST(ConstantRecords, HealthJsonAndProxyInfoEquality) {
  using namespace std::chrono;
  DelayHistory h{system_clock::time_point(seconds(1704164645) + nanoseconds(120000000)), 87};
  ProxyState state{true, {h, DelayHistory{system_clock::time_point(seconds(1704164646)), 0}}};
  nlohmann::ordered_json j = state;
  EXPECT_EQ(j.begin().key(), "alive");
  EXPECT_EQ(j["alive"], true);
  ASSERT_EQ(j["history"].size(), 2u);
  EXPECT_EQ(j["history"][0].begin().key(), "time");
  EXPECT_EQ(j["history"][0]["delay"], 87);
  EXPECT_EQ(j["history"][1]["delay"], 0);
  std::string time = j["history"][0]["time"];
  EXPECT_THAT(time, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                            "\\.12(Z|[+-][0-9]{2}:[0-9]{2})"));
  std::string whole = j["history"][1]["time"];
  EXPECT_EQ(whole.find('.'), std::string::npos) << whole;

  ProxyInfo a;
  a.Interface = "eth0";
  ProxyInfo b = a;
  EXPECT_EQ(a, b);
  b.RoutingMark = 1;
  EXPECT_NE(a, b);
}

TEST(ConstantRule, MatchCompletesMetadataOnlyWhenNeeded) {
  Workers workers(1);
  int resolves = 0;
  RuleMatchHelper helper{[&]() -> Task<void> {
                           ++resolves;
                           co_return;
                         },
                         []() -> Task<void> { co_return; }};
  FakeIpRule rule;
  Metadata known;
  known.DstIP = IP("192.0.2.1");
  auto hit = BlockOn(workers.Next(), rule.Match(known, helper));
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.adapter, "Proxy");
  EXPECT_EQ(resolves, 0);

  Metadata named;
  named.Host = "example.test";
  auto miss = BlockOn(workers.Next(), rule.Match(named, helper));
  EXPECT_FALSE(miss.matched);
  EXPECT_EQ(resolves, 1);
}

}  // namespace
}  // namespace tessik::constant
