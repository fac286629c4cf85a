// The REALITY client against a test server built from the scheme's description: it opens the
// session ID with the shared key and answers authenticated clients with an HMAC-signed Ed25519
// certificate; everything else it relays to the real website (nghttpd here).

#include "component/tls/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "component/ntp/ntp.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/openssl_native.h"
#include "testing/log_capture.h"
#include "testing/nghttpd_peer.h"
#include "testing/reality_peer.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::tls {
namespace {

using testing::RealityServer;
using testing::ServeReality;

using asio::ip::tcp;

class RealityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeCert({.commonName = "website ca", .isCA = true});
    site_ =
        testing::MakeCert({.commonName = "site", .dnsNames = {"www.example.test"}, .issuer = &ca_});
    roots_ = CertPool::New();
    roots_->AppendCertsFromPEM(ca_.cert);
    server_ = std::make_shared<RealityServer>();
    server_->key = *engine::EcdhKey::Generate(X25519);
    server_->shortId = {0xab, 0, 0, 0, 0, 0, 0, 0};
  }

  struct DialOutcome {
    Result<std::string> echoed = Fail("not run");
    uint16_t group = 0;
  };

  DialOutcome Dial(std::array<uint8_t, 32> publicKey, bool hybrid = false,
                   std::string fingerprint = "chrome") {
    return testing::RunTask([&]() -> Task<DialOutcome> {
      DialOutcome out;
      auto executor = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket client(executor);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
      Spawn(executor, ServeReality(server_, net::NewTcpConn(std::move(accepted))));
      RealityConfig config;
      config.PublicKey = publicKey;
      config.ShortID = server_->shortId;
      config.SupportX25519MLKEM768 = hybrid;
      auto conn = co_await GetRealityConnWithRoots(
          context::Background(), net::NewTcpConn(std::move(client)), "www.example.test", config,
          GetFingerprint(fingerprint).first, roots_);
      if (!conn) {
        out.echoed = Fail(conn.error());
        co_return out;
      }
      out.group = (*conn)->Agreed().selectedGroup;
      std::string text = "through REALITY";
      (void)co_await (*conn)->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      std::vector<uint8_t> buffer(64);
      auto n = co_await (*conn)->Read(buffer);
      if (!n) {
        out.echoed = Fail(n.error());
      } else {
        out.echoed = std::string(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      (void)(*conn)->Close();
      co_return out;
    }());
  }

  std::array<uint8_t, 32> PublicKey() const {
    std::array<uint8_t, 32> out{};
    std::copy(server_->key->Public().begin(), server_->key->Public().end(), out.begin());
    return out;
  }

  testing::TempDir dir_;
  testing::PemPair ca_, site_;
  std::shared_ptr<CertPool> roots_;
  std::shared_ptr<RealityServer> server_;
};

TEST_F(RealityTest, AuthenticatesAndCarriesData) {
  for (bool hybrid : {false, true}) {
    testing::LogCapture logs;
    auto out = Dial(PublicKey(), hybrid);
    ASSERT_TRUE(out.echoed.has_value()) << out.echoed.error().Text();
    EXPECT_EQ(*out.echoed, "through REALITY");
    EXPECT_EQ(out.group, hybrid ? X25519MLKEM768 : X25519);
    EXPECT_TRUE(logs.Contains("REALITY Authentication: true"));
    EXPECT_TRUE(
        logs.Contains(fmt::format("is using X25519MLKEM768 for TLS' communication: {}", hybrid)));
  }
  // Firefox's hello leads with the hybrid share; without support the X25519 share carries
  // the key.
  auto out = Dial(PublicKey(), false, "firefox");
  ASSERT_TRUE(out.echoed.has_value()) << out.echoed.error().Text();
  EXPECT_EQ(server_->authenticated, 3);
}

TEST_F(RealityTest, WrongKeyFallsBackToABrowserVisitAndFails) {
  auto website = testing::NghttpdPeer::Start(dir_, &site_, {"-v"});
  if (!website) GTEST_SKIP() << website.error().Text();
  server_->websitePort = (*website)->port;
  std::array<uint8_t, 32> wrong = PublicKey();
  wrong[0] ^= 0x40;
  auto out = Dial(wrong);
  ASSERT_FALSE(out.echoed.has_value());
  EXPECT_TRUE(Is(out.echoed.error(), ErrRealityAuthenticationFailed()))
      << out.echoed.error().Text();
  EXPECT_EQ(server_->relayed, 1);
  // The fallback's one GET reaches the website with the browser's name and the padding.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return (*website)->process->Log().find("cookie: padding=") != std::string::npos;
  })) << (*website)->process->Log();
  std::string log = (*website)->process->Log();
  EXPECT_NE(log.find("user-agent: Chrome"), std::string::npos);
  size_t at = log.find("cookie: padding=") + std::string("cookie: padding=").size();
  size_t zeros = log.find_first_not_of('0', at) - at;
  EXPECT_GE(zeros, 30u);
  EXPECT_LE(zeros, 61u);
  EXPECT_NE(log.find(":path: /"), std::string::npos);
}

TEST_F(RealityTest, SessionIdLayoutAndKeyDerivation) {
  auto plain = RealitySessionIdPlaintext(0x0000000012345678ULL, {0xab});
  std::array<uint8_t, 16> expect = {1, 8, 2, 0, 0x12, 0x34, 0x56, 0x78, 0xab, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(plain, expect);
  // Bytes 0-2 are fixed whatever the clock says.
  auto late = RealitySessionIdPlaintext(0xffffffffffffffffULL, {});
  EXPECT_EQ(late[0], 1);
  EXPECT_EQ(late[1], 8);
  EXPECT_EQ(late[2], 2);
  EXPECT_EQ(late[3], 0xff);
  std::vector<uint8_t> secret(32, 7), random(32, 9);
  auto key = RealityAuthKey(secret, random);
  auto prk = engine::HkdfExtract(engine::HashKind::SHA256, std::span(random).first(20), secret);
  EXPECT_EQ(key, engine::HkdfExpand(engine::HashKind::SHA256, prk,
                                    std::vector<uint8_t>{'R', 'E', 'A', 'L', 'I', 'T', 'Y'}, 32));
}

}  // namespace
}  // namespace tessik::tls
