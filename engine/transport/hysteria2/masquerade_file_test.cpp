#include "transport/hysteria2/masquerade_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tls_peer.h"

namespace tessik::transport::hysteria2 {
namespace {

namespace fs = std::filesystem;

TEST(Hysteria2MasqueradeFileTest, RootMustBeSafe) {
  testing::TempDir home;
  fs::create_directory(fs::path(home.path()) / "site");
  constant::Path paths(constant::PathFlavor::Posix, home.path());
  auto root = MasqueradeRoot(paths, "site");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, fs::canonical(fs::path(home.path()) / "site"));

  testing::TempDir elsewhere;
  auto refused = MasqueradeRoot(paths, elsewhere.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("path is not subpath of home directory"),
            std::string::npos);
  EXPECT_FALSE(MasqueradeRoot(paths, "missing"));
}

TEST(Hysteria2MasqueradeFileTest, NoPathLeavesTheDirectory) {
  testing::TempDir dir;
  fs::path base(dir.path());
  fs::create_directories(base / "site" / "sub");
  dir.Write("secret.txt", "secret");
  dir.Write("site/index.html", "home");
  dir.Write("site/a b.txt", "spaced");
  dir.Write("site/sub/index.html", "sub");
  fs::create_symlink(base / "secret.txt", base / "site" / "leak");
  fs::create_symlink(base, base / "site" / "up");
  fs::create_symlink(base / "site" / "a b.txt", base / "site" / "inner");
  auto root = fs::canonical(base / "site");

  struct Case {
    const char* path;
    const char* file;  // nullptr: nothing is served
  } cases[] = {
      {"/", "index.html"},
      {"/sub/", "sub/index.html"},
      {"/a%20b.txt?x=1", "a b.txt"},
      {"/inner", "a b.txt"},  // a link that stays inside
      {"/../secret.txt", nullptr},
      {"/sub/../../secret.txt", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"/%2E%2E%2Fsecret.txt", nullptr},
      {"/sub%2f..%2f..%2fsecret.txt", nullptr},
      {"/leak", nullptr},
      {"/up/secret.txt", nullptr},
      {"/missing", nullptr},
      {"/a%2", nullptr},
      {"/a%zz", nullptr},
      {"/a%00b", nullptr},
      {"/..\\secret.txt", nullptr},
      {"secret.txt", nullptr},
  };
  for (const auto& c : cases) {
    auto got = MasqueradeFile(root, c.path);
    if (!c.file) {
      EXPECT_FALSE(got) << c.path << " gave " << got->string();
      continue;
    }
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, root / c.file) << c.path;
  }
}

}  // namespace
}  // namespace tessik::transport::hysteria2
