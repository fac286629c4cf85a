#include "transport/shadowsocks/shadowaead/gcm_siv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/hex.h"
#include "testing/peer_process.h"
#include "testing/run_bounded.h"
#include "transport/shadowsocks/crypto.h"

namespace tessik::shadowaead::gcm_siv_test {
namespace {

using testing::FromHex;
using testing::ToHex;

std::vector<uint8_t> Seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                          std::span<const uint8_t> plain) {
  auto aead = NewAesGcmSiv(key);
  EXPECT_TRUE(aead);
  std::vector<uint8_t> out(plain.size() + kTagSize);
  EXPECT_TRUE((*aead)->Seal(out.data(), nonce, plain));
  return out;
}

// RFC 8452's first vectors: POLYVAL of its worked example, and the empty message of
// AEAD_AES_128_GCM_SIV; a flipped bit fails to open.
TEST(AesGcmSivTest, PublishedVectorsAndTampering) {
  auto h = FromHex("25629347589242761d31f826ba4b757b");
  auto x = FromHex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
  EXPECT_EQ(ToHex(Polyval(std::span<const uint8_t, 16>(h.data(), 16), x)),
            "f7a3b47b846119fae5b7866cf5e5b77e");
  auto key = FromHex("01000000000000000000000000000000");
  auto nonce = FromHex("030000000000000000000000");
  EXPECT_EQ(ToHex(Seal(key, nonce, {})), "dc20e2d83f25705bb49e439eca56de25");

  auto aead = NewAesGcmSiv(key);
  ASSERT_TRUE(aead);
  std::vector<uint8_t> plain(100, 7);
  auto sealed = Seal(key, nonce, plain);
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE((*aead)->Open(opened.data(), nonce, sealed));
  EXPECT_EQ(opened, plain);
  sealed[50] ^= 0x20;
  auto bad = (*aead)->Open(opened.data(), nonce, sealed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), shadowsocks::ErrMessageAuthentication()));
  EXPECT_FALSE(NewAesGcmSiv(std::vector<uint8_t>(24)));
}

// The same bytes as python3-cryptography's AESGCMSIV (where the installed one has it), both key
// sizes, lengths around the block size.
TEST(AesGcmSivTest, MatchesPythonCryptography) {
  const std::string probe =
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCMSIV\n"
      "AESGCMSIV(bytes(16)).encrypt(bytes(12), b'', None)\n";
  std::string python;
  for (std::string candidate : {std::string("python3"), std::string("/usr/bin/python3")}) {
    auto path = candidate[0] == '/' ? std::optional<std::string>(candidate)
                                    : testing::FindProgram(candidate);
    if (!path) continue;
    if (testing::ExitedWith(testing::RunBounded({*path, "-c", probe}, "", std::chrono::seconds(30)),
                            0)) {
      python = *path;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "no python3-cryptography with AESGCMSIV";
  std::mt19937 rng(5);
  std::string script =
      "import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCMSIV\n"
      "for line in sys.stdin:\n"
      "    k, n, p = line.split(',')\n"
      "    print(AESGCMSIV(bytes.fromhex(k)).encrypt(bytes.fromhex(n), bytes.fromhex(p.strip()),"
      " None).hex())\n";
  std::string input;
  std::vector<std::string> ours;
  for (size_t keySize : {16u, 32u}) {
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 64u, 1000u, 16383u}) {
      std::vector<uint8_t> key(keySize), nonce(12), plain(len);
      for (auto* v : {&key, &nonce, &plain}) {
        for (auto& b : *v) b = static_cast<uint8_t>(rng());
      }
      input += ToHex(key) + "," + ToHex(nonce) + "," + ToHex(plain) + "\n";
      ours.push_back(ToHex(Seal(key, nonce, plain)));
    }
  }
  auto ran = testing::RunBounded({python, "-c", script}, input, std::chrono::seconds(60));
  ASSERT_TRUE(testing::ExitedWith(ran, 0)) << ran.out;
  std::string expected;
  for (const auto& line : ours) expected += line + "\n";
  EXPECT_EQ(ran.out, expected);
}

}  // namespace
}  // namespace tessik::shadowaead::gcm_siv_test
