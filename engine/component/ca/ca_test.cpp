#include "component/ca/ca.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>

#include "common/pem/pem.h"
#include "component/tls/openssl_native.h"
#include "testing/file_reads.h"
#include "testing/tls_peer.h"

namespace tessik::ca {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::MakeCert;
using testing::PemPair;

std::string UpperPin(const std::string& pem) {
  std::string hex = CalculateFingerprint(testing::CertDer(pem));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

tls::Certificate Parse(const std::string& pem) {
  return *tls::Certificate::ParseDER(testing::CertDer(pem));
}

TEST(CaFingerprint, PinTexts) {
  const std::string pin = UpperPin(MakeCert({}).cert);
  struct Case {
    std::string pin;
    std::string error;  // empty: accepted; a prefix of the error text otherwise
  } cases[] = {
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
       "fingerprint, use `client-fingerprint`"},
      {"randomized", "`fingerprint` is used for TLS certificate pinning."},
      {"Chrome", "fingerprint string decode error: "},
      {pin, ""},
      {"  " + pin + "\t", ""},
      {pin.substr(0, 10) + " " + pin.substr(10), "fingerprint string decode error: "},
      {std::string(40, 'a'), "fingerprint string length error,need sha256 fingerprint"},
      {std::string(63, 'a'), "fingerprint string decode error: odd length"},
  };
  for (const auto& c : cases) {
    auto verifier = NewFingerprintVerifier(c.pin);
    if (c.error.empty()) {
      EXPECT_TRUE(verifier.has_value()) << c.pin << ": " << verifier.error().Text();
    } else {
      ASSERT_FALSE(verifier.has_value()) << c.pin;
      EXPECT_TRUE(verifier.error().Text().starts_with(c.error)) << verifier.error().Text();
    }
  }
}

TEST(CaFingerprint, CalculateFingerprintIsLowerHexSha256) {
  // SHA-256 of the empty input.
  EXPECT_EQ(CalculateFingerprint({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The verifier on chains alone: leaf pins skip every check, inner pins verify the leaf up to
// the pinned certificate for the name at the given clock.
TEST(CaFingerprint, VerifierLeafAndRootPins) {
  auto now = std::chrono::system_clock::now();
  PemPair root = MakeCert({.commonName = "root", .isCA = true, .notAfter = now + 48h});
  PemPair leaf = MakeCert({.dnsNames = {"good.example"}, .issuer = &root});
  PemPair expiredOther =
      MakeCert({.dnsNames = {"other.example"}, .notBefore = now - 48h, .notAfter = now - 24h});
  std::vector<tls::Certificate> chain = {Parse(leaf.cert), Parse(root.cert)};

  auto leafPin = NewFingerprintVerifier(UpperPin(expiredOther.cert));
  ASSERT_TRUE(leafPin);
  std::vector<tls::Certificate> expiredChain = {Parse(expiredOther.cert)};
  EXPECT_TRUE((*leafPin)(expiredChain, "good.example"));

  auto rootPin = NewFingerprintVerifier(UpperPin(root.cert));
  ASSERT_TRUE(rootPin);
  EXPECT_TRUE((*rootPin)(chain, "good.example"));
  EXPECT_TRUE((*rootPin)(chain, ""));
  auto wrongName = (*rootPin)(chain, "bad.example");
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().Text().find("mismatch"), std::string::npos)
      << wrongName.error().Text();

  auto late = NewFingerprintVerifier(UpperPin(root.cert), [now] { return now + 72h; });
  ASSERT_TRUE(late);
  auto expired = (*late)(chain, "good.example");
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().Text().find("expired"), std::string::npos) << expired.error().Text();

  auto none = (*rootPin)(expiredChain, "good.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "certificate fingerprints do not match");
}

TEST(CaTrustStore, AddCertificateForms) {
  TrustStore store({.disableSystem = true});
  EXPECT_EQ(store.AddCertificate("").error().Text(), "certificate is empty");
  EXPECT_EQ(store.AddCertificate("not a certificate").error().Text(), "add certificate failed");
  std::vector<uint8_t> der = testing::CertDer(MakeCert({}).cert);
  ASSERT_TRUE(store.AddCertificate(std::string(der.begin(), der.end())));
  PemPair a = MakeCert({.commonName = "a"});
  PemPair b = MakeCert({.commonName = "b"});
  ASSERT_TRUE(store.AddCertificate(a.cert + b.cert));
  auto pool = store.GetCertPool();
  EXPECT_EQ(pool->Len(), 3u);
  store.ResetCertificate();
  EXPECT_EQ(store.GetCertPool()->Len(), 0u);
  EXPECT_EQ(pool->Len(), 3u) << "a pool handed out before a reset stays as it was";
}

TEST(CaTrustStore, SourcesAndZeroTrust) {
  PemPair bundled = MakeCert({.commonName = "bundled", .isCA = true});
  TrustStore full({.embeddedBundle = bundled.cert});
  EXPECT_TRUE(full.GetCertPool()->HasSystemRoots());
  EXPECT_EQ(full.GetCertPool()->Len(), 1u);
  ASSERT_TRUE(full.AddCertificate(MakeCert({}).cert));
  ASSERT_NE(full.ZeroTrustPool(), nullptr);
  EXPECT_EQ(full.ZeroTrustPool()->Len(), 1u) << "zero trust ignores added certificates";
  EXPECT_FALSE(full.ZeroTrustPool()->HasSystemRoots());

  TrustStore bare({.embeddedBundle = bundled.cert, .disableEmbedded = true, .disableSystem = true});
  EXPECT_FALSE(bare.GetCertPool()->HasSystemRoots());
  EXPECT_EQ(bare.GetCertPool()->Len(), 0u);
  EXPECT_EQ(TrustStore({}).ZeroTrustPool(), nullptr) << "an empty bundle gives no pool";

  const char* kVar = "DISABLE_SYSTEM_CA";
  setenv(kVar, "yes", 1);
  EXPECT_FALSE(TrustStore::SourcesFromEnvironment("").disableSystem);
  setenv(kVar, "True", 1);
  EXPECT_TRUE(TrustStore::SourcesFromEnvironment("").disableSystem);
  unsetenv(kVar);
  EXPECT_FALSE(TrustStore::SourcesFromEnvironment("").disableSystem);
}

TEST(CaClientAuth, Names) {
  EXPECT_EQ(ClientAuthTypeFromString("request"), tls::ClientAuthType::RequestClientCert);
  EXPECT_EQ(ClientAuthTypeFromString("require-any"), tls::ClientAuthType::RequireAnyClientCert);
  EXPECT_EQ(ClientAuthTypeFromString("verify-if-given"),
            tls::ClientAuthType::VerifyClientCertIfGiven);
  EXPECT_EQ(ClientAuthTypeFromString("require-and-verify"),
            tls::ClientAuthType::RequireAndVerifyClientCert);
  EXPECT_EQ(ClientAuthTypeFromString("Request"), tls::ClientAuthType::NoClientCert);
  EXPECT_EQ(ClientAuthTypeFromString(""), tls::ClientAuthType::NoClientCert);
}

TEST(CaRandomKeyPair, SelfSignedShape) {
  for (std::string type : {"rsa", "ed25519", "p256", "p384", "unknown"}) {
    SCOPED_TRACE(type);
    auto pair = NewRandomTLSKeyPair(type);
    ASSERT_TRUE(pair) << pair.error().Text();
    EXPECT_TRUE(pair->PrivateKeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pair->CertificatePEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
    auto parsed = tls::X509KeyPair(pair->CertificatePEM, pair->PrivateKeyPEM);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    X509* cert = tls::NativeX509(parsed->Chain.front());
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(X509_get_ext_count(cert), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert)), 0);
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    EXPECT_EQ(days, 730);
    EXPECT_EQ(pair->Fingerprint, CalculateFingerprint(parsed->Chain.front().Raw()));
    EVP_PKEY* key = tls::NativeKey(*parsed->Key);
    if (type == "rsa" || type == "unknown") {
      EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
      EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    } else if (type == "ed25519") {
      EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_ED25519);
    } else {
      EXPECT_EQ(EVP_PKEY_get_bits(key), type == "p256" ? 256 : 384);
    }
  }
}

class CaFiles : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir outside;
  PathPolicy paths = testing::HomePolicy(home.path());
};

TEST_F(CaFiles, KeyPairLoaderInlineAndRandom) {
  auto random = NewTLSKeyPairLoader("", "", paths);
  ASSERT_TRUE(random);
  auto pair = (*random)();
  X509* cert = tls::NativeX509(pair->Chain.front());
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(tls::NativeKey(*pair->Key)), 2048);
  EXPECT_EQ((*random)(), pair) << "an inline loader always gives the same pair";

