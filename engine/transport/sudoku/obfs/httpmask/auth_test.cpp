#include "transport/sudoku/obfs/httpmask/auth.h"

#include <gtest/gtest.h>

namespace tessik::sudoku::httpmask {
namespace {

const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1'800'000'000));

TEST(HttpMaskAuth, Tokens) {
  EXPECT_EQ(newTunnelAuth("  "), nullptr);
  EXPECT_EQ(issueToken(nullptr, "stream", "GET", "/stream", kNow), "");
  EXPECT_TRUE(verifyToken(nullptr, "", "stream", "GET", "/stream", kNow));

  auto auth = newTunnelAuth(" secret ");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->key, newTunnelAuth("secret")->key);
  const std::string tok = auth->token("stream", " get ", " /stream ", kNow);
  ASSERT_EQ(tok.size(), 32u);
  using std::chrono::seconds;
  struct Case {
    std::string value, mode, method, path;
    seconds at;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {tok, "stream", "GET", "/stream", seconds(0), true},
           {"Bearer " + tok, "stream", "GET", "/stream", seconds(0), true},
           {"bearer  " + tok + " ", "stream", "GET", "/stream", seconds(0), true},
           {tok, "Stream", "GET", "/stream", seconds(0), false},
           {tok, "stream", "POST", "/stream", seconds(0), false},
           {tok, "stream", "GET", "/other", seconds(0), false},
           {tok, "stream", "GET", "/stream", seconds(60), true},
           {tok, "stream", "GET", "/stream", seconds(61), false},
           {tok, "stream", "GET", "/stream", seconds(-60), true},
           {tok, "stream", "GET", "/stream", seconds(-61), false},
           {"Bearer ", "stream", "GET", "/stream", seconds(0), false},
           {"", "stream", "GET", "/stream", seconds(0), false},
           {tok.substr(0, 31), "stream", "GET", "/stream", seconds(0), false},
           {"!" + tok.substr(1), "stream", "GET", "/stream", seconds(0), false},
       }) {
    EXPECT_EQ(auth->verifyValue(c.value, c.mode, c.method, c.path, kNow + c.at), c.ok)
        << c.value << " " << c.mode << " " << c.method << " " << c.path << " " << c.at.count();
  }
  EXPECT_FALSE(newTunnelAuth("other")->verifyValue(tok, "stream", "GET", "/stream", kNow));
  // An empty method signs as GET.
  EXPECT_TRUE(auth->verifyValue(auth->token("poll", "", "/p", kNow), "poll", "GET", "/p", kNow));
  EXPECT_EQ(newTunnelAuth("k", std::chrono::seconds(5))->skew, std::chrono::seconds(5));
}

TEST(HttpMaskAuth, AuthorizeResponse) {
  auto r = parseAuthorizeResponse("token=abc-_9&x=1\ned=AQID\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->token, "abc-_9");
  EXPECT_EQ(r->earlyPayload, (std::vector<uint8_t>{1, 2, 3}));
  r = parseAuthorizeResponse("  token=t1\n  ed=  \n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->earlyPayload.empty());
  EXPECT_EQ(parseAuthorizeResponse("nothing").error().Text(), "missing token");
  EXPECT_EQ(parseAuthorizeResponse("token=&").error().Text(), "empty token");
  EXPECT_TRUE(parseAuthorizeResponse("token=t\ned=***")
                  .error()
                  .Text()
                  .starts_with("decode early authorize payload failed: "));
  EXPECT_EQ(findAuthorizeField("a=1\n ed= x \n", "ed="), "x");
  EXPECT_EQ(findAuthorizeField("a=1", "ed="), "");
}

TEST(HttpMaskAuth, EarlyDataQuery) {
  const std::vector<uint8_t> payload = {0xfb, 0xff, 0x01};
  auto url = setEarlyDataQuery("https://h.test:8443/edge/session?z=1&ed=old&a=2", payload);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url, "https://h.test:8443/edge/session?a=2&ed=-_8B&z=1");
  EXPECT_EQ(setEarlyDataQuery("http://h.test/x?b=1", {}).value(), "http://h.test/x?b=1");
  EXPECT_FALSE(setEarlyDataQuery("http://[::1/x", payload));
  EXPECT_EQ(parseEarlyDataQuery("a=2&ed=-_8B&z=1").value(), payload);
  EXPECT_TRUE(parseEarlyDataQuery("a=2").value().empty());
  EXPECT_TRUE(parseEarlyDataQuery("ed=+").value().empty());
  EXPECT_FALSE(parseEarlyDataQuery("ed=***"));
}

}  // namespace
}  // namespace tessik::sudoku::httpmask
