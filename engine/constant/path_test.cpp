#include "constant/path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "constant/features/features.h"
#include "constant/filepath.h"

namespace tessik::constant {
namespace {

constexpr auto kPosix = PathFlavor::Posix;
constexpr auto kWin = PathFlavor::Windows;

TEST(ConstantFilepath, CleanAndJoin) {
  struct Case {
    PathFlavor flavor;
    std::string_view in;
    std::string_view want;
  };
  const Case clean[] = {
      {kPosix, "", "."},
      {kPosix, "a//b/./c/..", "a/b"},
      {kPosix, "/../x", "/x"},
      {kPosix, "../../a", "../../a"},
      {kPosix, "a/../../b", "../b"},
      {kPosix, "/a/b/", "/a/b"},
      {kPosix, "a\\b", "a\\b"},
      {kWin, "C:/data//core/./x/..", "C:\\data\\core"},
      {kWin, "C:", "C:."},
      {kWin, "C:\\..\\x", "C:\\x"},
      {kWin, "c:a\\..\\..\\b", "c:..\\b"},
      {kWin, "\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
      {kWin, "\\\\host\\share", "\\\\host\\share"},
      {kWin, "a/../c:x", ".\\c:x"},
      {kWin, "/a/b", "\\a\\b"},
  };
  for (const auto& c : clean) {
    EXPECT_EQ(filepath::Clean(c.flavor, c.in), c.want) << c.in;
  }
  EXPECT_EQ(filepath::Join(kPosix, {"/home/u", "", "proxies", "a.yaml"}), "/home/u/proxies/a.yaml");
  EXPECT_EQ(filepath::Join(kPosix, {"", ""}), "");
  EXPECT_EQ(filepath::Join(kWin, {"D:\\data\\core", "proxies/a.yaml"}),
            "D:\\data\\core\\proxies\\a.yaml");
  EXPECT_EQ(filepath::Join(kWin, {"C:", "f"}), "C:f");
  EXPECT_EQ(filepath::Join(kWin, {"C:\\", "\\\\evil\\share"}), "C:\\evil\\share");
  EXPECT_EQ(filepath::Join(kWin, {"D:\\core", "\\\\evil\\share"}), "D:\\core\\evil\\share");
}

TEST(ConstantFilepath, AbsRelAndLocal) {
  EXPECT_TRUE(filepath::IsAbs(kPosix, "/x"));
  EXPECT_FALSE(filepath::IsAbs(kPosix, "x"));
  EXPECT_TRUE(filepath::IsAbs(kWin, "C:\\x"));
  EXPECT_TRUE(filepath::IsAbs(kWin, "c:/x"));
  EXPECT_TRUE(filepath::IsAbs(kWin, "\\\\host\\share\\x"));
  EXPECT_FALSE(filepath::IsAbs(kWin, "\\x"));
  EXPECT_FALSE(filepath::IsAbs(kWin, "C:x"));
  EXPECT_FALSE(filepath::IsAbs(kWin, "/x"));

  struct RelCase {
    PathFlavor flavor;
    std::string_view base, target;
    std::optional<std::string> want;
  };
  const RelCase rels[] = {
      {kPosix, "/a/b", "/a/b", "."},
      {kPosix, "/a/b", "/a/b/c/d", "c/d"},
      {kPosix, "/a/b", "/a/bc", "../bc"},
      {kPosix, "/a/b", "/x", "../../x"},
      {kPosix, "/a", "b", std::nullopt},
      {kPosix, "/", "/a", "a"},
      {kWin, "D:\\data\\core", "d:/DATA/Core/x", "x"},
      {kWin, "D:\\data\\core", "D:\\data\\core2\\x", "..\\core2\\x"},
      {kWin, "D:\\data", "E:\\data\\x", std::nullopt},
      {kWin, "\\\\host\\share", "\\\\HOST\\share\\x", "x"},
  };
  for (const auto& c : rels) {
    EXPECT_EQ(filepath::Rel(c.flavor, c.base, c.target), c.want) << c.base << " -> " << c.target;
  }

  struct LocalCase {
    PathFlavor flavor;
    std::string_view path;
    bool local;
  };
  const LocalCase locals[] = {
      {kPosix, ".", true},      {kPosix, "a/b", true},       {kPosix, "", false},
      {kPosix, "..", false},    {kPosix, "../a", false},     {kPosix, "a/../..", false},
      {kPosix, "a/../b", true}, {kPosix, "/a", false},       {kPosix, "..a", true},
      {kPosix, "NUL", true},    {kWin, "a\\b", true},        {kWin, "..\\a", false},
      {kWin, "\\a", false},     {kWin, "C:a", false},        {kWin, "a:b", false},
      {kWin, "NUL", false},     {kWin, "x\\nul.txt", false}, {kWin, "COM1", false},
      {kWin, "con ", false},    {kWin, "CONOUT$", false},    {kWin, "COM0", false},
      {kWin, "console", true},  {kWin, "a/../..", false},    {kWin, "LPT\u00b9", false},
  };
  for (const auto& c : locals) {
    EXPECT_EQ(filepath::IsLocal(c.flavor, c.path), c.local) << c.path;
  }
}

TEST(ConstantFilepath, SplitList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(filepath::SplitList(kPosix, ""), V{});
  EXPECT_EQ(filepath::SplitList(kPosix, "/a:/b;c"), (V{"/a", "/b;c"}));
  EXPECT_EQ(filepath::SplitList(kWin, "C:\\a;\"D:\\b;c\";E:\\"), (V{"C:\\a", "D:\\b;c", "E:\\"}));
  EXPECT_EQ(filepath::SplitList(kWin, ";"), (V{"", ""}));
}

TEST(ConstantPath, IsSafePathInBothFlavours) {
  struct Case {
    PathFlavor flavor;
    std::string_view path;
    bool safe;
  };
  Path win(kWin, "D:\\data\\core", false, {"E:\\shared", "\\\\nas\\share"});
  Path posix(kPosix, "/home/u/.config/velmora", false, {"/srv/shared"});
  const Case cases[] = {
      {kWin, "D:\\data\\core", true},
      {kWin, "d:/DATA/CORE/sub/x.yaml", true},
      {kWin, "proxies\\a.yaml", true},
      {kWin, "D:\\data\\core2\\x", false},
      {kWin, "D:\\data\\core\\..\\x", false},
      {kWin, "..\\x", false},
      {kWin, "E:\\shared\\a", true},
      {kWin, "\\\\nas\\share\\a", true},
      {kWin, "\\\\nas\\other\\a", false},
      {kWin, "D:\\data\\core\\NUL", false},
      {kWin, "D:\\data\\core\\aux.txt", false},
      {kWin, "C:\\Windows\\system.ini", false},
      {kPosix, "/home/u/.config/velmora", true},
      {kPosix, "proxies/a.yaml", true},
      {kPosix, "/home/u/.config/velmora2/x", false},
      {kPosix, "/home/u/.config/VELMORA/x", false},
      {kPosix, "../x", false},
      {kPosix, "/home/u/.config/velmora/../../x", false},
      {kPosix, "/srv/shared/x", true},
      {kPosix, "/etc/passwd", false},
  };
  for (const auto& c : cases) {
    const Path& p = c.flavor == kWin ? win : posix;
    EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;
  }
  Path off(kPosix, "/home/u", true);
  EXPECT_TRUE(off.IsSafePath("/etc/passwd"));
}

TEST(ConstantPath, ResolveAndLocations) {
  Path win(kWin, "D:\\data\\core");
  EXPECT_EQ(win.Resolve("proxies/a.yaml"), "D:\\data\\core\\proxies\\a.yaml");
  EXPECT_EQ(win.Resolve("E:\\x\\..\\y"), "E:\\x\\..\\y");
  EXPECT_EQ(win.Cache(), "D:\\data\\core\\cache.db");
  Path posix(kPosix, "/home/u/.config/velmora");
  EXPECT_EQ(posix.Resolve("proxies/./a.yaml"), "/home/u/.config/velmora/proxies/a.yaml");
  EXPECT_EQ(posix.Resolve("/abs//x"), "/abs//x");
  EXPECT_EQ(posix.GetAssetLocation("GeoIP.dat"), "/home/u/.config/velmora/GeoIP.dat");
  EXPECT_EQ(posix.Config(), "config.yaml");
  posix.SetHomeDir("/other");
  EXPECT_EQ(posix.HomeDir(), "/other");
  EXPECT_EQ(posix.Cache(), "/other/cache.db");
}

TEST(ConstantPath, ErrorTextListsAllowedRoots) {
  PathEnvironment env;
  env.flavor = kWin;
  env.userHome = "C:\\Users\\u";
  std::map<std::string, std::string> vars = {{"SAFE_PATHS", " D:\\one ; \"E:\\two;x\" ;; "}};
  env.lookupEnv = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.exists = [](const std::string&) { return true; };
  Path p = Path::FromEnvironment(env);
  EXPECT_EQ(p.HomeDir(), "C:\\Users\\u\\.config\\velmora");
  EXPECT_EQ(p.SafePaths(),
            (std::vector<std::string>{"C:\\Users\\u\\.config\\velmora", "D:\\one", "E:\\two;x"}));
  EXPECT_TRUE(p.IsSafePath("E:\\two;x\\file"));
  EXPECT_FALSE(p.IsSafePath("F:\\file"));
  EXPECT_EQ(p.ErrNotSafePath("F:\\file").Text(),
            "path is not subpath of home directory or SAFE_PATHS: F:\\file \n allowed paths: "
            "[C:\\Users\\u\\.config\\velmora D:\\one E:\\two;x]");
  auto record = p.NotSafePath("F:\\file");
  EXPECT_EQ(record.Path, "F:\\file");
  EXPECT_EQ(record.SafePaths.size(), 3u);
}

TEST(ConstantPath, StartValueFromEnvironment) {
  struct Case {
    std::optional<std::string> userHome;
    bool homeExists;
    std::map<std::string, std::string> vars;
    std::string wantHome;
    bool wantUnsafe;
  };
  const Case cases[] = {
      {"/home/u", true, {{"XDG_CONFIG_HOME", "/xdg"}}, "/home/u/.config/velmora", false},
      {"/home/u", false, {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/velmora", false},
      {"/home/u", false, {{"XDG_CONFIG_HOME", ""}}, "velmora", false},
      {"/home/u", false, {}, "/home/u/.config/velmora", false},
      {std::nullopt, true, {}, "/work/dir/.config/velmora", false},
      {"/home/u", true, {{"SKIP_SAFE_PATH_CHECK", "True"}}, "/home/u/.config/velmora", true},
      {"/home/u", true, {{"SKIP_SAFE_PATH_CHECK", "1"}}, "/home/u/.config/velmora", true},
      {"/home/u", true, {{"SKIP_SAFE_PATH_CHECK", "yes"}}, "/home/u/.config/velmora", false},
      {"/home/u", true, {{"SKIP_SAFE_PATH_CHECK", "tRUE"}}, "/home/u/.config/velmora", false},
  };
  for (const auto& c : cases) {
    PathEnvironment env;
    env.flavor = kPosix;
    env.userHome = c.userHome;
    env.workingDir = "/work/dir";
    env.lookupEnv = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    env.exists = [&](const std::string&) { return c.homeExists; };
    Path p = Path::FromEnvironment(env);
    EXPECT_EQ(p.HomeDir(), c.wantHome);
    EXPECT_EQ(p.AllowUnsafePath(), c.wantUnsafe);
    EXPECT_EQ(p.SafePaths().size(), 1u);
  }
}

TEST(ConstantPath, GetPathByHashMatchesMd5sum) {
  const std::string url = "https://example.test/sub?token=a b&x=1";
  Path p(kPosix, "/home/u");
  std::string got = p.GetPathByHash("proxies", url);
  EXPECT_EQ(got, p.GetPathByHash("proxies", url));
  EXPECT_NE(got, p.GetPathByHash("proxies", url + "2"));
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");

  std::string cmd = "printf '%s' '" + url + "' | md5sum 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) GTEST_SKIP() << "cannot run md5sum";
  char buffer[128] = {};
  size_t n = fread(buffer, 1, sizeof(buffer) - 1, pipe);
  int status = pclose(pipe);
  if (status != 0 || n < 32) GTEST_SKIP() << "md5sum is not available";
  EXPECT_EQ(got, "/home/u/proxies/" + std::string(buffer, 32));
}

class ConstantGeoLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("constant-geo-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    saved_ = {GeoSiteFileName(), GeoIPFileName(), ASNFileName()};
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SetGeoSiteFileName(saved_[0]);
    SetGeoIPFileName(saved_[1]);
    SetASNFileName(saved_[2]);
  }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  std::filesystem::path dir_;
  std::array<std::string, 3> saved_;
};

TEST_F(ConstantGeoLookup, FindsFilesCaseInsensitivelyInNameOrder) {
  Path p(kPosix, dir_.string());
  EXPECT_EQ(p.MMDB(), (dir_ / "geoip.ovreldb").string());
  EXPECT_EQ(p.GeoSite(), (dir_ / "GeoSite.dat").string());

  Touch("geoip.db");
  Touch("Country.mmdb");
  Touch("geosite.DAT");
  std::filesystem::create_directory(dir_ / "GeoIP.dat");  // a directory never matches
  Touch("asn.MMDB");
  EXPECT_EQ(p.MMDB(), (dir_ / "Country.mmdb").string());
  EXPECT_EQ(GeoIPFileName(), "Country.mmdb");
  EXPECT_EQ(p.GeoIP(), (dir_ / "GeoIP.dat").string());
  EXPECT_EQ(GeoIPFileName(), "Country.mmdb");
  EXPECT_EQ(p.GeoSite(), (dir_ / "geosite.DAT").string());
  EXPECT_EQ(GeoSiteFileName(), "geosite.DAT");
  EXPECT_EQ(p.ASN(), (dir_ / "asn.MMDB").string());
  EXPECT_EQ(ASNFileName(), "asn.MMDB");

  Path missing(kPosix, (dir_ / "missing").string());
  EXPECT_EQ(missing.MMDB(), "");
  EXPECT_EQ(missing.ASN(), "");
}

// Links inside the home directory are followed before the check: what they point to decides.
TEST_F(ConstantGeoLookup, LinksAreFollowedBeforeTheCheck) {
  namespace fs = std::filesystem;
  const fs::path home = dir_ / "home";
  const fs::path outside = dir_ / "outside";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(home / "in");
  fs::create_directories(outside);
  fs::create_directories(shared);
  std::ofstream(outside / "file") << "x";
  fs::create_directory_symlink(outside, home / "out");
  fs::create_directory_symlink(home / "in", home / "inner");
  fs::create_symlink(outside / "file", home / "file-link");
  fs::create_symlink(outside / "missing", home / "dangling");
  fs::create_directory_symlink(shared, dir_ / "shared-link");
  // The home directory and a SAFE_PATHS entry named through links of their own.
  fs::create_directory_symlink(home, dir_ / "home-link");
  Path p(kPosix, (dir_ / "home-link").string(), false, {(dir_ / "shared-link").string()});

  struct Case {
    std::string path;
    bool safe;   // IsSafePath
    bool entry;  // IsSafeEntry
  };
  const Case cases[] = {
      {"in/new.yaml", true, true},
      {(home / "in" / "new.yaml").string(), true, true},
      {"inner/a/b/new.yaml", true, true},
      {"out", false, true},  // the link itself may be removed, not what it leads to
      {"out/file", false, false},
      {"out/missing/deeper", false, false},
      // ".." after a link climbs from the link's target (a relative path is cleaned by its
      // text first, and used as cleaned).
      {(home / "out" / ".." / "x").string(), false, false},
      {"out/../x", true, true},
      {"file-link", false, true},
      {"dangling", true, true},  // a name that resolves to nothing yet stays where it is
      {(outside / "file").string(), false, false},
      {(shared / "x").string(), true, true},
      {(dir_ / "shared-link" / "x").string(), true, true},
      {"", true, false},
      {".", true, false},
      {"./", true, false},
      {"..", false, false},
      {home.string(), true, false},
      {(home / "in" / "..").string(), true, false},
      {shared.string(), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;
    EXPECT_EQ(p.IsSafeEntry(c.path), c.entry) << c.path;
  }
  Path off(kPosix, home.string(), true);
  EXPECT_TRUE(off.IsSafePath("out/file"));
  EXPECT_TRUE(off.IsSafeEntry(""));
}

TEST(ConstantFeatures, VersionAndBuild) {
  auto v = features::ParseKernelRelease("6.1.0-18-amd64");
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 0u);
  auto odd = features::ParseKernelRelease("5.15");
  EXPECT_EQ(odd.major, 5u);
  EXPECT_EQ(odd.minor, 15u);
  EXPECT_EQ(odd.build, 0u);
  EXPECT_EQ(features::ParseKernelRelease("x").major, 0u);
  // The running system reports a real version.
  EXPECT_GT(features::WindowsMajorVersion(), 0u);
#if defined(__x86_64__)
  EXPECT_FALSE(features::Amd64Level().empty());
#endif
  EXPECT_TRUE(features::ArmVersion().empty() || features::MipsFloat().empty());
}

}  // namespace
}  // namespace tessik::constant
