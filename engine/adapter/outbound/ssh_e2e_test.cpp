// The SSH adapter against Debian's sshd on loopback, started by the test with a generated
// configuration, host keys and user keys: downloads through forwarding channels, the private
// key's forms, the host-key checks (pinned, and the first key across a restart), one SSH
// connection for concurrent dials, the banner sshd sees, and "dialer-proxy" through microsocks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "adapter/outbound/ssh.h"
#include "adapter/parser.h"
#include "constant/path.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::outbound::ssh_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SshE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = "/usr/sbin/sshd";
    if (access(sshd_.c_str(), X_OK) != 0) GTEST_SKIP() << "sshd missing";
    if (!testing::FindProgram("ssh-keygen") || !testing::FindProgram("curl")) {
      GTEST_SKIP() << "ssh-keygen or curl missing";
    }
    // sshd insists on its privilege separation directory.
    (void)mkdir("/run/sshd", 0755);
    home_ = dir_.path() + "/home";
    (void)mkdir(home_.c_str(), 0700);
    (void)mkdir((home_ + "/keys").c_str(), 0700);
    constant::path().SetHomeDir(home_);
    Keygen({"-t", "ed25519", "-f", dir_.path() + "/host1"});
    Keygen({"-t", "ecdsa", "-f", dir_.path() + "/host2"});
    Keygen({"-t", "ecdsa", "-m", "PEM", "-f", home_ + "/keys/id"});
    Keygen({"-t", "ecdsa", "-m", "PEM", "-N", "right phrase", "-f", dir_.path() + "/locked"});
    Keygen({"-t", "ed25519", "-f", dir_.path() + "/openssh"});
    Keygen({"-t", "ecdsa", "-m", "PEM", "-f", home_ + "/keys/stranger"});
    std::ofstream(dir_.path() + "/authorized_keys")
        << ReadText(home_ + "/keys/id.pub") << ReadText(dir_.path() + "/locked.pub")
        << ReadText(dir_.path() + "/openssh.pub");
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    origin_ = std::move(*origin);
    origin_->Write("big.bin", testing::TenMiBBody());
  }

  void Keygen(std::vector<std::string> args) {
    std::vector<std::string> argv = {*testing::FindProgram("ssh-keygen"), "-q"};
    bool phrase = false;
    for (const auto& a : args) phrase = phrase || a == "-N";
    if (!phrase) argv.insert(argv.end(), {"-N", ""});
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = testing::RunBounded(argv, "", 30s, true);
    ASSERT_TRUE(ExitedWith(ran, 0)) << ran.out;
  }

  // sshd on a free port with host key `hostKey`; its log (DEBUG1) in <dir>/sshd-N.log. With
  // `passwordUser`, sshd runs in a mount namespace of its own whose passwd and shadow know one
  // more user, "sshtest" with the password "test pass", who logs in by password.
  std::unique_ptr<testing::PeerProcess> StartSshd(const std::string& hostKey, uint16_t port,
                                                  bool passwordUser = false) {
    const std::string config = dir_.path() + "/sshd_config";
    std::ofstream(config) << "ListenAddress 127.0.0.1:" << port << "\n"
                          << "HostKey " << dir_.path() << "/" << hostKey << "\n"
                          << "PidFile none\nUsePAM no\nStrictModes no\n"
                          << "PermitRootLogin prohibit-password\nPasswordAuthentication "
                          << (passwordUser ? "yes" : "no") << "\n"
                          << "AuthorizedKeysFile " << dir_.path() << "/authorized_keys\n"
                          << "AllowTcpForwarding yes\nLogLevel DEBUG1\n";
    std::vector<std::string> argv = {sshd_, "-D", "-e", "-f", config};
    if (passwordUser) {
      auto unshare = testing::FindProgram("unshare");
      auto openssl = testing::FindProgram("openssl");
      if (!unshare || !openssl) {
        ADD_FAILURE() << "unshare or openssl missing";
        return nullptr;
      }
      auto hash = testing::RunBounded({*openssl, "passwd", "-6", "test pass"}, "", 10s);
      if (!ExitedWith(hash, 0) || hash.out.empty()) {
        ADD_FAILURE() << hash.out;
        return nullptr;
      }
      hash.out.pop_back();
      std::ofstream(dir_.path() + "/passwd")
          << ReadText("/etc/passwd") << "sshtest:x:4242:4242::" << dir_.path() << ":/bin/sh\n";
      std::ofstream(dir_.path() + "/shadow")
          << ReadText("/etc/shadow") << "sshtest:" << hash.out << ":19000:0:99999:7:::\n";
      argv = {*unshare,
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
              "exec \"$3\" -D -e -f \"$4\"",
              "sh",
              dir_.path() + "/passwd",
              dir_.path() + "/shadow",
              sshd_,
              config};
    }
    auto process = testing::PeerProcess::Start(
        argv, dir_.path() + "/sshd-" + std::to_string(++sshdRuns_) + ".log");
    if (!process) {
      ADD_FAILURE() << process.error().Text();
      return nullptr;
    }
    if (auto st = (*process)->WaitListening(port); !st) {
      ADD_FAILURE() << st.error().Text() << (*process)->Log();
      return nullptr;
    }
    return std::move(*process);
  }

  nlohmann::json Node(uint16_t port) const {
    return {{"type", "ssh"}, {"name", "ssh-node"}, {"server", "127.0.0.1"},
            {"port", port},  {"username", "root"}, {"private-key", "keys/id"}};
  }

  std::string Download(const constant::ProxyPtr& proxy,
                       std::vector<constant::ProxyPtr> others = {}) {
    testing::AdapterRoute route(proxy, std::move(others));
    auto ran = route.Curl({origin_->Url("/big.bin")}, 60s);
    if (!ExitedWith(ran, 0)) {
      // Whether the request reached the origin tells a request never written into the channel
      // from an answer lost on its way back.
      std::string seen;
      for (const auto& fields : origin_->Requests()) {
        seen += " [";
        for (const auto& f : fields) seen += f + (&f == &fields.back() ? "" : " ");
        seen += "]";
      }
      return "curl failed: " + std::to_string(ran.status) + "; origin's log so far:" +
             (seen.empty() ? std::string(" empty") : seen);
    }
    return ran.out == testing::TenMiBBody() ? "" : "bytes differ";
  }

  std::string sshd_;
  std::string home_;
  int sshdRuns_ = 0;
  testing::TempDir dir_;
  std::unique_ptr<testing::NginxOrigin> origin_;
};

