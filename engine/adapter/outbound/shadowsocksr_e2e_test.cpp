// The ShadowsocksR adapter: "origin" + "plain" against shadowsocks-libev's ss-server (the
// Shadowsocks stream wire) for every stream cipher both know, and every protocol under every
// obfuscation against a stand-in server written from the protocol description
// (transport/ssr/testdata), with curl and dig through the engine. Also the construction errors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "adapter/outbound/shadowsocksr.h"
#include "adapter/parser.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/dns_peers.h"
#include "testing/nginx_origin.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "testing/wait.h"

namespace tessik::outbound::shadowsocksr_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;

const char* const kStreamCiphers[] = {"rc4-md5",     "aes-128-cfb", "aes-192-cfb",
                                      "aes-256-cfb", "aes-128-ctr", "aes-192-ctr",
                                      "aes-256-ctr", "chacha20",    "chacha20-ietf"};
const char* const kProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                  "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
const char* const kObfs[] = {"plain", "random_head", "http_simple", "http_post",
                             "tls1.2_ticket_auth"};

nlohmann::json Node(uint16_t port, const std::string& cipher, const std::string& protocol,
                    const std::string& obfs, const std::string& protocolParam = "") {
  nlohmann::json node = {{"type", "ssr"},        {"name", "ssr"},    {"server", "127.0.0.1"},
                         {"port", port},         {"cipher", cipher}, {"password", "ssr secret"},
                         {"protocol", protocol}, {"obfs", obfs},     {"udp", true}};
  if (!protocolParam.empty()) node["protocol-param"] = protocolParam;
  return node;
}

std::string Pattern(size_t n) {
  std::mt19937 rng(3);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class ShadowSocksRE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = testing::NginxOrigin::Start();
    if (!origin) GTEST_SKIP() << origin.error().Text();
    if (!testing::FindProgram("curl")) GTEST_SKIP() << "curl missing";
    origin_ = std::move(*origin);
  }

  // The stand-in server; its port in `port`.
  std::unique_ptr<testing::PeerProcess> StartStandIn(const std::vector<std::string>& args,
                                                     uint16_t& port) {
    const std::string python = "/usr/bin/python3";
    if (std::system((python + " -c 'import cryptography' 2>/dev/null").c_str()) != 0) {
      return nullptr;
    }
    std::vector<std::string> argv = {python,
                                     TESSIK_ENGINE_DIR "/transport/ssr/testdata/ssr_server.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string log = dir_.path() + "/ssr-" + std::to_string(++servers_) + ".log";
    auto process = testing::PeerProcess::Start(argv, log);
    if (!process) return nullptr;
    auto p = (*process)->WaitForPortLine("PORT ");
    if (!p) return nullptr;
    port = *p;
    return std::move(*process);
  }

  // Every protocol under every obfuscation with `cipher`: one download each, its request seen.
  void EveryProtocolAndObfs(const std::string& cipher) {
    const std::string body = Pattern(256 << 10);
    origin_->Write("table.bin", body);
    for (const char* protocol : kProtocols) {
      for (const char* obfs : kObfs) {
        SCOPED_TRACE(std::string(protocol) + " " + obfs);
        uint16_t port = 0;
        auto server = StartStandIn({"ssr secret", cipher, protocol, obfs}, port);
        if (!server) GTEST_SKIP() << "python3 with cryptography missing";
        auto proxy =
            testing::MustParse(utils::Value::parse(Node(port, cipher, protocol, obfs).dump()));
        ASSERT_TRUE(proxy);
        testing::AdapterRoute route(proxy);
        auto ran = route.Curl({origin_->Url("/table.bin")}, 60s);
        ASSERT_TRUE(ExitedWith(ran, 0)) << server->Log();
        EXPECT_TRUE(ran.out == body) << ran.out.size();
        EXPECT_NE(server->Log().find("REQUEST 127.0.0.1 " + std::to_string(origin_->port)),
                  std::string::npos)
            << server->Log();
        EXPECT_EQ(server->Log().find("ERROR"), std::string::npos) << server->Log();
      }
    }
  }

  std::unique_ptr<testing::NginxOrigin> origin_;
  testing::TempDir dir_;
  int servers_ = 0;
};

