// The three updaters against nginx on 127.0.0.1: geo databases, the dashboard and the core.
// Archives are made by testdata/make_archive.py, signatures by openssl.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/sync/channel.h"
#include "component/geodata/geodata.h"
#include "component/resource/vehicle.h"
#include "component/updater/archive.h"
#include "component/updater/core_update.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "loopback_port.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/nginx_peer.h"
#include "testing/tls_peer.h"

namespace tessik::updater::updater_test {
namespace {

namespace fs = std::filesystem;

const std::string kGeoData = std::string(TESSIK_ENGINE_DIR) + "/component/geodata/testdata";
const std::string kMaker =
    std::string(TESSIK_ENGINE_DIR) + "/component/updater/testdata/make_archive.py";
const std::string kMMDBWriter =
    std::string(TESSIK_ENGINE_DIR) + "/component/mmdb/testdata/write_mmdb.pl";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path + ".part", std::ios::binary) << bytes;
  fs::rename(path + ".part", path);
}

// protoc's encoding of a text-format list of the fixture schema.
std::string Encode(const std::string& type, const std::string& text) {
  testing::TempDir scratch;
  const std::string file = scratch.path() + "/in.txtpb";
  WriteAll(file, text);
  std::string out;
  EXPECT_EQ(
      testing::RunProgram({"sh", "-c",
                           "protoc --proto_path=" + kGeoData + " --encode=tessik.geodata.test." +
                               type + " geodata.proto < " + file + " | od -An -v -tx1"},
                          &out),
      0);
  std::string bytes;
  std::istringstream hex(out);
  for (std::string byte; hex >> byte;)
    bytes.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return bytes;
}

std::string Archive(const std::string& kind, const std::vector<std::string>& specs) {
  testing::TempDir scratch;
  const std::string out = scratch.path() + "/a";
  std::vector<std::string> argv{"python3", kMaker, kind, out};
  argv.insert(argv.end(), specs.begin(), specs.end());
  EXPECT_EQ(testing::RunProgram(argv), 0);
  return ReadAll(out);
}

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

// Files of a directory tree (relative names) with their contents.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_directory() ? "<dir>" : it->is_symlink() ? "<link>" : ReadAll(it->path());
  }
  return out;
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome = constant::path().HomeDir();
    home = dir.path() + "/home";
    fs::create_directories(home);
    constant::path().SetHomeDir(home);
    // /slow/ sends its bodies at 16 KiB/s, so an update can be caught while it downloads.
    auto started = testing::NginxPeer::Start(
        dir, {},
        testing::NginxExtra{.logFormat = {}, .server = "location /slow/ { limit_rate 16k; }"});
    ASSERT_TRUE(started) << started.error().Text();
    nginx = std::move(*started);
  }
  void TearDown() override {
    constant::path().SetHomeDir(savedHome);
    resource::SetETag(false);
  }
  void Serve(const std::string& name, const std::string& bytes) {
    WriteAll(nginx->htdocs + "/" + name, bytes);
  }
  std::string Url(const std::string& name) { return nginx->Url("/" + name); }

  testing::TempDir dir;
  std::string home, savedHome;
  std::unique_ptr<testing::NginxPeer> nginx;
};

// --- geo databases ---

class GeoUpdater : public Updater {};

const char* kSiteList =
    R"(entry { country_code: "CN" domain { type: Domain value: "example.com" } })";
const char* kIPList = R"(entry { country_code: "CN" cidr { ip: "\300\000\002\000" prefix: 24 } })";
const char* kIPListNoCN =
    R"(entry { country_code: "ZZ" cidr { ip: "\300\000\002\000" prefix: 24 } })";