TEST_F(SshE2ETest, CurlTenMiBAndTheBannerSshdSees) {
  const uint16_t port = testing::FreeLoopbackPort();
  auto sshd = StartSshd("host1", port);
  ASSERT_TRUE(sshd);
  auto proxy = testing::MustParse(utils::Value::parse(Node(port).dump()));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(Download(proxy), "") << sshd->Log();
  EXPECT_FALSE(proxy->SupportUDP());
  EXPECT_NE(
      testing::ListenError(proxy, testing::Destination("127.0.0.1", 53, constant::NetWork::UDP)),
      "");
  // "SSH-2.0-OpenSSH_" and 7.0-7.9 or 8.0-8.8.
  const std::string log = sshd->Log();
  const size_t at = log.find("remote software version OpenSSH_");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string version = log.substr(at + 32, 3);
  EXPECT_TRUE((version[0] == '7' && version[1] == '.' && version[2] >= '0' && version[2] <= '9') ||
              (version[0] == '8' && version[1] == '.' && version[2] >= '0' && version[2] <= '8'))
      << version;
}

TEST_F(SshE2ETest, PrivateKeyForms) {
  const uint16_t port = testing::FreeLoopbackPort();
  auto sshd = StartSshd("host1", port);
  ASSERT_TRUE(sshd);
  struct Case {
    std::string name;
    std::string key;
    std::string passphrase;
    std::string constructionError;  // "" when it loads and connects
  };
  const std::string outside = dir_.path() + "/locked";
  const std::vector<Case> cases = {
      {"PEM text", ReadText(home_ + "/keys/id"), "", ""},
      {"file under home", "keys/id", "", ""},
      {"OpenSSH text", ReadText(dir_.path() + "/openssh"), "", ""},
      {"encrypted, right phrase", ReadText(outside), "right phrase", ""},
      {"encrypted, wrong phrase", ReadText(outside), "wrong phrase",
       "ssh: cannot parse private key"},
      {"outside the safe paths", outside, "",
       "path is not subpath of home directory or SAFE_PATHS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json node = Node(port);
    node["private-key"] = c.key;
    if (!c.passphrase.empty()) node["private-key-passphrase"] = c.passphrase;
    auto parsed = adapter::ParseProxy(utils::Value::parse(node.dump()));
    if (!c.constructionError.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().Text().find(c.constructionError), std::string::npos)
          << parsed.error().Text();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(testing::DialError(*parsed, testing::Destination("127.0.0.1", origin_->port)), "")
        << sshd->Log();
  }
}

// Public-key authentication comes first; the password of a user that only sshd's mount
// namespace knows is taken when no key is given or the key is refused.
TEST_F(SshE2ETest, PasswordAndKeyOrder) {
  const uint16_t port = testing::FreeLoopbackPort();
  auto sshd = StartSshd("host1", port, /*passwordUser=*/true);
  ASSERT_TRUE(sshd);
  auto destination = [this] { return testing::Destination("127.0.0.1", origin_->port); };
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    std::string key;
    std::string error;    // "" when the dial succeeds
    std::string logLine;  // what sshd logs for it
  };
  const std::vector<Case> cases = {
      {"password", "sshtest", "test pass", "", "", "Accepted password for sshtest"},
      {"wrong password", "sshtest", "nope", "", "ssh: unable to authenticate", "Failed password"},
      {"key refused, then password", "sshtest", "test pass", "keys/stranger", "",
       "Accepted password for sshtest"},
      {"key first", "root", "not used", "keys/id", "", "Accepted publickey for root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Count(sshd->Log(), c.logLine);
    nlohmann::json node = Node(port);
    node["username"] = c.user;
    node["password"] = c.password;
    if (c.key.empty()) {
      node.erase("private-key");
    } else {
      node["private-key"] = c.key;
    }
    auto proxy = testing::MustParse(utils::Value::parse(node.dump()));
    ASSERT_TRUE(proxy);
    const std::string error = testing::DialError(proxy, destination());
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return Count(sshd->Log(), c.logLine) > before; }, 5s))
        << sshd->Log();
  }
}

