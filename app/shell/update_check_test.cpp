#include "shell/update_check.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>

#include "testing/test_util.h"

namespace tessik::app::shell {
namespace {

using testing::waitFor;

std::string base64(const std::string& text) {
  return QByteArray::fromStdString(text).toBase64().toStdString();
}

TEST(UpdateCheck, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},      {"1.2.10", "1.2.9", 1}, {"1.2.3+4", "1.2.3", 1},
      {"2.0.0", "10.0.0", -1},  {"1", "1.0.0+0", 0},    {"1.0.1", "1.0.0+9", 1},
      {"V1.2.3", "1.0.0", {}},  {"1.x", "1.0", {}},     {"", "1.0", {}},
      {"1.2.3+b", "1.2.3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
  }
}

TEST(UpdateCheck, PayloadsAndDescriptions) {
  const std::string json = R"({"version":"1.4.2","body":"notes","forceUpdate":"1"})";
  ASSERT_TRUE(decodeUpdatePayload(Json(json)).has_value());
  EXPECT_EQ(decodeUpdatePayload(Json(base64(json))), decodeUpdatePayload(Json(json)));
  EXPECT_EQ(decodeUpdatePayload(Json(" " + base64(json) + "\n")), decodeUpdatePayload(Json(json)));
  EXPECT_EQ(decodeUpdatePayload(*parseJson(json)), decodeUpdatePayload(Json(json)));
  for (const char* bad : {"[1,2]", "\"text\"", "not json", "", "bm90IGpzb24="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decodeUpdatePayload(Json(std::string(bad))), std::nullopt);
  }

  // A TXT record split into several strings, quotes and spaces removed, other types ignored.
  const std::string b = base64(json);
  const Json answer = {
      {"Status", 0},
      {"Answer",
       {{{"type", 5}, {"data", "alias.example."}},
        {{"type", 16}, {"data", "\"" + b.substr(0, 10) + "\" \"" + b.substr(10) + "\""}}}}};
  EXPECT_EQ(parseUpdateTxtAnswer(answer), decodeUpdatePayload(Json(json)));
  EXPECT_EQ(parseUpdateTxtAnswer(Json{{"Status", 0}}), std::nullopt);

  struct Case {
    const char* what;
    const char* description;
    std::string version;
    long long force;
    std::string body;
    Json link;
  };
  const Case cases[] = {
      {"empty", "{}", "1.0.0", 0, "released", nullptr},
      {"numbers and blanks", R"({"version":2,"forceUpdate":1,"body":"  ","download_url":""})", "2",
       1, "released", nullptr},
      {"force as text", R"({"forceUpdate":" 1 "})", "1.0.0", 1, "released", nullptr},
      {"unreadable force", R"({"forceUpdate":"yes"})", "1.0.0", 0, "released", nullptr},
      {"force 1.0 is not an integer", R"({"forceUpdate":1.0})", "1.0.0", 0, "released", nullptr},
      {"this platform's values win",
       R"({"version":"1.1","download_url":"https://a/x","platforms":{"linux":{"version":"1.2","body":"L"},"windows":{"version":"9"}}})",
       "1.2", 0, "L", "https://a/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json n = normalizeUpdateDescription(*parseJson(c.description), "released");
    EXPECT_EQ(n["version"], c.version);
    EXPECT_EQ(n["forceUpdate"], c.force);
    EXPECT_EQ(n["body"], c.body);
    EXPECT_EQ(n["download_url"], c.link);
  }
}

TEST(UpdateCheck, OffersOnlyANewerVersion) {
  auto offer = [](const char* description, const char* current) {
    return offerFromDescription(normalizeUpdateDescription(*parseJson(description), "released"),
                                current, "available");
  };
  EXPECT_EQ(offer(R"({"version":"1.2.3"})", "1.2.3"), std::nullopt);
  EXPECT_EQ(offer(R"({})", "1.0.1"), std::nullopt);  // no version: 1.0.0, never newer
  EXPECT_EQ(offer(R"({"version":"V2.0.0"})", "1.0.0"), std::nullopt);
  const auto small = offer(R"({"version":"v1.3.0","forceUpdate":"1"})", "1.2.3");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->version, "v1.3.0");  // read without the v, shown with it
  EXPECT_TRUE(small->forced);
  EXPECT_EQ(small->body, "released");
  const auto build = offer(R"({"version":"1.2.3+4","forceUpdate":2})", "1.2.3");
  ASSERT_TRUE(build);
  EXPECT_FALSE(build->forced);
  EXPECT_EQ(build->downloadUrl, std::nullopt);
}

TEST(UpdateCheck, OnlyWebLinksOpen) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/app.deb", true},
      {"http://example.org/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/a", false},
      {"https://", false},
      {"", false},
      {"/usr/bin/xterm", false},
  };
  for (const auto& [link, ok] : cases) EXPECT_EQ(isOpenableLink(link), ok) << link;
}