  PemPair a = MakeCert({});
  auto inlined = NewTLSKeyPairLoader(a.cert, a.key, paths);
  ASSERT_TRUE(inlined);
  EXPECT_EQ((*inlined)()->Chain.front(), Parse(a.cert));
}

TEST_F(CaFiles, KeyPairLoaderErrorsNeverEchoKeys) {
  PemPair a = MakeCert({});
  PemPair b = MakeCert({});
  auto mismatched = NewTLSKeyPairLoader(a.cert, b.key, paths);
  ASSERT_FALSE(mismatched);
  const std::string& text = mismatched.error().Text();
  EXPECT_TRUE(
      text.starts_with("parse certificate failed, maybe format error:tls: private key "
                       "does not match public key, or path error: "))
      << text;
  EXPECT_EQ(text.find(b.key.substr(30, 40)), std::string::npos) << "the key leaked: " << text;
  EXPECT_EQ(text.find(a.cert.substr(30, 40)), std::string::npos);

  std::string certFile = outside.Write("c.pem", a.cert);
  std::string keyFile = outside.Write("k.pem", a.key);
  auto unsafe = NewTLSKeyPairLoader(certFile, keyFile, paths);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Text(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in "
            "certificate input, or path error: path is not subpath of home directory or "
            "SAFE_PATHS: " +
                certFile + " \n allowed paths: [" + home.path() + "]");
}

