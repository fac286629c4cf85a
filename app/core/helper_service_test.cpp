// The app's side of the helper service: the secret reaches only a root listener, whatever an
// impostor answers, and the installation step lays out the unit and the secret as the helper
// expects them.
#include "core/helper_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <filesystem>

#include "testing/test_util.h"

namespace tessik::app::helper_service_test {
namespace {

using testing::TempDir;
using testing::waitFor;

const std::string kDigest(64, 'd');
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

template <class T>
T await(const async::Future<T>& f) {
  EXPECT_TRUE(waitFor([&] { return f.ready(); }, 20000));
  return f.get();
}

// The stand-in listener, started directly or under another user id.
struct Peer {
  QProcess process;
  std::uint16_t port = 0;
  explicit Peer(const QStringList& runAs) {
    // The script goes as text: another user may not reach the checkout (a clone under a
    // private temporary directory, for one).
    QFile script(QString(TESSIK_APP_DIR) + "/core/testdata/helper_peer.py");
    if (!script.open(QIODevice::ReadOnly)) return;
    QStringList args = runAs;
    args << "/usr/bin/python3"
         << "-c" << QString::fromUtf8(script.readAll()) << QString::fromStdString(kDigest);
    process.start(args.takeFirst(), args);
    if (waitFor([&] { return process.canReadLine(); }))
      port = static_cast<std::uint16_t>(process.readLine().trimmed().toUInt());
  }
  ~Peer() {
    process.kill();
    process.waitForFinished(5000);
  }
  // The requests seen so far, one "AUTH <header> <path>" line each.
  std::string seen() { return process.readAllStandardOutput().toStdString(); }
};

TEST(HelperService, TheSecretGoesOnlyToARootListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to tell a root listener from another";
  TempDir root;
  HelperLayout layout{root.path()};
  std::filesystem::create_directories(layout.stateDir());
  {
    std::FILE* f = std::fopen(layout.secretPath().c_str(), "w");
    std::fputs(kSecret.c_str(), f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    QStringList runAs;
    bool trusted;
  } cases[] = {
      {"root", {}, true},
      {"nobody with the right digest",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.runAs);
    ASSERT_NE(peer.port, 0);
    HttpService http;
    HelperServiceClient::Options o;
    o.http = &http;
    o.expectedDigest = kDigest;
    o.coreProgram = "/bin/true";
    o.homeDir = root.path();
    o.layout = layout;
    o.ports = {peer.port};
    HelperServiceClient client(o);
    EXPECT_EQ(await(client.isHelperReachable()), c.trusted);
    EXPECT_EQ(await(client.startCoreViaService("1234")), c.trusted);
    EXPECT_EQ(await(client.stopCoreViaService()), c.trusted);
    const std::string seen = peer.seen();
    EXPECT_EQ(seen.find(kSecret) != std::string::npos, c.trusted) << seen;
    if (c.trusted) {
      EXPECT_NE(seen.find("AUTH Bearer " + kSecret + " /start"), std::string::npos);
      EXPECT_NE(seen.find("AUTH Bearer " + kSecret + " /stop"), std::string::npos);
    }
  }
}

TEST(HelperService, InstallStepLaysOutProgramUnitAndSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installation step runs as root";
  TempDir root;
  HelperLayout layout{root.path()};
  const std::string installed = layout.programDir() + "/" + kHelperServiceName;
  const unsigned owner = 4321;
  // A stale unit of someone else's is replaced.
  std::filesystem::create_directories(std::filesystem::path(layout.unitPath()).parent_path());
  {
    std::FILE* f = std::fopen(layout.unitPath().c_str(), "w");
    std::fputs("[Service]\nExecStart=/bin/false\n", f);
    std::fclose(f);
  }
  const auto r =
      await(runProcess("/bin/sh", {"-c", kInstallScript, "sh", root.path(), "/bin/true",
                                   std::to_string(owner), "1", "none", helperUnitText(installed)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;

  struct stat st {};
  ASSERT_EQ(::stat(layout.secretPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, owner);
  const std::string secret = testing::readFileText(layout.secretPath());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string unit = testing::readFileText(layout.unitPath());
  EXPECT_NE(unit.find("ExecStart=" + installed + "\n"), std::string::npos);

  // The unit is one systemd accepts.
  QProcess verify;
  verify.start("systemd-analyze", {"verify", QString::fromStdString(layout.unitPath())});
  ASSERT_TRUE(verify.waitForFinished(60000));
  EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardError().toStdString();

  // A second installation keeps working and makes a fresh secret.
  const auto again =
      await(runProcess("/bin/sh", {"-c", kInstallScript, "sh", root.path(), "/bin/true",
                                   std::to_string(owner), "0", "none", helperUnitText(installed)}));
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(testing::readFileText(layout.secretPath()), secret);
}

// The service manager of a machine without the helper: installing makes it run (the stand-in
// listener is started by the test as root).
struct FakeManager : ServiceManager {
  int installs = 0;
  bool running = false;
  std::vector<bool> replaced;
  async::Future<WindowsHelperServiceStatus> queryUnitState() override {
    return async::Future<WindowsHelperServiceStatus>::ready(
        running ? WindowsHelperServiceStatus::running : WindowsHelperServiceStatus::none);
  }
  async::Future<bool> installElevated(bool replace, unsigned) override {
    ++installs;
    replaced.push_back(replace);
    async::Promise<bool> done;
    // Completes later, as an elevation prompt does, so both callers overlap it.
    async::postToEventLoop([this, done] {
      running = true;
      done.set(true);
    });
    return done.future();
  }
};

TEST(HelperService, ConcurrentCallersShareOneInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in helper must listen as root";
  Peer peer({});
  ASSERT_NE(peer.port, 0);
  HttpService http;
  FakeManager manager;
  HelperServiceClient::Options o;
  o.http = &http;
  o.manager = &manager;
  o.expectedDigest = kDigest;
  o.ports = {peer.port};
  HelperServiceClient client(o);
  auto first = client.ensureHelperService();
  auto second = client.ensureHelperService();
  EXPECT_EQ(await(first), AuthorizeCode::success);
  EXPECT_EQ(await(second), AuthorizeCode::success);
  EXPECT_EQ(manager.installs, 1);
  EXPECT_EQ(manager.replaced, std::vector<bool>{false});
  // Installed and answering: nothing more to do.
  EXPECT_EQ(await(client.ensureHelperService()), AuthorizeCode::none);
  EXPECT_EQ(manager.installs, 1);
}

}  // namespace
}  // namespace tessik::app::helper_service_test