// A python update source and resolver on loopback.
struct Peer {
  QProcess process;
  int port = 0;
  explicit Peer(const Json& routes) {
    process.start("/usr/bin/python3", {QString(TESSIK_APP_DIR) + "/shell/testdata/update_peer.py",
                                       QString::fromStdString(routes.dump())});
    if (waitFor([&] { return process.canReadLine(); })) port = process.readLine().trimmed().toInt();
  }
  ~Peer() {
    process.kill();
    process.waitForFinished(5000);
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

template <class T>
T await(const async::Future<T>& f) {
  EXPECT_TRUE(waitFor([&] { return f.ready(); }, 20000));
  return f.get();
}

TEST(UpdateCheck, SourcesOverHttpAndDnsTxt) {
  const std::string newer = R"({"version":"2.0.0","body":"notes","download_url":"https://e/x"})";
  const std::string b = base64(newer);
  const Json txt = {{"Status", 0},
                    {"Answer",
                     {{{"type", 16}, {"data", "\"" + b.substr(0, 12) + "\""}},
                      {{"type", 16}, {"data", "\"" + b.substr(12) + "\""}}}}};
  Json routes = Json::object();
  routes["/update.b64"] = {200, b};
  routes["/broken"] = {200, "<html>"};
  routes["/empty"] = {204, ""};
  routes["/resolve"] = {200, txt.dump()};
  routes["/dns-query"] = {503, ""};
  Peer peer(routes);
  ASSERT_NE(peer.port, 0);
  HttpService http;

  struct Case {
    const char* what;
    std::vector<std::string> sources;
    std::vector<std::string> resolvers;
    bool offered;
  };
  const Case cases[] = {
      {"Base64 JSON over HTTP", {peer.url("/update.b64")}, {}, true},
      {"broken and empty sources fall through to the next",
       {peer.url("/broken"), peer.url("/empty"), peer.url("/update.b64")},
       {},
       true},
      {"a TXT record in two strings; the failing resolver does not win",
       {"update.example"},
       {peer.url("/dns-query"), peer.url("/resolve")},
       true},
      {"every source failing",
       {peer.url("/broken"), "update.example"},
       {peer.url("/dns-query")},
       false},
      {"nothing listens", {"http://127.0.0.1:1/x"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateChecker checker({&http, "1.0.0", c.sources, c.resolvers, 5000, {}, {}});
    const auto offer = await(checker.fetchAppUpdateInfo());
    EXPECT_EQ(offer.has_value(), c.offered);
    if (offer) {
      EXPECT_EQ(offer->version, "2.0.0");
      EXPECT_EQ(offer->downloadUrl, "https://e/x");
    }
  }
  const std::string seen = peer.process.readAllStandardOutput().toStdString();
  EXPECT_NE(seen.find("/resolve?name=update.example&type=TXT application/dns-json"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("/update.b64 application/json"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tessik::app::shell