TEST_F(GeoUpdater, GeoDatabasesInUseAreReplacedThenRevalidated) {
  const std::string site = Encode("GeoSiteList", kSiteList);
  const std::string ip = Encode("GeoIPList", kIPList);
  // The files the rules put to use, and newer copies on the server.
  WriteAll(home + "/GeoSite.dat", site);
  WriteAll(home + "/GeoIP.dat", ip);
  const std::string newSite = Encode(
      "GeoSiteList", R"(entry { country_code: "CN" domain { type: Domain value: "example.com" } )"
                     R"(domain { type: Full value: "fresh.test" } } )"
                     R"(entry { country_code: "XB" domain { type: Full value: "b.test" } })");
  const std::string newIp =
      Encode("GeoIPList",
             std::string(kIPList) +
                 R"( entry { country_code: "XB" cidr { ip: "\306\063\144\000" prefix: 24 } })");
  Serve("geosite.dat", newSite);
  Serve("geoip.dat", newIp);
  ASSERT_EQ(testing::RunProgram({"perl", kMMDBWriter, "geolite-asn", nginx->htdocs + "/asn.mmdb"}),
            0);
  geodata::SetGeodataMode(true);
  geodata::SetGeoXUrl({.geoIP = Url("geoip.dat"),
                       .geoSite = Url("geosite.dat"),
                       .mmdb = Url("missing.mmdb"),
                       .asn = Url("asn.mmdb")});
  resource::SetETag(true);
  ASSERT_TRUE(geodata::InitGeoSite());
  ASSERT_TRUE(geodata::InitGeoIP());
  // A rule's matcher in use: after the update it answers from the new list.
  auto before = geodata::LoadGeoSiteMatcher("xb");
  EXPECT_FALSE(before);

  Status first = Await(UpdateGeoDatabases());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ReadAll(home + "/GeoSite.dat"), newSite);
  EXPECT_EQ(ReadAll(home + "/GeoIP.dat"), newIp);
  auto cn = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE((*cn)->ApplyDomain("www.example.com"));
  EXPECT_TRUE((*cn)->ApplyDomain("fresh.test")) << "the matcher loaded before is rebuilt";
  auto xb = geodata::LoadGeoSiteMatcher("xb");
  ASSERT_TRUE(xb) << xb.error().Text();
  EXPECT_TRUE((*xb)->ApplyDomain("b.test"));

  // Unchanged on the server: a conditional request, a 304, and the file is not rewritten.
  struct stat untouched {};
  ASSERT_EQ(::stat((home + "/GeoIP.dat").c_str(), &untouched), 0);
  Status second = Await(UpdateGeoDatabases());
  ASSERT_TRUE(second) << second.error().Text();
  struct stat after {};
  ASSERT_EQ(::stat((home + "/GeoIP.dat").c_str(), &after), 0);
  EXPECT_EQ(untouched.st_ino, after.st_ino);
  EXPECT_NE(nginx->AccessLog().find("\"GET /geoip.dat HTTP/1.1\" 304"), std::string::npos)
      << nginx->AccessLog();
  geodata::SetGeodataMode(false);
}

