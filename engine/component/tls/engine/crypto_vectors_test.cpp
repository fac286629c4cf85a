// HMAC, HKDF, ML-KEM-768 and HPKE against published vectors, and their failure paths; the
// random bytes across a fork.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "component/tls/engine/crypto.h"
#include "component/tls/engine/hpke.h"
#include "component/tls/engine/mlkem.h"
#include "testing/hex.h"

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

using testing::FromHex;
using testing::ToHex;

// RFC 4231 cases 2 and 6 (a key longer than the hash block), RFC 5869 cases 1 and 3 (an empty
// salt; several blocks of output), RFC 8448's first derived secret (a TLS 1.3 label), and the
// running transcript against the one-shot digest at every hash.
TEST(TlsEngineHkdf, MacsAndKeysMatchPublishedVectors) {
  const std::string jefe = "what do ya want for nothing?";
  const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::vector<uint8_t> longKey(131, 0xaa);
  const std::vector<uint8_t> jefeKey = {'J', 'e', 'f', 'e'};
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct MacCase {
    HashKind kind;
    std::vector<uint8_t> key;
    std::string data;
    std::string mac;
  } macs[] = {
      {HashKind::SHA256, jefeKey, jefe,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HashKind::SHA384, jefeKey, jefe,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
       "ab21649"},
      {HashKind::SHA512, jefeKey, jefe,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
       "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {HashKind::SHA256, longKey, large,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HashKind::SHA384, longKey, large,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
       "3f44952"},
      {HashKind::SHA512, longKey, large,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
       "d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const MacCase& c : macs) {
    EXPECT_EQ(ToHex(Hmac(c.kind, c.key, bytes(c.data))), c.mac) << c.mac;
  }

  const std::vector<uint8_t> ikm(22, 0x0b);
  const std::vector<uint8_t> salt = FromHex("000102030405060708090a0b0c");
  auto prk = HkdfExtract(HashKind::SHA256, salt, ikm);
  EXPECT_EQ(ToHex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(ToHex(HkdfExpand(HashKind::SHA256, prk, FromHex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  prk = HkdfExtract(HashKind::SHA256, {}, ikm);
  EXPECT_EQ(ToHex(prk), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(ToHex(HkdfExpand(HashKind::SHA256, prk, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  const std::vector<uint8_t> zeros(32, 0);
  auto early = HkdfExtract(HashKind::SHA256, {}, zeros);
  EXPECT_EQ(ToHex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  EXPECT_EQ(
      ToHex(HkdfExpandLabel(HashKind::SHA256, early, "derived", Digest(HashKind::SHA256, {}), 32)),
      "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");

  const std::vector<uint8_t> message = bytes(large + jefe + large);
  for (HashKind kind : {HashKind::SHA256, HashKind::SHA384, HashKind::SHA512}) {
    Transcript t(kind);
    t.Update(std::span(message).first(7));
    const auto head = t.Sum();
    t.Update(std::span(message).subspan(7));
    EXPECT_EQ(head, Digest(kind, std::span(message).first(7)));
    EXPECT_EQ(t.Sum(), Digest(kind, message));
  }
}

// Random bytes are drawn a block at a time: a forked child must not hand out the bytes its
// parent will, nor bytes handed out before (they could become the same key or ID).
TEST(TlsEngineRandom, BytesAreNeverHandedOutTwiceAcrossAFork) {
  std::array<uint8_t, 16> before{}, parent{}, child{};
  RandomBytes(before);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RandomBytes(child);
    const bool written = write(fds[1], child.data(), child.size()) == ssize_t(child.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  RandomBytes(parent);
  ASSERT_EQ(read(fds[0], child.data(), child.size()), ssize_t(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(child, parent);
  EXPECT_NE(child, before);
  EXPECT_NE(parent, before);
  // Large requests bypass the buffer; small ones in a row differ.
  std::vector<uint8_t> large(4096), again(4096);
  RandomBytes(large);
  RandomBytes(again);
  EXPECT_NE(large, again);
}

TEST(TlsEngineHpke, Rfc9180BaseModeVector) {
  auto v = ReadVectors("hpke_rfc9180_a1_base.txt");
  ASSERT_FALSE(v.empty());
  auto recipient = hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, FromHex(v["ikmR"]));
  ASSERT_TRUE(recipient.has_value());
  EXPECT_EQ(ToHex(recipient->privateKey), v["skRm"]);
  EXPECT_EQ(ToHex(recipient->publicKey), v["pkRm"]);
  hpke::Suite suite{};
  auto sender =
      hpke::SetupBaseS(suite, recipient->publicKey, FromHex(v["info"]), FromHex(v["ikmE"]));
  ASSERT_TRUE(sender.has_value()) << sender.error().Text();
  EXPECT_EQ(ToHex(sender->enc), v["enc"]);
  EXPECT_EQ(ToHex(sender->context.Key()), v["key"]);
  EXPECT_EQ(ToHex(sender->context.BaseNonce()), v["base_nonce"]);
  EXPECT_EQ(ToHex(sender->context.ExporterSecret()), v["exporter_secret"]);
  auto ct = sender->context.Seal(FromHex(v["aad"]), FromHex(v["pt"]));
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ToHex(*ct), v["ct"]);

  auto receiver = hpke::SetupBaseR(suite, sender->enc, recipient->privateKey, FromHex(v["info"]));
  ASSERT_TRUE(receiver.has_value());
  auto pt = receiver->Open(FromHex(v["aad"]), *ct);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(ToHex(*pt), v["pt"]);
  // The sequence moved on: the same ciphertext does not open twice.
  EXPECT_FALSE(receiver->Open(FromHex(v["aad"]), *ct).has_value());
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
    auto kp = mlkem::KeyGenInternal(FromHex(v[p + "d"]), FromHex(v[p + "z"]));
    EXPECT_EQ(ToHex(Digest(HashKind::SHA256, kp.encapsulationKey)), v[p + "sha256_ek"]) << i;
    EXPECT_EQ(ToHex(Digest(HashKind::SHA256, kp.decapsulationKey)), v[p + "sha256_dk"]) << i;
    auto enc = mlkem::EncapsulateInternal(kp.encapsulationKey, FromHex(v[p + "m"]));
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
