#include "listener/reality/server_tls.h"

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "testing/tls_peer.h"

namespace tessik::listener::reality {
namespace {

// What a server entry's TLS keys give: a context, none (plain), or the error that fails the
// start. No combination may leave a server plain that was meant to speak TLS.
TEST(ServerTLSSetup, StartOutcomes) {
  auto cert = testing::MakeCert({.commonName = "proxy", .ipAddresses = {"127.0.0.1"}});
  auto ech = ReadSmallFile(TESSIK_ENGINE_DIR "/listener/reality/testdata/ech_keys.pem");
  ASSERT_TRUE(ech) << ech.error().Text();
  const std::string realityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes

  struct Case {
    const char* name;
    config::TLSOptions options;
    bool allowReality;
    bool wantContext;
    std::string error;  // empty: the setup succeeds
  };
  auto keys = [](std::string certificate, std::string key, std::string echKey = "",
                 std::string realityKey = "") {
    config::TLSOptions o;
    o.Certificate = std::move(certificate);
    o.PrivateKey = std::move(key);
    o.EchKey = std::move(echKey);
    o.Reality.PrivateKey = std::move(realityKey);
    return o;
  };
  const Case cases[] = {
      {"nothing: plain", keys("", ""), true, false, ""},
      {"certificate and key", keys(cert.cert, cert.key), true, true, ""},
      {"certificate only", keys(cert.cert, ""), true, false,
       "certificate and private-key must be set together"},
      {"key only", keys("", cert.key), true, false,
       "certificate and private-key must be set together"},
      {"ECH keys: the engine's server role", keys(cert.cert, cert.key, *ech), true, false, ""},
      {"REALITY key", keys("", "", "", realityKey), true, false, ""},
      {"REALITY key not 32 bytes", keys("", "", "", "AAEC"), true, false, "invalid private key"},
      {"REALITY beside a certificate", keys(cert.cert, cert.key, "", realityKey), true, false,
       "certificate is unavailable in reality"},
      {"REALITY where the server takes none", keys("", "", "", realityKey), false, false, ""},
  };
  for (const auto& c : cases) {
    auto setup = SetupServerTLS(c.options, nullptr, c.allowReality, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(setup) << c.name;
      EXPECT_EQ(setup.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(setup) << c.name << ": " << setup.error().Text();
    EXPECT_EQ(setup->context != nullptr, c.wantContext) << c.name;
  }
}

}  // namespace
}  // namespace tessik::listener::reality