TEST_F(GeoUpdater, RefusedGeoDownloadsLeaveTheOldFile) {
  const std::string ip = Encode("GeoIPList", kIPList);
  struct Case {
    const char* name;
    std::string body;  // empty: nothing served (nginx's 404 page)
    const char* error;
  };
  const Case cases[] = {
      {"without cn", Encode("GeoIPList", kIPListNoCN), "invalid GeoIP database file: "},
      {"html 404", "", "can't download GeoIP database file: 404 Not Found"},
      {"empty body", "\x01", "invalid GeoIP database file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = home + "/ip/list.dat";
    WriteAll(target, ip);
    const std::string served = std::string("g-") + std::to_string(&c - cases) + ".dat";
    if (!c.body.empty()) Serve(served, c.body);
    geodata::SetGeoXUrl({.geoIP = Url(served), .geoSite = {}, .mmdb = {}, .asn = {}});
    Status st = Await(UpdateGeoIpWithPath(target));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    EXPECT_EQ(ReadAll(target), ip);
    EXPECT_EQ(Tree(home + "/ip").size(), 1u) << "a temporary file was left";
  }
  // A good list is written with 0644.
  Serve("good.dat", Encode("GeoIPList", kIPList));
  geodata::SetGeoXUrl({.geoIP = Url("good.dat"), .geoSite = {}, .mmdb = {}, .asn = {}});
  ASSERT_TRUE(Await(UpdateGeoIpWithPath(home + "/ip/list.dat")));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/ip/list.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(GeoUpdater, SecondGeoUpdateWhileOneRunsIsRefused) {
  WriteAll(home + "/GeoSite.dat", Encode("GeoSiteList", kSiteList));
  ASSERT_TRUE(geodata::InitGeoSite());
  Serve("slow/site.dat", std::string(32 << 10, 'x'));
  geodata::SetGeoXUrl({.geoIP = {}, .geoSite = Url("slow/site.dat"), .mmdb = {}, .asn = {}});
  testing::LogCapture log;
  auto first = std::make_shared<sync::Channel<Status>>(1);
  Spawn(Workers::Default().Next(),
        [first]() -> Task<void> { first->TrySend(co_await UpdateGeoDatabases()); });
  for (int i = 0; i < 500 && !log.Contains("[GEO] Updating GEO database"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Status second = Await(UpdateGeoDatabases());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "GEO database is updating, skip");
  auto done = Await(first->Receive());
  ASSERT_TRUE(done && !*done);  // the slow body is no site list
}

// --- dashboard ---

class DashboardUpdater : public Updater {
 protected:
  std::map<std::string, std::string> Fetch(const std::string& archive, Status* status,
                                           const std::string& externalUI = "dash") {
    Serve("ui.bin", archive);
    auto ui = NewUiUpdater(externalUI, Url("ui.bin"), "");
    *status = Await(ui.DownloadUI());
    return Tree(home + "/dash");
  }
};

TEST_F(DashboardUpdater, ArchivesUnpackAsExpected) {
  struct Case {
    const char* name;
    std::string archive;
    std::map<std::string, std::string> tree;  // empty: the fetch fails, old dashboard stays
    const char* error = "";
  };
  const std::map<std::string, std::string> old{{"index.html", "old"}};
  const Case cases[] = {
      {"single root lifted",
       Archive("zip", {"dir:dist", "file:dist/index.html=new", "file:dist/a/b.js=js"}),
       {{"a", "<dir>"}, {"a/b.js", "js"}, {"index.html", "new"}}},
      {"two top entries kept",
       Archive("tgz", {"file:index.html=new", "file:x/y.css=css"}),
       {{"index.html", "new"}, {"x", "<dir>"}, {"x/y.css", "css"}}},
      {"links skipped",
       Archive("tgz", {"file:index.html=new", "link:passwd=/etc/passwd"}),
       {{"index.html", "new"}}},
      {"zip links skipped",
       Archive("zip", {"file:index.html=new", "link:passwd=/etc/passwd"}),
       {{"index.html", "new"}}},
      {"parent path",
       Archive("zip", {"file:index.html=new", "file:../evil=x"}),
       {},
       "can't extract compressed file: invalid file path: "},
      {"absolute path",
       Archive("tgz", {"file:/tmp/evil=x"}),
       {},
       "can't extract compressed file: invalid file path: "},
      {"html page",
       "<html>404 Not Found</html>",
       {},
       "can't extract compressed file: unknown or unsupported file type"},
      {"nothing to unpack", Archive("zip", {"link:only=/etc"}), {}, "move UI folder failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home + "/dash");
    WriteAll(home + "/dash/index.html", "old");
    Status st;
    auto tree = Fetch(c.archive, &st);
    if (c.tree.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
      EXPECT_EQ(tree, old);
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(tree, c.tree);
    }
    EXPECT_FALSE(fs::exists(home + "/downloadUI.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() + "/evil"));
  }
}

TEST_F(DashboardUpdater, ModesAreCutAndUnpackingIsBounded) {
  Status st;
  auto tree = Fetch(Archive("tgz", {"mode:run.sh=4755=x", "mode:page.html=0666=p"}), &st);
  ASSERT_TRUE(st) << st.error().Text();
  struct stat run {
  }, page{};
  ASSERT_EQ(::stat((home + "/dash/run.sh").c_str(), &run), 0);
  ASSERT_EQ(::stat((home + "/dash/page.html").c_str(), &page), 0);
  EXPECT_EQ(run.st_mode & 07777, 0755u);
  EXPECT_EQ(page.st_mode & 07777, 0644u);

  // A small bound shows the rule the 256 MiB default applies to a compression bomb.
  testing::TempDir scratch;
  const std::string bomb = Archive("zip", {"zeros:big=3000000"});
  Status bounded = ExtractTo(bomb, ArchiveKind::Zip, scratch.path() + "/out",
                             ExtractLimits{.maxEntries = 10, .maxBytes = 1 << 20});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().Text(), "archive unpacks to more than 1048576 bytes");
  Status many = ExtractTo(Archive("zip", {"file:a=1", "file:b=2", "file:c=3"}), ArchiveKind::Zip,
                          scratch.path() + "/many", ExtractLimits{.maxEntries = 2});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "archive has more than 2 entries");
}

TEST_F(DashboardUpdater, UnsafePlacesAreRefusedUntouched) {
  WriteAll(dir.path() + "/outside/keep.txt", "keep");
  auto outside = NewUiUpdater(dir.path() + "/outside", Url("ui.bin"), "");
  Serve("ui.bin", Archive("zip", {"file:index.html=new"}));
  Status st = Await(outside.DownloadUI());
  ASSERT_FALSE(st);
  EXPECT_EQ(Tree(dir.path() + "/outside"),
            (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
  auto named = NewUiUpdater("", Url("ui.bin"), "a/b");
  EXPECT_FALSE(Await(named.DownloadUI()));
  EXPECT_FALSE(fs::exists(home + "/ui"));

  // Both empty: "ui" in the home directory, no auto-download, DownloadUI still works.
  auto plain = NewUiUpdater("", Url("ui.bin"), "");
  EXPECT_EQ(plain.Path(), home + "/ui");
  EXPECT_FALSE(plain.AutoDownload());
  Await(plain.AutoDownloadUI());
  EXPECT_FALSE(fs::exists(home + "/ui"));
  ASSERT_TRUE(Await(plain.DownloadUI()));
  EXPECT_EQ(ReadAll(home + "/ui/index.html"), "new");
  // A directory that holds a file is not fetched again by the automatic download.
  auto automatic = NewUiUpdater("ui", Url("missing.bin"), "");
  EXPECT_TRUE(automatic.AutoDownload());
  testing::LogCapture log;
  Await(automatic.AutoDownloadUI());
  EXPECT_TRUE(log.Contains("UI already exists, skip downloading"));
}

// --- core ---

// The release host over TLS: nginx with a certificate of a test CA. The updater trusts only
// the certificates it is given in place of the built-in bundle.
class CoreUpdateTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = testing::MakeCert({.commonName = "Test Release CA", .isCA = true, .serial = 1});
    const auto leaf =
        testing::MakeCert({.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}, .issuer = &ca});
    WriteAll(dir.path() + "/tls/cert.pem", leaf.cert);
    WriteAll(dir.path() + "/tls/key.pem", leaf.key);
    tlsPort = testing::loopback_port::Pick();
    auto started = testing::NginxPeer::Start(
        dir, {},
        testing::NginxExtra{.logFormat = {},
                            .server = "listen 127.0.0.1:" + std::to_string(tlsPort) +
                                      " ssl;\nssl_certificate " + dir.path() +
                                      "/tls/cert.pem;\nssl_certificate_key " + dir.path() +
                                      "/tls/key.pem;\n"});
    ASSERT_TRUE(started) << started.error().Text();
    nginx = std::move(*started);
    WriteAll(nginx->htdocs + "/Drovia/velmora/releases/latest/download/version.txt", "1.0\n");
  }

  testing::TempDir dir;
  testing::PemPair ca;
  uint16_t tlsPort = 0;
  std::unique_ptr<testing::NginxPeer> nginx;
};

TEST_F(CoreUpdateTls, OnlyTheGivenCertificatesVouchForTheHost) {
  const std::string exe = dir.path() + "/bin/core";
  WriteAll(exe, "old core");
  CoreUpdaterSettings settings;
  settings.releaseHost = "https://127.0.0.1:" + std::to_string(tlsPort);
  settings.releaseKey = std::string(64, 'a');
  settings.version = "1.0";
  settings.trustedCAs = ca.cert;
  // Trusted: the version file is read, and it names the running version.
  CoreUpdater trusting(settings);
  Status same = Await(trusting.Update(exe, "", false));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(), "update error: already using latest version 1.0");
  // Another CA: the host is not believed, nothing is read.
  settings.trustedCAs = testing::MakeCert({.commonName = "Other CA", .isCA = true}).cert;
  CoreUpdater other(settings);
  Status refused = Await(other.Update(exe, "", false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("get latest version: ")) << refused.error().Text();
  EXPECT_EQ(ReadAll(exe), "old core");
}

class CoreUpdate : public Updater {
 protected:
  void SetUp() override {
    Updater::SetUp();
    keys = dir.path() + "/keys";
    fs::create_directories(keys);
    for (const char* name : {"release", "other"}) {
      ASSERT_EQ(testing::RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out",
                                     keys + "/" + name + ".pem"}),
                0);
    }
    std::string hex;
    ASSERT_EQ(testing::RunProgram({"sh", "-c",
                                   "openssl pkey -in " + keys +
                                       "/release.pem -pubout -outform DER | tail -c 32 | od -An "
                                       "-v -tx1 | tr -d ' \\n'"},
                                  &hex),
              0);
    settings.releaseHost = "http://127.0.0.1:" + std::to_string(nginx->port);
    settings.releaseKey = hex;
    settings.version = "1.0";
    exe = dir.path() + "/bin/core";
    WriteAll(exe, "old core");
    fs::permissions(exe, fs::perms(0755));
  }

  // Publishes version `version` on the release channel: the package, its digest and the
  // digest's signature by `signer` ("" for none).
  void Publish(const std::string& version, const std::string& package,
               const std::string& signer = "release", const std::string& digestOf = "") {
    const std::string base = "Drovia/velmora/releases/latest/download/";
    const std::string name = "velmora-linux-amd64-v1-" + version + ".zip";
    Serve(base + "version.txt", version + "\n");
    Serve(base + name, package);
    std::string digest;
    const std::string hashed = keys + "/hashed";
    WriteAll(hashed, digestOf.empty() ? package : digestOf);
    ASSERT_EQ(testing::RunProgram({"sh", "-c", "sha256sum " + hashed + " | cut -c1-64"}, &digest),
              0);
    digest = digest.substr(0, 64) + "  " + name + "\n";
    Serve(base + name + ".sha256", digest);
    if (!signer.empty()) {
      WriteAll(keys + "/digest", digest);
      ASSERT_EQ(testing::RunProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                     keys + "/" + signer + ".pem", "-in", keys + "/digest", "-out",
                                     keys + "/sig"}),
                0);
      Serve(base + name + ".sha256.sig", ReadAll(keys + "/sig"));
    } else {
      fs::remove(nginx->htdocs + "/" + base + name + ".sha256.sig");
    }
  }

  Status Update(const CoreUpdaterSettings& s, const std::string& channel = "", bool force = false) {
    CoreUpdater updater(s);
    return Await(updater.Update(exe, channel, force));
  }

  std::string Package(const std::string& content) {
    return Archive("zip", {"file:velmora-linux-amd64-v1=" + content});
  }

  std::string keys, exe;
  CoreUpdaterSettings settings;
};

