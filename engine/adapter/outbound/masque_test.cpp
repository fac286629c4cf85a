// The "masque" adapter's construction: keys, addresses, the build's empty defaults, and the
// settings the tunnel gets. Nothing is dialled here (masque_e2e_test.cpp does that).

#include "adapter/outbound/masque.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base64/base64.h"
#include "component/tls/settings.h"
#include "testing/masque_server.h"

namespace tessik::outbound {
namespace {

std::string RsaPublicKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  uint8_t* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::string out = base64::Encode(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

MasqueOption Valid() {
  static const testing::MasqueKeys client = testing::NewMasqueClientKeys();
  static const testing::MasqueKeys server = testing::NewMasqueClientKeys();
  MasqueOption o;
  o.Name = "mq";
  o.Server = "masque.test";
  o.Port = 443;
  o.PrivateKey = client.privateKey;
  o.PublicKey = server.publicKey;
  o.Ip = "172.16.0.2";
  o.URI = "https://masque.test/";
  o.SNI = "masque.test";
  return o;
}

TEST(MasqueOption, ConstructionFailures) {
  struct Case {
    const char* what;
    std::function<void(MasqueOption&)> change;
    std::string error;  // a prefix of the error text
  };
  const std::string rsa = RsaPublicKey();
  const Case cases[] = {
      {"no address", [](MasqueOption& o) { o.Ip.clear(); }, "missing local address"},
      {"bad ip", [](MasqueOption& o) { o.Ip = "172.16.0.300"; }, "ip address parse error: "},
      {"bad ipv6", [](MasqueOption& o) { o.Ipv6 = "fd00::zz"; }, "ipv6 address parse error: "},
      {"private key not Base64", [](MasqueOption& o) { o.PrivateKey = "%%"; },
       "failed to decode private key: "},
      {"private key not SEC 1", [](MasqueOption& o) { o.PrivateKey = "AAAA"; },
       "failed to parse private key: "},
      {"public key not Base64", [](MasqueOption& o) { o.PublicKey = "%%"; },
       "failed to decode public key: "},
      {"public key not PKIX", [](MasqueOption& o) { o.PublicKey = "AAAA"; },
       "failed to parse public key: "},
      {"RSA public key", [&rsa](MasqueOption& o) { o.PublicKey = rsa; },
       "failed to assert public key as ECDSA"},
      // The build names no service: a node without its own endpoint cannot start.
      {"no uri", [](MasqueOption& o) { o.URI.clear(); },
       "masque: no \"uri\" set and the build has no default"},
      {"no sni", [](MasqueOption& o) { o.SNI.clear(); },
       "masque: no \"sni\" set and the build has no default"},
      {"mtu", [](MasqueOption& o) { o.MTU = 100; }, "create device: mtu 100 out of range"},
      {"dns",
       [](MasqueOption& o) {
         o.RemoteDnsResolve = true;
         o.Dns = {"bogus://x"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasqueOption o = Valid();
    c.change(o);
    auto m = NewMasque(o);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text().substr(0, c.error.size()), c.error) << m.error().Text();
  }
}

TEST(MasqueOption, PrefixesAndSettings) {
  MasqueOption o = Valid();
  auto p = o.Prefixes();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].String(), "172.16.0.2/32");
  o.Ipv6 = "fd00::2";
  p = o.Prefixes();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[1].String(), "fd00::2/128");

  auto m = NewMasque(o);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Type(), constant::AdapterType::Masque);
  EXPECT_EQ((*m)->Addr(), "masque.test:443");
  EXPECT_EQ((*m)->Uri(), "https://masque.test/");
  EXPECT_TRUE((*m)->QuicConfig().enableDatagrams);
  EXPECT_EQ((*m)->QuicConfig().packetSize, 1242);
  EXPECT_EQ((*m)->QuicConfig().keepAlivePeriod, std::chrono::seconds(30));
  EXPECT_EQ((*m)->TlsConfig().NextProtos, (std::vector<std::string>{"h3"}));
  EXPECT_EQ((*m)->TlsConfig().ServerName, "masque.test");
  EXPECT_FALSE((*m)->Running());
  // "remote-dns-resolve" without "dns" gives no resolver of its own; it still builds.
  o.RemoteDnsResolve = true;
  EXPECT_TRUE(NewMasque(o));
}

}  // namespace
}  // namespace tessik::outbound
