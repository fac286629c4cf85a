// ML-KEM-768 and HPKE against stored vectors, and their failure paths.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "component/tls/engine/crypto.h"
#include "component/tls/engine/hpke.h"
#include "component/tls/engine/mlkem.h"

namespace tessik::tls::engine {
namespace {

std::map<std::string, std::string> ReadVectors(const std::string& name) {
  std::ifstream in(std::string(TESSIK_ENGINE_DIR) + "/component/tls/engine/testdata/" + name);
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(TlsEngineHpke, Rfc9180BaseModeVector) {
  auto v = ReadVectors("hpke_rfc9180_a1_base.txt");
  ASSERT_FALSE(v.empty());
  auto recipient = hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, Hex(v["ikmR"]));
  ASSERT_TRUE(recipient.has_value());
  EXPECT_EQ(ToHex(recipient->privateKey), v["skRm"]);
  EXPECT_EQ(ToHex(recipient->publicKey), v["pkRm"]);
  hpke::Suite suite{};
  auto sender = hpke::SetupBaseS(suite, recipient->publicKey, Hex(v["info"]), Hex(v["ikmE"]));
  ASSERT_TRUE(sender.has_value()) << sender.error().Text();
  EXPECT_EQ(ToHex(sender->enc), v["enc"]);
  EXPECT_EQ(ToHex(sender->context.Key()), v["key"]);
  EXPECT_EQ(ToHex(sender->context.BaseNonce()), v["base_nonce"]);
  EXPECT_EQ(ToHex(sender->context.ExporterSecret()), v["exporter_secret"]);
  auto ct = sender->context.Seal(Hex(v["aad"]), Hex(v["pt"]));
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ToHex(*ct), v["ct"]);

  auto receiver = hpke::SetupBaseR(suite, sender->enc, recipient->privateKey, Hex(v["info"]));
  ASSERT_TRUE(receiver.has_value());
  auto pt = receiver->Open(Hex(v["aad"]), *ct);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(ToHex(*pt), v["pt"]);
  // The sequence moved on: the same ciphertext does not open twice.
  EXPECT_FALSE(receiver->Open(Hex(v["aad"]), *ct).has_value());
}

TEST(TlsEngineHpke, EverySuiteRoundTripsAndRejectsTampering) {
  for (uint16_t kdf : {hpke::kKdfHkdfSha256, hpke::kKdfHkdfSha384, hpke::kKdfHkdfSha512}) {
    for (uint16_t aead :
         {hpke::kAeadAes128Gcm, hpke::kAeadAes256Gcm, hpke::kAeadChaCha20Poly1305}) {
      hpke::Suite suite{.kdf = kdf, .aead = aead};
      auto recipient = hpke::GenerateKeyPair(suite.kem);
      ASSERT_TRUE(recipient.has_value());
      const std::vector<uint8_t> info = {1, 2, 3}, aad = {9}, plain = {'h', 'i'};
      auto sender = hpke::SetupBaseS(suite, recipient->publicKey, info);
      ASSERT_TRUE(sender.has_value());
      auto ct = sender->context.Seal(aad, plain);
      ASSERT_TRUE(ct.has_value());
      auto receiver = hpke::SetupBaseR(suite, sender->enc, recipient->privateKey, info);
      ASSERT_TRUE(receiver.has_value());
      auto tampered = *ct;
      tampered[0] ^= 1;
      EXPECT_FALSE(receiver->Open(aad, tampered).has_value());
      auto fresh = hpke::SetupBaseR(suite, sender->enc, recipient->privateKey, info);
      auto opened = fresh->Open(aad, *ct);
      ASSERT_TRUE(opened.has_value()) << kdf << "/" << aead;
      EXPECT_EQ(*opened, plain);
    }
  }
  EXPECT_FALSE(hpke::Supported(hpke::Suite{.kem = 0x0010}));
  // A small-order point as the encapsulated key fails instead of giving a zero secret.
  auto recipient = hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256);
  std::vector<uint8_t> zero(32, 0);
  EXPECT_FALSE(hpke::SetupBaseR(hpke::Suite{}, zero, recipient->privateKey, {}).has_value());
}

TEST(TlsEngineMlKem, StoredVectorsAndRoundTrips) {
  // The vectors were produced once by this implementation (no independent ML-KEM is on the
  // build machines); they pin the encoding so that a regression shows.
  auto v = ReadVectors("mlkem768_vectors.txt");
  ASSERT_FALSE(v.empty());
  for (int i = 0;; ++i) {
    std::string p = std::to_string(i) + ".";
    if (!v.contains(p + "d")) break;
    auto kp = mlkem::KeyGenInternal(Hex(v[p + "d"]), Hex(v[p + "z"]));
    EXPECT_EQ(ToHex(Digest(HashKind::SHA256, kp.encapsulationKey)), v[p + "sha256_ek"]) << i;
    EXPECT_EQ(ToHex(Digest(HashKind::SHA256, kp.decapsulationKey)), v[p + "sha256_dk"]) << i;
    auto enc = mlkem::EncapsulateInternal(kp.encapsulationKey, Hex(v[p + "m"]));
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(ToHex(Digest(HashKind::SHA256, enc->ciphertext)), v[p + "sha256_ct"]) << i;
    EXPECT_EQ(ToHex(enc->sharedSecret), v[p + "ss"]) << i;
    auto dec = mlkem::Decapsulate(kp.decapsulationKey, enc->ciphertext);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, enc->sharedSecret) << i;
    // Implicit rejection: a changed ciphertext gives J(z || c), not an error.
    auto changed = enc->ciphertext;
    changed[i % changed.size()] ^= 0x01;
    auto rejected = mlkem::Decapsulate(kp.decapsulationKey, changed);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_NE(*rejected, enc->sharedSecret);
    EXPECT_EQ(ToHex(*rejected), v[p + "ss_rejected"]) << i;
  }
}

TEST(TlsEngineMlKem, InputChecks) {
  auto kp = mlkem::GenerateKey();
  EXPECT_EQ(kp.encapsulationKey.size(), mlkem::kEncapsulationKeySize);
  EXPECT_EQ(kp.decapsulationKey.size(), mlkem::kDecapsulationKeySize);
  // A coefficient of q or more fails the encapsulation key check.
  auto bad = kp.encapsulationKey;
  bad[0] = 0xff;
  bad[1] |= 0x0f;
  EXPECT_FALSE(mlkem::Encapsulate(bad).has_value());
  EXPECT_FALSE(mlkem::Encapsulate(std::span(kp.encapsulationKey).first(100)).has_value());
  auto enc = mlkem::Encapsulate(kp.encapsulationKey);
  ASSERT_TRUE(enc.has_value());
  EXPECT_FALSE(
      mlkem::Decapsulate(kp.decapsulationKey, std::span(enc->ciphertext).first(10)).has_value());
  // A decapsulation key whose embedded hash is wrong is refused.
  auto dk = kp.decapsulationKey;
  dk[2400 - 40] ^= 1;
  EXPECT_FALSE(mlkem::Decapsulate(dk, enc->ciphertext).has_value());

  // The hybrid group: both halves agree.
  HelloContext context;
  auto client = GenerateX25519MLKEM768(context);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->share.size(), kX25519MLKEM768ClientShareSize);
  auto server = RespondX25519MLKEM768(client->share);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->share.size(), kX25519MLKEM768ServerShareSize);
  auto secret = AgreeX25519MLKEM768(client->key, server->share);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, server->secret);
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_FALSE(AgreeX25519MLKEM768(client->key, std::span(server->share).first(100)).has_value());
}

}  // namespace
}  // namespace tessik::tls::engine
