#include "adapter/adapter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "testing/log_capture.h"
#include "testing/nginx_origin.h"
#include "testing/wait.h"

namespace tessik::adapter {
namespace {

using Ranges = utils::IntRanges<uint16_t>;

// DIRECT with a count of its dials.
class CountingDirect final : public outbound::Base {
 public:
  CountingDirect() : Base(outbound::BaseParams{.Name = "counted", .UDP = true}) {}
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            constant::MetadataPtr m) override {
    ++dials;
    co_return co_await direct_->DialContext(std::move(ctx), std::move(m));
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

struct HookCall {
  std::string url, name;
  uint16_t delay;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    origin_->Write("index.html", "hello\n");
    SetDelayHook([this](const std::string& url, const std::string& name, uint16_t delay) {
      std::lock_guard lock(mu_);
      calls_.push_back({url, name, delay});
    });
  }
  void TearDown() override {
    SetDelayHook(nullptr);
    SetUnifiedDelay(false);
  }
  Result<uint16_t> Test(Proxy& proxy, const std::string& url, Ranges expected = {}) {
    return BlockOn(Workers::Default().Next(),
                   proxy.URLTest(context::Background(), url, std::move(expected)));
  }
  std::vector<HookCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Access log lines for `uri`, once `count` of them are there.
  std::vector<std::vector<std::string>> RequestsFor(const std::string& uri, size_t count) {
    std::vector<std::vector<std::string>> found;
    testing::WaitUntil([&] {
      found.clear();
      for (auto& r : origin_->Requests()) {
        if (r.size() == 5 && r[4] == uri) found.push_back(r);
      }
      return found.size() >= count;
    });
    return found;
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  std::mutex mu_;
  std::vector<HookCall> calls_;
};

// 204 where 200 is expected: the test itself succeeds (overall alive, delay recorded), the
// URL's own state records a failure, and the hook hears the delay.
TEST_F(ProxyTest, UnexpectedStatusFailsOnlyTheUrl) {
  auto proxy = NewProxy(outbound::NewDirect());
  const std::string url = origin_->Url("/status/204");
  EXPECT_EQ(proxy->LastDelayForTestUrl(url), 0xFFFF);
  EXPECT_TRUE(proxy->AliveForTestUrl(url));
  auto delay = Test(*proxy, url, *utils::NewUnsignedRanges<uint16_t>("200"));
  ASSERT_TRUE(delay) << delay.error().Text();
  EXPECT_TRUE(proxy->Alive());
  auto history = proxy->DelayHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Delay, *delay);
  EXPECT_FALSE(proxy->AliveForTestUrl(url));
  EXPECT_EQ(proxy->LastDelayForTestUrl(url), 0xFFFF);
  auto extra = proxy->ExtraDelayHistories();
  ASSERT_EQ(extra.count(url), 1u);
  EXPECT_FALSE(extra[url].Alive);
  ASSERT_EQ(extra[url].History.size(), 1u);
  EXPECT_EQ(extra[url].History[0].Delay, 0);
  EXPECT_EQ(extra[url].History[0].Time, history[0].Time);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, url);
  EXPECT_EQ(calls[0].name, "DIRECT");
  EXPECT_EQ(calls[0].delay, *delay);
  // Never tested: the overall flag.
  EXPECT_TRUE(proxy->AliveForTestUrl(origin_->Url("/other")));
}

// A redirect is the answer: it is not followed, and with no expected ranges it counts.
TEST_F(ProxyTest, RedirectIsNotFollowed) {
  auto proxy = NewProxy(outbound::NewDirect());
  const std::string url = origin_->Url("/status/301");
  ASSERT_TRUE(Test(*proxy, url));
  EXPECT_TRUE(proxy->AliveForTestUrl(url));
  EXPECT_NE(proxy->LastDelayForTestUrl(url), 0xFFFF);
  EXPECT_EQ(RequestsFor("/status/301", 1).size(), 1u);
  for (const auto& r : origin_->Requests()) EXPECT_NE(r.back(), "/");
}

TEST_F(ProxyTest, KeepsTheLastTenResults) {
  auto proxy = NewProxy(outbound::NewDirect());
  const std::string url = origin_->Url("/index.html");
  std::vector<std::chrono::system_clock::time_point> times;
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(Test(*proxy, url));
    times.push_back(proxy->DelayHistory().back().Time);
  }
  auto history = proxy->DelayHistory();
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front().Time, times[1]);
  EXPECT_EQ(history.back().Time, times[10]);
  EXPECT_EQ(proxy->ExtraDelayHistories()[url].History.size(), 10u);
}