TEST_F(CaFiles, KeyPairLoaderFollowsFiles) {
  PemPair first = MakeCert({.commonName = "first"});
  PemPair second = MakeCert({.commonName = "second"});
  PemPair third = MakeCert({.commonName = "third"});
  home.Write("tls/cert.pem", first.cert);
  home.Write("tls/key.pem", first.key);
  auto loader = NewTLSKeyPairLoader("tls/cert.pem", "tls/key.pem", paths);
  ASSERT_TRUE(loader) << loader.error().Text();
  EXPECT_EQ((*loader)()->Chain.front(), Parse(first.cert));

  std::string certPath = home.path() + "/tls/cert.pem";
  std::string keyPath = home.path() + "/tls/key.pem";
  testing::ReplaceFile(keyPath, second.key);
  testing::ReplaceFile(certPath, second.cert);
  EXPECT_TRUE(testing::WaitUntil([&] { return (*loader)()->Chain.front() == Parse(second.cert); }));

  // A half-written certificate does not replace the pair in use.
  {
    // Once the loader has read the half file back, a moment more lets it finish with it.
    testing::FileReads reads(certPath);
    home.Write("tls/cert.pem", third.cert.substr(0, third.cert.size() / 2));
    EXPECT_TRUE(reads.WaitReadAfterWrite());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ((*loader)()->Chain.front(), Parse(second.cert));
  home.Write("tls/key.pem", third.key);
  home.Write("tls/cert.pem", third.cert);
  EXPECT_TRUE(testing::WaitUntil([&] { return (*loader)()->Chain.front() == Parse(third.cert); }));
}

TEST_F(CaFiles, LoadCertificates) {
  PemPair a = MakeCert({.commonName = "a"});
  PemPair b = MakeCert({.commonName = "b"});
  auto pool = LoadCertificates(a.cert + b.cert, paths);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->Len(), 2u);

  home.Write("ca.pem", a.cert);
  home.Write("empty.pem", "nothing here\n");
  auto fromFile = LoadCertificates("ca.pem", paths);
  ASSERT_TRUE(fromFile);
  EXPECT_EQ((*fromFile)->Len(), 1u);
  auto empty = LoadCertificates("empty.pem", paths);
  ASSERT_TRUE(empty) << "a readable file without certificates is an empty pool";
  EXPECT_EQ((*empty)->Len(), 0u);

  // A private key pasted in place of a CA: the error names its length and header only.
  auto pasted = LoadCertificates(a.key, paths);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().Text(),
            fmt::format("parse certificate failed, maybe format error:invalid certificate: {} "
                        "bytes, first PEM header \"PRIVATE KEY\", or path error: not a file path "
                        "({} bytes, first PEM header \"PRIVATE KEY\")",
                        a.key.size(), a.key.size()));

  std::string outsideFile = outside.Write("ca.pem", a.cert);
  auto unsafe = LoadCertificates(outsideFile, paths);
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error().Text().find("path is not subpath of home directory"), std::string::npos);
  auto missing = LoadCertificates("missing.pem", paths);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("or path error: open "), std::string::npos)
      << missing.error().Text();
}