// "origin" + "plain" is the Shadowsocks stream wire: ss-server relays 10 MiB and a DNS query
// for every stream cipher both sides know.
TEST_F(ShadowSocksRE2ETest, OriginPlainThroughSsServer) {
  auto ssServer = testing::FindProgram("ss-server");
  auto dig = testing::FindProgram("dig");
  if (!ssServer || !dig) GTEST_SKIP() << "ss-server or dig missing";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/ssr.test/10.9.8.7"}, why);
  if (!dns) GTEST_SKIP() << why;
  origin_->Write("big.bin", testing::TenMiBBody());
  const std::string client = "127.0.0.1#" + std::to_string(testing::FreeLoopbackPort());
  for (const char* cipher : kStreamCiphers) {
    SCOPED_TRACE(cipher);
    const uint16_t port = testing::FreeLoopbackPort();
    auto process =
        testing::PeerProcess::Start({*ssServer, "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                     "ssr secret", "-m", cipher, "-u", "-t", "5"},
                                    dir_.path() + "/" + cipher + ".log");
    ASSERT_TRUE(process);
    ASSERT_TRUE((*process)->WaitForPortLine("listening at 127.0.0.1:"));
    auto proxy =
        testing::MustParse(utils::Value::parse(Node(port, cipher, "origin", "plain").dump()));
    ASSERT_TRUE(proxy);
    testing::AdapterRoute route(proxy);
    auto ran = route.Curl({origin_->Url("/big.bin")}, 120s);
    ASSERT_TRUE(ExitedWith(ran, 0)) << (*process)->Log();
    EXPECT_TRUE(ran.out == testing::TenMiBBody());
    auto front = route.UdpFront("127.0.0.1", dns->port());
    auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                       "-b", client, "+short", "+tries=3", "+time=2", "ssr.test"},
                                      "", 30s);
    EXPECT_EQ(answer.out, "10.9.8.7\n") << (*process)->Log();
  }
}

TEST_F(ShadowSocksRE2ETest, EveryProtocolAndObfsUnderNone) {
  EveryProtocolAndObfs("none");
}

TEST_F(ShadowSocksRE2ETest, EveryProtocolAndObfsUnderAes128Cfb) {
  EveryProtocolAndObfs("aes-128-cfb");
}

// Datagrams of every protocol (the authenticating ones check and encrypt them) and a user
// given by "protocol-param".
TEST_F(ShadowSocksRE2ETest, DigThroughEveryProtocol) {
  auto dig = testing::FindProgram("dig");
  if (!dig) GTEST_SKIP() << "dig missing";
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/ssr.test/10.9.8.6"}, why);
  if (!dns) GTEST_SKIP() << why;
  const std::string client = "127.0.0.1#" + std::to_string(testing::FreeLoopbackPort());
  for (const char* protocol : kProtocols) {
    for (const std::string param : {"", "1234:user key"}) {
      SCOPED_TRACE(std::string(protocol) + " " + param);
      uint16_t port = 0;
      auto server = StartStandIn({"ssr secret", "aes-256-cfb", protocol, "plain", param}, port);
      if (!server) GTEST_SKIP() << "python3 with cryptography missing";
      auto proxy = testing::MustParse(
          utils::Value::parse(Node(port, "aes-256-cfb", protocol, "plain", param).dump()));
      ASSERT_TRUE(proxy);
      testing::AdapterRoute route(proxy);
      auto front = route.UdpFront("127.0.0.1", dns->port());
      auto answer = testing::RunBounded({*dig, "@127.0.0.1", "-p", std::to_string(front->Port()),
                                         "-b", client, "+short", "+tries=3", "+time=2", "ssr.test"},
                                        "", 30s);
      EXPECT_EQ(answer.out, "10.9.8.6\n") << server->Log();
      // The stream side authenticates with the same user.
      origin_->Write("small.txt", "small\n");
      auto ran = route.Curl({origin_->Url("/small.txt")}, 30s);
      EXPECT_TRUE(ExitedWith(ran, 0)) << server->Log();
      EXPECT_EQ(ran.out, "small\n");
    }
  }
}

TEST(ShadowSocksRAdapter, ConstructionErrors) {
  struct Case {
    std::string cipher, obfs, protocol, want;
  };
  const std::vector<Case> cases = {
      {"NONE", "plain", "origin",
       "ssr 127.0.0.1:1 cipher: NONE initialize error: cipher not supported"},
      {"DUMMY", "plain", "origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"chacha20-ietf-poly1305", "plain", "origin",
       "chacha20-ietf-poly1305 is not none or a supported stream cipher in ssr"},
      {"none", "tls1.3", "origin",
       "ssr 127.0.0.1:1 initialize obfs error: Obfs tls1.3 not supported"},
      {"none", "plain", "Origin",
       "ssr 127.0.0.1:1 initialize protocol error: protocol Origin not supported"},
      {"AES-256-CFB", "plain", "origin", ""},
      {"none", "tls1.2_ticket_fastauth", "auth_aes128_sha1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.obfs + " " + c.protocol);
    ShadowSocksROption option;
    option.Name = "ssr";
    option.Server = "127.0.0.1";
    option.Port = 1;
    option.Password = "p";
    option.Cipher = c.cipher;
    option.Obfs = c.obfs;
    option.Protocol = c.protocol;
    auto built = NewShadowSocksR(option);
    if (c.want.empty()) {
      ASSERT_TRUE(built) << built.error().Text();
      if (c.protocol == "auth_aes128_sha1") {
        EXPECT_EQ((*built)->Overhead(), 14);
        EXPECT_EQ((*built)->Option().Cipher, "dummy");
      }
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Text(), c.want);
  }
  // The kind loads through the proxy parser.
  auto parsed = adapter::ParseProxy(
      utils::Value::parse(Node(8388, "aes-128-ctr", "auth_chain_a", "http_simple").dump()));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ((*parsed)->Type(), constant::AdapterType::ShadowsocksR);
}

}  // namespace
}  // namespace tessik::outbound::shadowsocksr_e2e_test