TEST_F(CoreUpdate, SignedPackageInstallsAndKeepsABackup) {
  Publish("1.1", Package("new core"));
  Status st = Update(settings);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadAll(exe), "new core");
  EXPECT_EQ(ReadAll(dir.path() + "/bin/ovrel-backup/core"), "old core");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(dir.path() + "/bin/ovrel-update"));
}

TEST_F(CoreUpdate, RefusedUpdatesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::function<void(CoreUpdaterSettings&)> adjust;
    const char* error;
  };
  const Case cases[] = {
      {"no signature", [&] { Publish("1.1", Package("bad"), ""); }, {}, "verifying: "},
      {"another key",
       [&] { Publish("1.1", Package("bad"), "other"); },
       {},
       "verifying: the digest file is not signed by the release key"},
      {"digest mismatch",
       [&] { Publish("1.1", Package("bad"), "release", "something else"); },
       {},
       "verifying: the package does not match its signed digest"},
      {"no key in the build", [&] { Publish("1.1", Package("bad")); },
       [](CoreUpdaterSettings& s) { s.releaseKey.clear(); },
       "core update is not configured: the build has no release key"},
      {"same version",
       [&] { Publish("1.0", Package("bad")); },
       {},
       "update error: already using latest version 1.0"},
      {"version with a path",
       [&] { Serve("Drovia/velmora/releases/latest/download/version.txt", "../x"); },
       {},
       "invalid version text: "},
      {"directory first",
       [&] {
         Publish("1.1", Archive("zip", {"dir:velmora-linux-amd64-v1", "file:x=y"}));
       },
       {},
       "unpacking: .zip unpack failed: the target file is a directory"},
      {"other executable name",
       [&] { Publish("1.1", Archive("zip", {"file:other=y"})); },
       {},
       "replacing: "},
      {"too large",
       [&] { Publish("1.1", std::string(33554432, 'z')); },
       {},
       "downloading: attempted to read more than 33554432 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    CoreUpdaterSettings s = settings;
    if (c.adjust) c.adjust(s);
    Status st = Update(s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    EXPECT_EQ(ReadAll(exe), "old core");
    EXPECT_FALSE(fs::exists(dir.path() + "/bin/ovrel-update"));
  }
}

TEST_F(CoreUpdate, VersionsChannelsForceAndLeftovers) {
  // Trailing line feeds are cut, nothing else.
  Publish("1.0", Package("again"));
  Serve("Drovia/velmora/releases/latest/download/version.txt", "1.0\n\n");
  EXPECT_FALSE(Update(settings));
  Serve("Drovia/velmora/releases/latest/download/version.txt", "1.0\r\n");
  EXPECT_FALSE(Update(settings)) << "\"1.0\\r\" is another version, but no package has that name";
  // Forced, the same version installs again.
  Serve("Drovia/velmora/releases/latest/download/version.txt", "1.0\n");
  Status forced = Update(settings, "", true);
  ASSERT_TRUE(forced) << forced.error().Text();
  EXPECT_EQ(ReadAll(exe), "again");

  // A directory left by an interrupted run fails this attempt and is removed for the next.
  Publish("1.2", Package("third"));
  fs::create_directories(dir.path() + "/bin/ovrel-update");
  Status left = Update(settings);
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Text().starts_with("downloading: mkdir error: ")) << left.error().Text();
  ASSERT_TRUE(Update(settings));
  EXPECT_EQ(ReadAll(exe), "third");

  EXPECT_EQ(ChooseChannel("ALPHA", "1.0"), "alpha");
  EXPECT_EQ(ChooseChannel("beta", "alpha-123"), "alpha");
  EXPECT_EQ(ChooseChannel("beta", "1.0"), "release");
  EXPECT_EQ(ChooseChannel("", "1.0"), "release");
}

}  // namespace
}  // namespace tessik::updater::updater_test