// Handshakes of our client against `openssl s_server` peers.
class CaAgainstOpenssl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::OpensslServer::Available()) return;
    dir = new testing::TempDir();
    auto now = std::chrono::system_clock::now();
    root = MakeCert({.commonName = "Test Root", .isCA = true, .notAfter = now + 24h * 30});
    selfSigned = MakeCert({.commonName = "self", .dnsNames = {"localhost"}});
    leaf = MakeCert({.commonName = "leaf",
                     .dnsNames = {"localhost"},
                     .ipAddresses = {"127.0.0.1"},
                     .notAfter = now + 24h * 10,
                     .issuer = &root});
    client = MakeCert({.commonName = "client", .issuer = &root});
    dir->Write("root.pem", root.cert);
    dir->Write("self.pem", selfSigned.cert);
    dir->Write("self.key", selfSigned.key);
    dir->Write("leaf.pem", leaf.cert);
    dir->Write("leaf.key", leaf.key);
    auto in = [](const char* name) { return dir->path() + "/" + name; };
    selfServer = Start({"-cert", in("self.pem"), "-key", in("self.key")}, "self");
    chainServer = Start(
        {"-cert", in("leaf.pem"), "-key", in("leaf.key"), "-cert_chain", in("root.pem")}, "chain");
    clientAuthServer = Start({"-cert", in("leaf.pem"), "-key", in("leaf.key"), "-Verify", "2",
                              "-verify_return_error", "-CAfile", in("root.pem")},
                             "clientauth");
  }

  static std::unique_ptr<testing::OpensslServer> Start(std::vector<std::string> args,
                                                       const std::string& name) {
    std::filesystem::create_directories(dir->path() + "/" + name);
    auto server = testing::OpensslServer::Start(args, dir->path() + "/" + name);
    if (!server) ADD_FAILURE() << server.error().Text();
    return server ? std::move(*server) : nullptr;
  }

  static void TearDownTestSuite() {
    selfServer.reset();
    chainServer.reset();
    clientAuthServer.reset();
    delete dir;
    dir = nullptr;
  }

  void SetUp() override {
    if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl binary not installed";
    ASSERT_TRUE(selfServer && chainServer && clientAuthServer);
  }
  void TearDown() override { ResetCertificate(); }

  static Result<std::shared_ptr<tls::TlsSettings>> Settings(Option option) {
    if (!option.TLSConfig) {
      option.TLSConfig = std::make_shared<tls::TlsSettings>();
      option.TLSConfig->ServerName = "localhost";
    }
    return GetTLSConfig(std::move(option), testing::HomePolicy(dir->path()));
  }

  static Status Connect(const testing::OpensslServer& server, Option option) {
    auto settings = Settings(std::move(option));
    if (!settings) return Fail(settings.error());
    return testing::Handshake(server.port(), *settings);
  }

  static inline testing::TempDir* dir = nullptr;
  static inline PemPair root, selfSigned, leaf, client;
  static inline std::unique_ptr<testing::OpensslServer> selfServer, chainServer, clientAuthServer;
};