TEST_F(SshE2ETest, HostKeysPinnedAndFirstSeen) {
  const uint16_t port = testing::FreeLoopbackPort();
  const std::string host1 = ReadText(dir_.path() + "/host1.pub");
  const std::string host2 = ReadText(dir_.path() + "/host2.pub");
  auto sshd = StartSshd("host1", port);
  ASSERT_TRUE(sshd);
  auto destination = [this] { return testing::Destination("127.0.0.1", origin_->port); };

  nlohmann::json pinned = Node(port);
  pinned["host-key"] = {host1};
  auto right = testing::MustParse(utils::Value::parse(pinned.dump()));
  ASSERT_TRUE(right);
  EXPECT_EQ(testing::DialError(right, destination()), "");
  pinned["host-key"] = {host2};
  auto wrong = testing::MustParse(utils::Value::parse(pinned.dump()));
  ASSERT_TRUE(wrong);
  const std::string b64 = host1.substr(host1.find(' ') + 1, host1.rfind(' ') - host1.find(' ') - 1);
  EXPECT_EQ(testing::DialError(wrong, destination()),
            "host key mismatch, server send :ssh-ed25519 " + b64);

  pinned["host-key"] = {"ssh-ed25519 not-base64!"};
  auto bad = adapter::ParseProxy(utils::Value::parse(pinned.dump()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("parse host key :", 0), 0u) << bad.error().Text();

  // The first key, then the same address with another key: refused by the running adapter and
  // by one built anew (as after a restart), which finds the first key in the cache file.
  auto first = testing::MustParse(utils::Value::parse(Node(port).dump()));
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::DialError(first, destination()), "");
  sshd.reset();
  sshd = StartSshd("host2", port);
  ASSERT_TRUE(sshd);
  const std::string refused = testing::DialError(first, destination());
  EXPECT_EQ(refused.rfind("host key mismatch, server send :ecdsa-sha2-nistp256 ", 0), 0u)
      << refused;
  auto again = testing::MustParse(utils::Value::parse(Node(port).dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::DialError(again, destination()), refused);
}

TEST_F(SshE2ETest, ConcurrentDialsShareOneConnectionAndDialerProxy) {
  const uint16_t port = testing::FreeLoopbackPort();
  auto sshd = StartSshd("host1", port);
  ASSERT_TRUE(sshd);
  auto proxy = testing::MustParse(utils::Value::parse(Node(port).dump()));
  ASSERT_TRUE(proxy);
  std::string a, b;
  std::thread one(
      [&] { a = testing::DialError(proxy, testing::Destination("127.0.0.1", origin_->port)); });
  std::thread two(
      [&] { b = testing::DialError(proxy, testing::Destination("localhost", origin_->port)); });
  one.join();
  two.join();
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
  EXPECT_EQ(Count(sshd->Log(), "Accepted publickey"), 1u) << sshd->Log();
  // Close ends the SSH connection; the adapter stays usable and the next dial connects anew.
  ASSERT_TRUE(proxy->Close());
  EXPECT_EQ(testing::DialError(proxy, testing::Destination("127.0.0.1", origin_->port)), "");
  EXPECT_EQ(Count(sshd->Log(), "Accepted publickey"), 2u) << sshd->Log();

  auto microsocks = testing::FindProgram("microsocks");
  if (!microsocks) GTEST_SKIP() << "microsocks missing";
  const uint16_t socksPort = testing::FreeLoopbackPort();
  auto socks =
      testing::PeerProcess::Start({*microsocks, "-i", "127.0.0.1", "-p", std::to_string(socksPort)},
                                  dir_.path() + "/microsocks.log");
  ASSERT_TRUE(socks);
  ASSERT_TRUE((*socks)->WaitListening(socksPort));
  auto chain = testing::MustParse(utils::Value::parse(nlohmann::json{
      {"type", "socks5"}, {"name", "chain"}, {"server", "127.0.0.1"}, {"port", socksPort}}
                                                          .dump()));
  ASSERT_TRUE(chain);
  nlohmann::json node = Node(port);
  node["name"] = "ssh-chained";
  node["dialer-proxy"] = "chain";
  auto chained = testing::MustParse(utils::Value::parse(node.dump()));
  ASSERT_TRUE(chained);
  const size_t before = Count(sshd->Log(), "Accepted publickey");
  EXPECT_EQ(Download(chained, {chain}), "") << sshd->Log();
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return Count(sshd->Log(), "Accepted publickey") == before + 1; }, 5s));
  // microsocks carried the SSH connection.
  EXPECT_NE((*socks)->Log().find(std::to_string(port)), std::string::npos) << (*socks)->Log();
}

}  // namespace
}  // namespace tessik::outbound::ssh_e2e_test

namespace tessik::outbound::ssh_e2e_test {
namespace {

// The version text: "SSH-2.0-OpenSSH_" and 7.0-7.9 or 8.0-8.8, both majors drawn.
TEST(SshBanner, DrawsOnlyTheAllowedVersions) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string banner = RandomSshBanner();
    ASSERT_EQ(banner.rfind("SSH-2.0-OpenSSH_", 0), 0u) << banner;
    const std::string version = banner.substr(16);
    ASSERT_EQ(version.size(), 3u) << banner;
    ASSERT_TRUE((version[0] == '7' && version[2] >= '0' && version[2] <= '9') ||
                (version[0] == '8' && version[2] >= '0' && version[2] <= '8'))
        << banner;
    ASSERT_EQ(version[1], '.');
    seen.insert(version);
  }
  EXPECT_EQ(seen.size(), 19u);
}

}  // namespace
}  // namespace tessik::outbound::ssh_e2e_test
