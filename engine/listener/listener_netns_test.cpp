// The listeners as a router sees them, in network namespaces the test makes: a client
// (192.0.2.2) reaches the router (192.0.2.1, where the engine runs) over one link, and the
// router reaches an origin (198.51.100.2 and .3) over another. LAN access, the
// skip-authentication list, redirected and transparently proxied traffic, and TCP Fast Open.

#include <gtest/gtest.h>

#include "adapter/inbound/access.h"
#include "adapter/inbound/listen.h"
#include "listener/auth/auth.h"
#include "listener/inbound/proxy_kinds.h"
#include "listener/listener.h"
#include "testing/engine_tunnel.h"
#include "testing/netns.h"
#include "testing/ns_workers.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::listener {
namespace {

using namespace std::chrono_literals;
using testing::NetNs;

net::Prefix P(const char* text) {
  return *net::Prefix::Parse(text);
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    client_ = NetNs::Create("cli", why);
    if (client_) router_ = NetNs::Create("rtr", why);
    if (router_) origin_ = NetNs::Create("org", why);
    if (!origin_) GTEST_SKIP() << why;
    for (const char* tool : {"curl", "nft", "nginx"}) {
      if (!testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    std::string id = std::to_string(::getpid() % 100000);
    auto ok = [](int status) { return status == 0; };
    bool set =
        ok(testing::RunProgram({"ip", "link", "add", "c" + id, "netns", client_->Name(), "type",
                                "veth", "peer", "name", "r" + id, "netns", router_->Name()})) &&
        ok(testing::RunProgram({"ip", "link", "add", "s" + id, "netns", router_->Name(), "type",
                                "veth", "peer", "name", "o" + id, "netns", origin_->Name()})) &&
        ok(client_->Exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "c" + id})) &&
        ok(client_->Exec({"ip", "link", "set", "c" + id, "up"})) &&
        ok(client_->Exec({"ip", "route", "add", "default", "via", "192.0.2.1"})) &&
        ok(router_->Exec({"ip", "addr", "add", "192.0.2.1/24", "dev", "r" + id})) &&
        ok(router_->Exec({"ip", "addr", "add", "198.51.100.1/24", "dev", "s" + id})) &&
        ok(router_->Exec({"ip", "link", "set", "r" + id, "up"})) &&
        ok(router_->Exec({"ip", "link", "set", "s" + id, "up"})) &&
        ok(origin_->Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "o" + id})) &&
        ok(origin_->Exec({"ip", "addr", "add", "198.51.100.3/24", "dev", "o" + id})) &&
        ok(origin_->Exec({"ip", "link", "set", "o" + id, "up"}));
    for (auto* ns : {client_.get(), router_.get(), origin_.get()}) {
      set = set && ok(ns->Exec({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"})) &&
            ok(ns->Exec({"sysctl", "-qw", "net.ipv4.tcp_fastopen=3"}));
    }
    ASSERT_TRUE(set) << "cannot build the namespaces' links";
    routerIf_ = "r" + id;

    // The origin answers every request with the address the client asked for.
    std::string conf =
        dir_.Write("nginx.conf",
                   fmt::format("daemon off;\nworker_processes 1;\nuser root;\npid {0}/nginx.pid;\n"
                               "error_log {0}/error.log;\nevents {{ worker_connections 64; }}\n"
                               "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n"
                               "  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
                               "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
                               "  server {{\n    listen 80;\n    listen 8080;\n"
                               "    location / {{ return 200 \"$server_addr\\n\"; }}\n  }}\n}}\n",
                               dir_.path()));
    auto nginx = testing::PeerProcess::Start(
        {"/usr/sbin/ip", "netns", "exec", origin_->Name(), "nginx", "-c", conf, "-p", dir_.path()},
        dir_.path() + "/nginx.log");
    ASSERT_TRUE(nginx) << nginx.error().Text();
    nginx_ = std::move(*nginx);
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return origin_->Exec({"curl", "-s", "--max-time", "2", "-o", "/dev/null",
                                "http://198.51.100.2/"}) == 0;
        },
        10s))
        << nginx_->Log();

    workers_ = std::make_unique<testing::WorkersInNamespace>(*router_);
    ASSERT_TRUE(workers_->Ok());
    tunnel_ = std::make_unique<testing::EngineTunnel>();
  }

  void TearDown() override {
    if (workers_) {
      StopListener();
      PatchInboundListeners({}, tunnel_->Ptr(), true);
      tessik::inbound::SetTfo(false);
      SetAllowLan(false);
      tessik::inbound::SetAllowedIPs({});
      tessik::inbound::SetDisAllowedIPs({});
      tessik::inbound::SetSkipAuthPrefixes({});
      auth::DefaultAuthStore()->SetAuthenticator(nullptr);
    }
    tunnel_.reset();
    workers_.reset();
  }

  // curl in the client namespace; its output is the body (or the status code with -w).
  testing::Ran ClientCurl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec",       client_->Name(),
                                     "curl",         "-sS",   "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunBounded(argv, "", 20s);
  }

  std::unique_ptr<NetNs> client_, router_, origin_;
  std::string routerIf_;
  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> nginx_;
  std::unique_ptr<testing::WorkersInNamespace> workers_;
  std::unique_ptr<testing::EngineTunnel> tunnel_;
};

