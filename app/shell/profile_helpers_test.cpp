#include "shell/profile_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "model/providers.h"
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
  using Body = std::expected<std::string, std::string>;
  const struct {
    const char* what;
    Body download;
    std::string coreSays;  // "" accepts
    std::string failure;   // "" for success
  } cases[] = {
      {"accepted", Body("proxies: [new]\n"), "", ""},
      {"no answer", std::unexpected(std::string("status 404")), "", "download failed: status 404"},
      {"empty answer", Body(""), "", "download failed: the answer is empty"},
      {"refused by the core", Body("<html>sign in</html>"), "yaml: line 1: not a map",
       "yaml: line 1: not a map"},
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
      EXPECT_EQ(testing::readFileText(home.path() + "/profiles/7.yaml"), *c.download);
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

}  // namespace
}  // namespace tessik::app::shell
