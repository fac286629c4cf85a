#include "transport/vmess/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "component/ech/ech.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/hello.h"
#include "component/tls/engine/presets.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"

namespace tessik::vmess {
namespace {

using testing::FakeConn;

// A scripted connection whose writes also land in a record that outlives it.
class Recorder final : public FakeConn {
 public:
  explicit Recorder(std::shared_ptr<std::string> sink) : sink_(std::move(sink)) {}
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    sink_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return FakeConn::Write(bytes);
  }

 private:
  std::shared_ptr<std::string> sink_;
};

// Runs the TLS stream over a scripted connection that ends at once; gives the outcome and
// what was sent.
std::pair<Result<std::unique_ptr<net::Conn>>, std::string> Dial(const TLSConfig& config) {
  boost::asio::io_context io;
  auto sent = std::make_shared<std::string>();
  auto fake = std::make_unique<Recorder>(sent);
  fake->Push(ErrEOF());
  auto result = testing::RunTask(io, StreamTLSConn(context::Background(), std::move(fake), config));
  return {std::move(result), *sent};
}

// The engine-wide fingerprint for one test; the empty setting again afterwards.
class GlobalFingerprint {
 public:
  explicit GlobalFingerprint(std::string_view name) { tls::SetGlobalFingerprint(name); }
  ~GlobalFingerprint() { tls::SetGlobalFingerprint(""); }
};

// The hello in the first record that was sent.
tls::engine::ParsedClientHello SentHello(const std::string& sent) {
  if (sent.size() < 5 || sent[0] != 0x16) return {};
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()).subspan(5);
  auto parsed = tls::engine::ParseClientHello(bytes);
  return parsed ? *parsed : tls::engine::ParsedClientHello{};
}

std::vector<uint16_t> WithoutGrease(std::vector<uint16_t> values) {
  std::erase_if(values, tls::engine::IsGrease);
  return values;
}

// The cipher suites of the preset that `name` stands for, as it offers them to `host`.
std::vector<uint16_t> PresetSuites(const std::string& name, const std::string& host) {
  tls::TlsSettings settings;
  settings.ServerName = host;
  tls::engine::ClientHelloState hello;
  auto identity = tls::GetFingerprint(name).first;
  EXPECT_TRUE(tls::engine::BuildHello(settings, identity, tls::engine::HelloContextFor(settings),
                                      nullptr, hello));
  return WithoutGrease(hello.spec.cipherSuites);
}

TEST(TLSStream, TheFingerprintChoosesTheHello) {
  struct Case {
    std::string name;    // ClientFingerprint
    std::string global;  // the engine-wide setting
    std::string preset;  // the hello expected; empty: the standard client's
  };
  const Case cases[] = {
      {"chrome", "", "chrome"},
      {"firefox", "", "firefox"},
      {"safari", "chrome", "safari"},
      {"", "firefox", "firefox"},
      {"", "", ""},
      {"none", "chrome", ""},
      {"no-such-browser", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.global);
    GlobalFingerprint global(c.global);
    TLSConfig config;
    config.Host = "fp.test";
    config.ClientFingerprint = c.name;
    config.NextProtos = {"h2", "http/1.1"};
    auto [result, sent] = Dial(config);
    ASSERT_FALSE(result);
    auto hello = SentHello(sent);
    ASSERT_FALSE(hello.raw.empty());
    EXPECT_EQ(hello.serverName, "fp.test");
    EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    auto suites = WithoutGrease(hello.cipherSuites);
    if (!c.preset.empty()) {
      EXPECT_EQ(suites, PresetSuites(c.preset, "fp.test"));
    } else {
      EXPECT_EQ(suites.size(), hello.cipherSuites.size()) << "the standard client sends no GREASE";
      EXPECT_NE(suites, PresetSuites("chrome", "fp.test"));
      EXPECT_NE(suites, PresetSuites("firefox", "fp.test"));
    }
  }
}

TEST(TLSStream, RealityWithoutAFingerprintFailsBeforeAnyByte) {
  TLSConfig config;
  config.Host = "reality.test";
  config.Reality = std::make_shared<tls::RealityConfig>();
  for (std::string name : {"", "none", "no-such-browser"}) {
    config.ClientFingerprint = name;
    auto [result, sent] = Dial(config);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrRealityNeedsFingerprint())) << result.error().Text();
    EXPECT_TRUE(sent.empty());
  }
}

TEST(TLSStream, RealityWithAFingerprintSealsTheSessionId) {
  TLSConfig config;
  config.Host = "reality.test";
  config.ClientFingerprint = "chrome";
  // Neither ALPN nor an invalid ECH source reach the REALITY hello.
  config.NextProtos = {"only-this"};
  auto ech = std::make_shared<ech::Config>();
  ech->GetEncryptedClientHelloConfigList = [](context::ContextPtr,
                                              std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return Fail("not asked");
  };
  config.ECH = ech;
  auto reality = std::make_shared<tls::RealityConfig>();
  auto serverKey = tls::engine::EcdhKey::Generate(tls::X25519);
  ASSERT_TRUE(serverKey);
  std::ranges::copy((*serverKey)->Public(), reality->PublicKey.begin());
  config.Reality = reality;
  auto [result, sent] = Dial(config);
  ASSERT_FALSE(result);
  auto hello = SentHello(sent);
  ASSERT_FALSE(hello.raw.empty()) << result.error().Text();
  EXPECT_EQ(hello.serverName, "reality.test");
  EXPECT_EQ(hello.sessionId.size(), 32u);
  EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(result.error().Text().find("resolve ECH"), std::string::npos)
      << result.error().Text();
}

TEST(TLSStream, EchWithoutAFingerprintTakesTheEnginesPlainHello) {
  TLSConfig config;
  config.Host = "ech.test";
  auto ech = std::make_shared<ech::Config>();
  ech->GetEncryptedClientHelloConfigList = [](context::ContextPtr,
                                              std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return std::vector<uint8_t>{0, 5, 1, 2};
  };
  config.ECH = ech;
  auto [malformed, none] = Dial(config);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Text(), "tls: malformed ECHConfigList");
  EXPECT_TRUE(none.empty());

  ech->GetEncryptedClientHelloConfigList = [](context::ContextPtr,
                                              std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return Fail("no HTTPS record");
  };
  auto [unresolved, nothing] = Dial(config);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Text(), "resolve ECH config error: no HTTPS record");
  EXPECT_TRUE(nothing.empty());
}

TEST(TLSStream, SettingsAreBuiltOnceAndPinErrorsPassThrough) {
  TLSConfig config;
  config.Host = "a.test";
  config.NextProtos = {"h2", "http/1.1"};
  auto first = config.BuildOnce();
  auto second = config.BuildOnce();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  TLSConfig copy = config;
  auto third = copy.BuildOnce();
  ASSERT_TRUE(third);
  EXPECT_NE(third->get(), first->get());

  auto [sentHello, bytes] = Dial(config);
  // The standard client sent its hello and then met the end of the scripted stream.
  EXPECT_FALSE(sentHello);
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x16);

  config = TLSConfig();
  config.Host = "a.test";
  config.FingerPrint = "chrome";
  auto [pinned, none] = Dial(config);
  ASSERT_FALSE(pinned);
  EXPECT_NE(pinned.error().Text().find("client-fingerprint"), std::string::npos);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tessik::vmess