TEST_F(RouterTest, LanAccessAndSkipAuthentication) {
  uint16_t port = 7890;
  std::string proxy = "http://192.0.2.1:" + std::to_string(port);
  auto fetch = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-w", "%{http_code}", "-o", "/dev/null", "--proxy", proxy};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://198.51.100.2/");
    return ClientCurl(args).out;
  };
  tessik::inbound::SetAllowedIPs({P("0.0.0.0/0"), P("::/0")});

  // LAN access off: the global port and a configured one on 0.0.0.0 stay on loopback.
  ReCreateMixed(port, tunnel_->Ptr());
  EXPECT_EQ(fetch(), "000");
  StopListener();
  inbound::MixedOption o;
  o.Base.NameStr = "lan";
  o.Base.Listen = "0.0.0.0";
  o.Base.Port = std::to_string(port);
  auto configured = inbound::NewMixed(o);
  ASSERT_TRUE(configured);
  PatchInboundListeners({{"lan", *configured}}, tunnel_->Ptr(), true);
  EXPECT_EQ(fetch(), "000");
  PatchInboundListeners({}, tunnel_->Ptr(), true);

  SetAllowLan(true);
  ReCreateMixed(port, tunnel_->Ptr());
  EXPECT_EQ(fetch(), "200");
  struct Case {
    const char* name;
    std::vector<net::Prefix> allowed, disallowed, skip;
    bool users;
    std::string code;
  };
  std::vector<Case> cases = {
      {"client outside the allowed list", {P("10.0.0.0/8")}, {}, {}, false, "000"},
      {"client in the disallowed list", {P("0.0.0.0/0")}, {P("192.0.2.2/32")}, {}, false, "000"},
      {"users asked", {P("0.0.0.0/0")}, {}, {}, true, "407"},
      {"users skipped for the client", {P("0.0.0.0/0")}, {}, {P("192.0.2.0/24")}, true, "200"},
      {"skip list does not admit", {P("10.0.0.0/8")}, {}, {P("192.0.2.0/24")}, true, "000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessik::inbound::SetAllowedIPs(c.allowed);
    tessik::inbound::SetDisAllowedIPs(c.disallowed);
    tessik::inbound::SetSkipAuthPrefixes(c.skip);
    auth::DefaultAuthStore()->SetAuthenticator(
        c.users ? tessik::auth::NewAuthenticator({{"u", "p"}}) : nullptr);
    EXPECT_EQ(fetch(), c.code);
  }
}

// "ss-config" comes from a subscription: with LAN access off a listen address of 0.0.0.0
// stays on loopback and a client on the LAN gets nowhere; with it on, the client is served.
TEST_F(RouterTest, SsConfigFollowsLanAccess) {
  if (!testing::HaveProgram("ss-local")) GTEST_SKIP() << "ss-local is not installed";
  const std::string text = "ss://aes-128-gcm:lan-pass@0.0.0.0:8388";
  auto local = testing::PeerProcess::Start(
      {"/usr/sbin/ip", "netns", "exec", client_->Name(), "ss-local", "-s", "192.0.2.1", "-p",
       "8388", "-l", "1081", "-b", "127.0.0.1", "-k", "lan-pass", "-m", "aes-128-gcm"},
      dir_.path() + "/ss-local.log");
  ASSERT_TRUE(local) << local.error().Text();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return client_->Exec({"sh", "-c", "ss -Htln | grep -q 127.0.0.1:1081"}) == 0;
      },
      10s))
      << (*local)->Log();
  auto fetch = [&] {
    return ClientCurl({"-o", "/dev/null", "-w", "%{http_code}", "--socks5-hostname",
                       "127.0.0.1:1081", "http://198.51.100.2/"})
        .out;
  };
  ReCreateShadowSocks(text, tunnel_->Ptr());
  EXPECT_NE(GetPorts().ShadowSocksConfig.find("\"Listen\":\"127.0.0.1:8388\""), std::string::npos)
      << GetPorts().ShadowSocksConfig;
  EXPECT_NE(fetch(), "200");
  SetAllowLan(true);
  ReCreateShadowSocks(text, tunnel_->Ptr());
  EXPECT_EQ(fetch(), "200") << (*local)->Log();
}