// Unified delay: a second HEAD on the connection the first one opened.
TEST_F(ProxyTest, UnifiedDelayRepeatsOnOneConnection) {
  SetUnifiedDelay(true);
  auto proxy = NewProxy(outbound::NewDirect());
  ASSERT_TRUE(Test(*proxy, origin_->Url("/index.html")));
  auto requests = RequestsFor("/index.html", 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0][0], requests[1][0]);  // one connection
  EXPECT_EQ(requests[0][1], "1");
  EXPECT_EQ(requests[1][1], "2");
  EXPECT_EQ(requests[0][3], "HEAD");
  EXPECT_EQ(requests[1][3], "HEAD");
}

TEST_F(ProxyTest, UnknownSchemeDialsNothing) {
  auto counted = std::make_shared<CountingDirect>();
  auto proxy = NewProxy(counted);
  auto failed = Test(*proxy, "ftp://127.0.0.1/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "ftp://127.0.0.1/ scheme not Support");
  EXPECT_EQ(counted->dials.load(), 0);
  EXPECT_FALSE(proxy->Alive());
  EXPECT_EQ(proxy->DelayHistory().back().Delay, 0);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].delay, 0);

  // An explicit port is dialled; the HTTP client then does not speak the scheme.
  auto withPort = Test(*proxy, "ftp://127.0.0.1:" + std::to_string(origin_->port) + "/");
  EXPECT_FALSE(withPort);
  EXPECT_EQ(counted->dials.load(), 1);
}

TEST(ProxyJsonTest, FreshProxyMatchesGolden) {
  auto proxy = NewProxy(outbound::NewPass());
  std::ifstream in(TESSIK_ENGINE_DIR "/adapter/testdata/pass_proxy.json");
  std::stringstream golden;
  golden << in.rdbuf();
  std::string want = golden.str();
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(*proxy->MarshalJSON(), want);
}

TEST(ProxyJsonTest, RecordsAppearInTheJson) {
  auto proxy = NewProxy(outbound::NewReject());
  // A failed test through REJECT: the HEAD request meets the end of the stream.
  auto failed = BlockOn(Workers::Default().Next(),
                        proxy->URLTest(context::Background(), "http://a<b>.test/", {}));
  EXPECT_FALSE(failed);
  auto text = *proxy->MarshalJSON();
  EXPECT_NE(text.find("a\\u003cb\\u003e.test"), std::string::npos) << text;
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["alive"], false);
  ASSERT_EQ(json["history"].size(), 1u);
  EXPECT_EQ(json["history"][0]["delay"], 0);
  std::string time = json["history"][0]["time"];
  EXPECT_EQ(time.substr(4, 1), "-");
  EXPECT_EQ(json["extra"]["http://a<b>.test/"]["alive"], false);
}

TEST(ProxyDelayTest, DelaysAreWholeMillisecondsWithinTheRecordedRange) {
  EXPECT_EQ(DelayMillis(std::chrono::milliseconds(1500)), 1500);
  EXPECT_EQ(DelayMillis(std::chrono::microseconds(1999)), 1);
  // 0 is the failed test's value: a success faster than a millisecond is not one.
  EXPECT_EQ(DelayMillis(std::chrono::microseconds(300)), 1);
  EXPECT_EQ(DelayMillis(std::chrono::steady_clock::duration::zero()), 1);
  EXPECT_EQ(DelayMillis(std::chrono::seconds(70)), 65535);
  EXPECT_EQ(DelayMillis(std::chrono::hours(30)), 65535);
}

TEST(UrlToMetadataTest, Destinations) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://example.test/x", "example.test:80"},
      {"https://example.test/", "example.test:443"},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
      {"http://10.0.0.1:8080/", "10.0.0.1:8080"},
      {"ftp://10.0.0.1:21/", "10.0.0.1:21"},
  };
  for (const auto& c : cases) {
    auto m = urlToMetadata(c.url);
    ASSERT_TRUE(m) << c.url;
    EXPECT_EQ((*m)->RemoteAddress(), c.want);
    EXPECT_EQ((*m)->NetWork, constant::NetWork::TCP);
  }
  auto ip = urlToMetadata("http://10.0.0.1/");
  EXPECT_TRUE((*ip)->DstIP.IsValid());
  EXPECT_TRUE((*ip)->Host.empty());
  EXPECT_EQ(urlToMetadata("gopher://x.test/").error().Text(),
            "gopher://x.test/ scheme not Support");
}

}  // namespace
}  // namespace tessik::adapter
