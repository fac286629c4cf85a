#include "shell/profile_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "model/providers.h"
#include "testing/peers.h"
#include "testing/test_util.h"

namespace tessik::app::shell {
namespace {

using namespace providers;

Profile profile(Int id, std::string url) {
  Profile p;
  p.id = id;
  p.url = std::move(url);
  return p;
}

TEST(ProfileHelpers, OnlyCopiesOfTheServiceSubscriptionAreDuplicates) {
  const std::string service = "https://panel.example/api/v1/client/subscribe?token=abc";
  struct Case {
    const char* what;
    std::vector<Profile> profiles;
    std::vector<Int> expected;
  };
  const Case cases[] = {
      {"no service profile", {profile(1, service)}, {}},
      {"service profile without URL", {profile(999999, ""), profile(1, service)}, {}},
      {"same host and path, another token",
       {profile(999999, service),
        profile(1, "https://PANEL.example/api/v1/client/subscribe?token=old"), profile(2, "")},
       {1}},
      {"another provider's subscription stays",
       {profile(999999, service), profile(3, "https://other.example/subscribe?token=x"),
        profile(4, "https://panel.example/api/v2/client/subscribe")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(duplicateSubscriptionIds(c.profiles), c.expected);
  }
}

TEST(ProfileHelpers, RemovalTakesFilesAndFixesTheCurrentProfile) {
  testing::TempDir home;
  AppPaths paths;
  paths.completeSupport(home.path());
  state::Container c;
  c.set(profilesProvider,
        std::vector<Profile>{profile(999999, "https://p.example/sub?t=1"),
                             profile(7, "https://p.example/sub?t=0"), profile(8, "")});
  c.set(currentProfileIdProvider, std::optional<Int>(7));
  std::filesystem::create_directories(home.path() + "/profiles");
  std::ofstream(home.path() + "/profiles/7.yaml") << "proxies: []\n";
  std::vector<std::string> deletedOnCore;
  int stops = 0;
  ProfileRemoval removal{&c, &paths,
                         [&](std::string dir) {
                           deletedOnCore.push_back(dir);
                           return async::Future<std::string>::ready("no such file");
                         },
                         [&] { ++stops; }};

  removeDuplicateProfiles(removal);
  EXPECT_TRUE(testing::waitFor([&] { return c.read(profilesProvider).size() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/profiles/7.yaml"));
  ASSERT_EQ(deletedOnCore.size(), 1u);
  EXPECT_NE(deletedOnCore[0].find("providers/7"), std::string::npos) << deletedOnCore[0];
  EXPECT_EQ(c.read(currentProfileIdProvider), std::optional<Int>(999999));  // the first left
  EXPECT_EQ(stops, 0);

  // The last profiles go: no current profile, and the proxy stops.
  for (Int id : {Int(8), Int(999999)}) {
    auto done = removeProfileWithFiles(removal, id);
    EXPECT_TRUE(testing::waitFor([&] { return done.ready(); }));
  }
  EXPECT_TRUE(c.read(profilesProvider).empty());
  EXPECT_EQ(c.read(currentProfileIdProvider), std::nullopt);
  EXPECT_EQ(stops, 1);
}

TEST(ProfileHelpers, AnUpdateReplacesTheFileOnlyWithWhatTheCoreAccepts) {
  using Body = std::expected<ProfileDownload, std::string>;
  const struct {
    const char* what;
    Body download;
    std::string coreSays;  // "" accepts
    std::string failure;   // "" for success
  } cases[] = {
      {"accepted", Body(ProfileDownload{"proxies: [new]\n", std::nullopt}), "", ""},
      {"no answer", std::unexpected(std::string("status 404")), "", "download failed: status 404"},
      {"empty answer", Body(ProfileDownload{"", "total=1"}), "",
       "download failed: the answer is empty"},
      {"refused by the core", Body(ProfileDownload{"<html>sign in</html>", "total=1"}),
       "yaml: line 1: not a map", "yaml: line 1: not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home;
    AppPaths paths;
    paths.completeSupport(home.path());
    state::Container container;
    const auto flag = isUpdatingProvider("profile_7");
    std::filesystem::create_directories(home.path() + "/profiles");
    std::ofstream(home.path() + "/profiles/7.yaml") << "proxies: [old]\n";
    std::vector<Profile> stored;
    bool updatingWhileDownloading = false;
    std::string validated;
    ProfileUpdate update{&container, &paths,
                         [&](std::string url) {
                           EXPECT_EQ(url, "https://p.example/sub");
                           updatingWhileDownloading = container.read(flag);
                           return async::Future<Body>::ready(c.download);
                         },
                         [&](std::string path) {
                           validated = testing::readFileText(path);
                           return async::Future<std::string>::ready(c.coreSays);
                         },
                         [&](const Profile& p) { stored.push_back(p); }};
    auto done = updateProfileFromUrl(update, profile(7, "https://p.example/sub"));
    ASSERT_TRUE(done.ready());
    EXPECT_TRUE(updatingWhileDownloading);
    EXPECT_FALSE(container.read(flag)) << "cleared in every case";
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/profiles/7.yaml.download"));
    if (c.failure.empty()) {
      EXPECT_FALSE(done.failed());
      EXPECT_EQ(testing::readFileText(home.path() + "/profiles/7.yaml"), c.download->body);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_TRUE(stored[0].lastUpdateDate.has_value());
      continue;
    }
    ASSERT_TRUE(done.failed());
    EXPECT_EQ(async::errorText(done.error()), c.failure);
    EXPECT_EQ(testing::readFileText(home.path() + "/profiles/7.yaml"), "proxies: [old]\n");
    EXPECT_TRUE(stored.empty());
    done.ignoreFailure();
  }
}

// A subscription server on loopback: each path answers a profile with the usage header its
// name says (or none), as servers of such subscriptions do.
constexpr const char* kSubscriptionServer = R"(
import http.server, sys
HEADERS = {
    "/with": "upload=10; download=20; total=100; expire=1700000000;",
    "/malformed": "upload=x; total=1073741824; download; expire=soon;;=5; Upload=3",
    "/huge": "upload=9223372036854775807; download=9223372036854775807; "
             "total=99999999999999999999; expire=-1",
    "/repeated": "total=1",
}
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/missing":
            self.send_error(404)
            return
        body = b"proxies: []\n"
        self.send_response(200)
        if self.path in HEADERS:
            self.send_header("Subscription-Userinfo", HEADERS[self.path])
        if self.path == "/repeated":
            self.send_header("subscription-userinfo", "upload=1")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), H)
print(server.server_port, flush=True)
server.serve_forever()
)";

TEST(ProfileHelpers, AnUpdateStoresTheSubscriptionsTrafficAndExpiry) {
  testing::TempDir home;
  auto server = testing::Peer::start("/usr/bin/python3", {"-c", kSubscriptionServer},
                                     home.file("server.log"));
  ASSERT_TRUE(server);
  const auto port = server->waitPortLine();
  ASSERT_TRUE(port) << server->log();
  HttpService http;
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const Int big = std::numeric_limits<Int>::max();
  const struct {
    const char* path;
    std::optional<std::string> header;
    SubscriptionInfo info;
  } cases[] = {
      {"/with", "upload=10; download=20; total=100; expire=1700000000;", {10, 20, 100, 1700000000}},
      // No header: the usage reads as none at all, and the profile still updates.
      {"/without", std::nullopt, {0, 0, 0, 0}},
      // Pieces that do not read count as 0; the good ones stay; keys are exact.
      {"/malformed",
       "upload=x; total=1073741824; download; expire=soon;;=5; Upload=3",
       {0, 0, 1073741824, 0}},
      // A value past 64 bits reads as 0, not as a wrapped number.
      {"/huge",
       "upload=9223372036854775807; download=9223372036854775807; "
       "total=99999999999999999999; expire=-1",
       {big, big, 0, -1}},
      // Sent twice: one joined value that reads as nonsense, so zeros; the profile updates.
      {"/repeated", "total=1, upload=1", {0, 0, 0, 0}},
  };
  AppPaths paths;
  paths.completeSupport(home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto download = downloadProfile(http, base + c.path);
    ASSERT_TRUE(testing::waitFor([&] { return download.ready(); }));
    ASSERT_TRUE(download.get().has_value()) << download.get().error();
    EXPECT_EQ(download.get()->body, "proxies: []\n");
    EXPECT_EQ(download.get()->subscriptionUserinfo, c.header);

    state::Container container;
    std::vector<Profile> stored;
    ProfileUpdate update{&container, &paths,
                         [&](std::string url) { return downloadProfile(http, std::move(url)); },
                         [](std::string) { return async::Future<std::string>::ready(""); },
                         [&](const Profile& p) { stored.push_back(p); }};
    auto done = updateProfileFromUrl(update, profile(7, base + c.path));
    ASSERT_TRUE(testing::waitFor([&] { return done.ready(); }));
    ASSERT_FALSE(done.failed()) << async::errorText(done.error());
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored[0].subscriptionInfo.has_value());
    EXPECT_EQ(*stored[0].subscriptionInfo, c.info);
    EXPECT_EQ(testing::readFileText(home.path() + "/profiles/7.yaml"), "proxies: []\n");
  }

  // A server that answers with an error: the failure reaches the caller, the profile stays.
  state::Container container;
  Profile before = profile(7, base + "/missing");
  before.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  std::vector<Profile> stored;
  ProfileUpdate update{&container, &paths,
                       [&](std::string url) { return downloadProfile(http, std::move(url)); },
                       [](std::string) { return async::Future<std::string>::ready(""); },
                       [&](const Profile& p) { stored.push_back(p); }};
  auto done = updateProfileFromUrl(update, before);
  ASSERT_TRUE(testing::waitFor([&] { return done.ready(); }));
  ASSERT_TRUE(done.failed());
  EXPECT_EQ(async::errorText(done.error()), "download failed: status 404");
  done.ignoreFailure();
  EXPECT_TRUE(stored.empty());
  server->stop();
}

}  // namespace
}  // namespace tessik::app::shell