TEST_F(CaAgainstOpenssl, SelfSignedServerNeedsItsPin) {
  auto plain = Connect(*selfServer, {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Text().starts_with("tls: failed to verify certificate: x509: "))
      << plain.error().Text();

  EXPECT_TRUE(Connect(*selfServer, {.Fingerprint = UpperPin(selfSigned.cert)}));

  auto wrong = Connect(*selfServer, {.Fingerprint = UpperPin(leaf.cert)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "certificate fingerprints do not match");

  // The pin holds even where the caller had switched verification off.
  auto skipping = std::make_shared<tls::TlsSettings>();
  skipping->InsecureSkipVerify = true;
  auto skipped = Connect(*selfServer, {.TLSConfig = skipping, .Fingerprint = UpperPin(leaf.cert)});
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Text(), "certificate fingerprints do not match");
}

TEST_F(CaAgainstOpenssl, CustomCertificatesUntilReset) {
  EXPECT_FALSE(Connect(*chainServer, {}));
  ASSERT_TRUE(AddCertificate(root.cert));
  EXPECT_TRUE(Connect(*chainServer, {}));
  EXPECT_FALSE(Connect(*chainServer, {.ZeroTrust = true}))
      << "zero trust ignores added certificates";

  auto byAddress = std::make_shared<tls::TlsSettings>();
  byAddress->ServerName = "127.0.0.1";
  EXPECT_TRUE(Connect(*chainServer, {.TLSConfig = byAddress}));
  auto otherName = std::make_shared<tls::TlsSettings>();
  otherName->ServerName = "other.example";
  EXPECT_FALSE(Connect(*chainServer, {.TLSConfig = otherName}));

  ResetCertificate();
  EXPECT_FALSE(Connect(*chainServer, {}));
}

TEST_F(CaAgainstOpenssl, VerificationUsesTheInjectedClock) {
  ASSERT_TRUE(AddCertificate(root.cert));
  auto future = [] { return std::chrono::system_clock::now() + 24h * 20; };
  auto late = Connect(*chainServer, {.Clock = future});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            "tls: failed to verify certificate: x509: certificate has expired");
  auto past =
      Connect(*chainServer, {.Clock = [] { return std::chrono::system_clock::now() - 24h * 2; }});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(),
            "tls: failed to verify certificate: x509: certificate is not yet valid");

  // A pin on the root still checks the leaf's validity at the clock's time.
  auto pinned = Connect(*chainServer, {.Fingerprint = UpperPin(root.cert), .Clock = future});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().Text(), "x509: certificate has expired");
  EXPECT_TRUE(Connect(*chainServer, {.Fingerprint = UpperPin(root.cert)}));
}

TEST_F(CaAgainstOpenssl, ClientCertificateFromSettings) {
  ASSERT_TRUE(AddCertificate(root.cert));
  // TLS 1.2 so that the server's refusal ends the handshake itself.
  auto settings = [] {
    auto s = std::make_shared<tls::TlsSettings>();
    s->ServerName = "localhost";
    s->MaxVersion = tls::VersionTLS12;
    return s;
  };
  EXPECT_FALSE(Connect(*clientAuthServer, {.TLSConfig = settings()}));
  auto withCert =
      Connect(*clientAuthServer,
              {.TLSConfig = settings(), .Certificate = client.cert, .PrivateKey = client.key});
  EXPECT_TRUE(withCert) << withCert.error().Text();
}

