#include "transport/vmess/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "component/ech/ech.h"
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
  auto result = testing::RunTask(
      io, StreamTLSConn(context::Background(), std::move(fake), config));
  return {std::move(result), *sent};
}

TEST(TLSStream, RealityWithoutAFingerprintFailsBeforeAnyByte) {
  TLSConfig config;
  config.Host = "reality.test";
  // REALITY settings are only looked at through the fingerprinting client, so any value does.
  auto holder = std::make_shared<int>(0);
  config.Reality = std::shared_ptr<const tls::RealityConfig>(
      holder, reinterpret_cast<const tls::RealityConfig*>(holder.get()));
  for (std::string name : {"", "none", "chrome"}) {
    config.ClientFingerprint = name;
    auto [result, sent] = Dial(config);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrRealityNeedsFingerprint())) << result.error().Text();
    EXPECT_TRUE(sent.empty());
  }
}

TEST(TLSStream, EchMeetsTheStandardClientsRefusal) {
  TLSConfig config;
  config.Host = "ech.test";
  auto ech = std::make_shared<ech::Config>();
  ech->GetEncryptedClientHelloConfigList = [](context::ContextPtr,
                                              std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return std::vector<uint8_t>{0, 4, 1, 2, 3, 4};
  };
  config.ECH = ech;
  auto [result, sent] = Dial(config);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "tls: encrypted client hello is not supported by this TLS client");
  EXPECT_TRUE(sent.empty());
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
