#include "adapter/outbound/anytls.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "transport/anytls/client.h"

namespace tessik::outbound::anytls_adapter_test {
namespace {

Result<std::shared_ptr<AnyTLS>> Make(const std::string& json) {
  AnyTLSOption option;
  if (auto st = adapter::ProxyDecoder().Decode(utils::Value::parse(json), &option); !st) {
    return Fail(st.error());
  }
  return NewAnyTLS(option);
}

TEST(AnyTLSAdapter, OptionsAndDefaults) {
  auto a = Make(R"({"name":"a","server":"example.test","port":443,"password":"p",
                   "idle-session-check-interval":5,"idle-session-timeout":6})");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
  EXPECT_EQ((*a)->Addr(), "example.test:443");
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_EQ((*a)->Client().Pool().CheckInterval(), std::chrono::seconds(30));
  EXPECT_EQ((*a)->Client().Pool().IdleTimeout(), std::chrono::seconds(6));
  EXPECT_EQ((*a)->Option().MinIdleSession, 0);

  auto v6 = Make(R"({"name":"b","server":"::1","port":8443,"password":"p","udp":true})");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:8443");
  EXPECT_TRUE((*v6)->SupportUDP());

  auto ech = Make(
      R"({"name":"c","server":"s","port":1,"password":"p","ech-opts":{"enable":true,"config":"!!"}})");
  ASSERT_FALSE(ech);
  EXPECT_TRUE(ech.error().Text().starts_with("base64 decode ech config string failed: "))
      << ech.error().Text();
}

TEST(AnyTLSAdapter, ParsedFromAProxyMap) {
  auto proxy = adapter::ParseProxy(
      utils::Value::parse(R"({"type":"anytls","name":"n","server":"s","port":1,"password":"p"})"));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::AnyTLS);
  // A closed adapter refuses dials at once, without dialing.
  (void)(*proxy)->Adapter()->Close();
}

}  // namespace
}  // namespace tessik::outbound::anytls_adapter_test