// Our server context against our client context, with each kind of throw-away pair.
TEST(CaInProcess, RandomPairsServeAndPin) {
  for (std::string type : {"rsa", "ed25519", "p256", "p384"}) {
    SCOPED_TRACE(type);
    auto random = NewRandomTLSKeyPair(type);
    ASSERT_TRUE(random);
    auto pair = tls::X509KeyPair(random->CertificatePEM, random->PrivateKeyPEM);
    ASSERT_TRUE(pair);
    auto server = std::make_shared<tls::TlsSettings>();
    server->Certificates.push_back(std::make_shared<const tls::KeyPair>(*pair));

    auto client = std::make_shared<tls::TlsSettings>();
    client->ServerName = "anything.example";
    TrustStore store({.disableSystem = true});
    auto settings = GetTLSConfig({.TLSConfig = client, .Fingerprint = random->Fingerprint},
                                 testing::HomePolicy("/nonexistent"), store);
    ASSERT_TRUE(settings);
    auto [clientStatus, serverStatus] = testing::HandshakeInProcess(server, client);
    EXPECT_TRUE(clientStatus) << clientStatus.error().Text();
    EXPECT_TRUE(serverStatus) << serverStatus.error().Text();
  }
}

TEST(CaInProcess, ServerClientAuthModes) {
  PemPair root = MakeCert({.commonName = "root", .isCA = true});
  PemPair serverPair = MakeCert({.dnsNames = {"server.test"}, .issuer = &root});
  PemPair clientPair = MakeCert({.commonName = "client", .issuer = &root});
  PemPair stranger = MakeCert({.commonName = "stranger"});
  auto rootPool = tls::CertPool::New();
  rootPool->AppendCertsFromPEM(root.cert);

  auto serverSettings = [&](tls::ClientAuthType mode) {
    auto s = std::make_shared<tls::TlsSettings>();
    s->Certificates.push_back(
        std::make_shared<const tls::KeyPair>(*tls::X509KeyPair(serverPair.cert, serverPair.key)));
    s->ClientAuth = mode;
    s->ClientCAs = rootPool;
    return s;
  };
  auto clientSettings = [&](const PemPair* cert) {
    auto s = std::make_shared<tls::TlsSettings>();
    s->ServerName = "server.test";
    s->RootCAs = rootPool;
    if (cert != nullptr) {
      auto pair = std::make_shared<const tls::KeyPair>(*tls::X509KeyPair(cert->cert, cert->key));
      s->GetClientCertificate =
          [pair](const tls::CertificateRequestInfo&) -> Result<tls::KeyPairPtr> { return pair; };
    }
    return s;
  };
  using enum tls::ClientAuthType;
  struct Case {
    tls::ClientAuthType mode;
    const PemPair* cert;
    bool ok;
  } cases[] = {
      {NoClientCert, nullptr, true},
      {RequestClientCert, &stranger, true},
      {RequireAnyClientCert, nullptr, false},
      {RequireAnyClientCert, &stranger, true},
      {VerifyClientCertIfGiven, nullptr, true},
      {VerifyClientCertIfGiven, &stranger, false},
      {VerifyClientCertIfGiven, &clientPair, true},
      {RequireAndVerifyClientCert, nullptr, false},
      {RequireAndVerifyClientCert, &clientPair, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto [clientStatus, serverStatus] =
        testing::HandshakeInProcess(serverSettings(c.mode), clientSettings(c.cert));
    EXPECT_EQ(serverStatus.has_value(), c.ok);
    EXPECT_EQ(clientStatus.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace tessik::ca