TEST_F(RouterTest, RedirectAndTransparentProxy) {
  SetAllowLan(true);
  uint16_t redirPort = 7892;
  uint16_t tproxyPort = 7893;
  ReCreateRedir(redirPort, tunnel_->Ptr());
  ReCreateTProxy(tproxyPort, tunnel_->Ptr());
  ASSERT_EQ(GetPorts().RedirPort, redirPort);
  ASSERT_EQ(GetPorts().TProxyPort, tproxyPort);
  std::string in = "iifname " + routerIf_;
  auto nft = [&](const std::string& rule) { return router_->Exec({"nft", rule}); };
  ASSERT_EQ(nft("add table ip tsk"), 0);
  ASSERT_EQ(nft("add chain ip tsk nat { type nat hook prerouting priority dstnat ; }"), 0);
  ASSERT_EQ(
      nft("add rule ip tsk nat " + in + " tcp dport 80 redirect to :" + std::to_string(redirPort)),
      0);
  ASSERT_EQ(nft("add chain ip tsk mangle { type filter hook prerouting priority mangle ; }"), 0);
  bool tproxy =
      nft("add rule ip tsk mangle " + in + " tcp dport 8080 tproxy to :" +
          std::to_string(tproxyPort) + " meta mark set 1 accept") == 0 &&
      nft("add rule ip tsk mangle " + in + " udp dport 53 tproxy to :" +
          std::to_string(tproxyPort) + " meta mark set 1 accept") == 0 &&
      router_->Exec({"ip", "rule", "add", "fwmark", "1", "lookup", "100"}) == 0 &&
      router_->Exec({"ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"}) == 0;

  // Redirected connections reach the address each was sent to.
  for (const char* origin : {"198.51.100.2", "198.51.100.3"}) {
    auto ran = ClientCurl({std::string("http://") + origin + "/"});
    EXPECT_EQ(ran.out, std::string(origin) + "\n");
  }
  if (!tproxy) GTEST_SKIP() << "the kernel has no nftables tproxy";
  for (const char* origin : {"198.51.100.2", "198.51.100.3"}) {
    auto ran = ClientCurl({std::string("http://") + origin + ":8080/"});
    EXPECT_EQ(ran.out, std::string(origin) + "\n");
  }
  // DNS over transparently proxied UDP is answered from the address asked.
  if (!testing::HaveProgram("dnsmasq") || !testing::HaveProgram("dig")) {
    GTEST_SKIP() << "dnsmasq or dig is not installed";
  }
  auto dns = testing::PeerProcess::Start(
      {"/usr/sbin/ip", "netns", "exec", origin_->Name(), "dnsmasq", "--keep-in-foreground",
       "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=198.51.100.2",
       "--listen-address=198.51.100.3", "--port=53", "--address=/t.test/192.0.2.99",
       "--pid-file=" + dir_.path() + "/dnsmasq.pid"},
      dir_.path() + "/dnsmasq.log");
  ASSERT_TRUE(dns) << dns.error().Text();
  for (const char* server : {"198.51.100.2", "198.51.100.3"}) {
    bool answered = testing::WaitUntil(
        [&] {
          std::string out;
          client_->Exec(
              {"dig", std::string("@") + server, "+short", "+tries=1", "+time=2", "t.test", "A"},
              &out);
          return out == "192.0.2.99\n";
        },
        15s);
    EXPECT_TRUE(answered) << server;
  }
}

TEST_F(RouterTest, FastOpenOnTheMixedPort) {
  SetAllowLan(true);
  tessik::inbound::SetTfo(true);
  tessik::inbound::SetAllowedIPs({P("0.0.0.0/0")});
  uint16_t port = 7894;
  ReCreateMixed(port, tunnel_->Ptr());
  long long before = testing::ReadNetstatCounter(*router_, "TcpExt", "TCPFastOpenPassive");
  ASSERT_GE(before, 0);
  // The first connection fetches the cookie, the next ones send data in their SYN.
  for (int i = 0; i < 3; ++i) {
    auto ran = ClientCurl({"--tcp-fastopen", "--proxy", "http://192.0.2.1:" + std::to_string(port),
                           "http://198.51.100.2/"});
    EXPECT_EQ(ran.out, "198.51.100.2\n");
  }
  EXPECT_GT(testing::ReadNetstatCounter(*router_, "TcpExt", "TCPFastOpenPassive"), before);
}

}  // namespace
}  // namespace tessik::listener
