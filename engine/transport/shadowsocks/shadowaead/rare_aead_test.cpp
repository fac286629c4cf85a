// AEGIS-128L, AEGIS-256 (CFRG AEGIS draft), Ascon-128, Ascon-128a (v1.2) and Rabbit (RFC 4503)
// against their published vectors, then every length round trip, in place, and a flipped bit
// refused.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/hex.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/aegis.h"
#include "transport/shadowsocks/shadowaead/ascon.h"
#include "transport/shadowsocks/shadowaead/lea_gcm.h"
#include "transport/shadowsocks/shadowaead/rabbit.h"

namespace tessik::shadowaead::rare_aead_test {
namespace {

using Maker = Result<std::unique_ptr<Aead>> (*)(std::span<const uint8_t>);

using testing::FromHex;
using testing::ToHex;

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

struct Vector {
  std::string name;
  Maker make;
  std::vector<uint8_t> key, nonce, plain;
  std::string sealed;  // ciphertext then the 16-byte tag
};

TEST(RareAead, PublishedVectors) {
  const std::vector<Vector> vectors = {
      {"aegis-128l", NewAegis128L, FromHex("10010000000000000000000000000000"),
       FromHex("10000200000000000000000000000000"), FromHex("00000000000000000000000000000000"),
       "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"aegis-256", NewAegis256,
       FromHex("1001000000000000000000000000000000000000000000000000000000000000"),
       FromHex("1000020000000000000000000000000000000000000000000000000000000000"),
       FromHex("00000000000000000000000000000000"),
       "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
      {"ascon128", NewAscon128, Counting(16), Counting(16), {}, "e355159f292911f794cb1432a0103a8a"},
      {"ascon128a",
       NewAscon128a,
       Counting(16),
       Counting(16),
       {},
       "7a834e6f09210957067b10fd831f0078"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto aead = v.make(v.key);
    ASSERT_TRUE(aead) << aead.error().Text();
    EXPECT_EQ((*aead)->NonceSize(), v.nonce.size());
    std::vector<uint8_t> out(v.plain.size() + kTagSize);
    ASSERT_TRUE((*aead)->Seal(out.data(), v.nonce, v.plain));
    EXPECT_EQ(ToHex(out), v.sealed);
  }
}

// LEA's own vectors for its three key sizes.
TEST(RareAead, LeaBlockVectors) {
  const std::vector<std::tuple<std::string, std::string, std::string>> vectors = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
       "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
       "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& [key, plain, cipher] : vectors) {
    auto block = NewLeaBlock(FromHex(key));
    ASSERT_TRUE(block);
    auto in = FromHex(plain);
    uint8_t out[16];
    (*block)(in.data(), out);
    EXPECT_EQ(ToHex(out), cipher);
  }
  EXPECT_FALSE(NewLeaBlock(Counting(20)));
}

// RFC 4503's vectors, as the RFC prints them: key, IV and each 16-byte block as one number,
// most significant byte first, so each is reversed into the byte order on the wire.
TEST(RareAead, RabbitVectors) {
  auto reversed = [](std::string_view hex) {
    auto bytes = FromHex(hex);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
  };
  struct Case {
    std::string key, iv;  // no IV: the keystream straight after the key set-up
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"00000000000000000000000000000000",
       "",
       {"b15754f036a5d6ecf56b45261c4af702", "88e8d815c59c0c397b696c4789c68aa7"}},
      {"912813292e3d36fe3bfc62f1dc51c3ac",
       "",
       {"3d2df3c83ef627a1e97fc38487e2519c", "f576cd61f4405b8896bf53aa8554fc19"}},
      {"00000000000000000000000000000000",
       "0000000000000000",
       {"c6a7275ef85495d87ccd5d376705b7ed", "5f29a6ac04f5efd47b8f293270dc4a8d"}},
      {"00000000000000000000000000000000",
       "c373f575c1267e59",
       {"1fcd4eb9580012e2e0dccc9222017d6d", "a75f4e10d12125017b2499ffed936f2e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.iv);
    const auto key = reversed(c.key);
    Rabbit rabbit(std::span<const uint8_t, 16>(key.data(), 16));
    if (!c.iv.empty()) {
      const auto iv = reversed(c.iv);
      rabbit.SetIv(std::span<const uint8_t, 8>(iv.data(), 8));
    }
    // In odd pieces, so that a piece ends inside a block.
    std::vector<uint8_t> stream(16 * c.blocks.size());
    for (size_t at = 0; at < stream.size(); at += 5) {
      const size_t n = std::min<size_t>(5, stream.size() - at);
      rabbit.Xor(stream.data() + at, stream.data() + at, n);
    }
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(ToHex(std::span(stream).subspan(16 * i, 16)), ToHex(reversed(c.blocks[i])));
    }
  }
}

// rabbit128-poly1305 encrypts with the keystream behind the 32 bytes of the one-time key.
TEST(RareAead, RabbitPoly1305EncryptsBehindTheOneTimeKey) {
  const auto key = Counting(16);
  const auto nonce = Counting(8);
  auto aead = NewRabbit128Poly1305(key);
  ASSERT_TRUE(aead);
  const auto plain = Counting(40);
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  ASSERT_TRUE((*aead)->Seal(sealed.data(), nonce, plain));
  Rabbit rabbit(std::span<const uint8_t, 16>(key.data(), 16));
  rabbit.SetIv(std::span<const uint8_t, 8>(nonce.data(), 8));
  std::vector<uint8_t> stream(32 + plain.size());
  rabbit.Xor(stream.data(), stream.data(), stream.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(sealed[i], plain[i] ^ stream[32 + i]) << i;
}

// The GCM layer over AES gives OpenSSL's AES-GCM bytes, for every length around a block.
TEST(RareAead, GcmLayerMatchesOpenSslWithAes) {
  const auto key = Counting(16);
  auto aes = [key](const uint8_t* in, uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &len, in, 16);
    EVP_CIPHER_CTX_free(ctx);
  };
  auto gcm = NewGcm(aes);
  const auto nonce = FromHex("cafebabefacedbaddecaf888");
  for (size_t n : {0, 1, 15, 16, 17, 64, 1000}) {
    SCOPED_TRACE(n);
    const auto plain = Counting(n);
    std::vector<uint8_t> ours(n + kTagSize);
    ASSERT_TRUE(gcm->Seal(ours.data(), nonce, plain));
    std::vector<uint8_t> theirs(n + kTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
    if (n > 0) EVP_EncryptUpdate(ctx, theirs.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, theirs.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, theirs.data() + n);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(ToHex(ours), ToHex(theirs));
  }
}

TEST(RareAead, RoundTripsInPlaceAndRefusesChanges) {
  for (const auto& [name, make, keySize] : std::vector<std::tuple<std::string, Maker, size_t>>{
           {"aegis-128l", NewAegis128L, 16},
           {"aegis-256", NewAegis256, 32},
           {"ascon128", NewAscon128, 16},
           {"ascon128a", NewAscon128a, 16},
           {"lea-128-gcm", NewLeaGcm, 16},
           {"lea-192-gcm", NewLeaGcm, 24},
           {"lea-256-gcm", NewLeaGcm, 32},
           {"rabbit128-poly1305", NewRabbit128Poly1305, 16}}) {
    SCOPED_TRACE(name);
    auto aead = make(Counting(keySize));
    ASSERT_TRUE(aead);
    EXPECT_FALSE(make(Counting(keySize + 1)));
    const auto nonce = Counting((*aead)->NonceSize());
    for (size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 16383}) {
      SCOPED_TRACE(n);
      const auto plain = Counting(n);
      std::vector<uint8_t> buf(plain);
      buf.resize(n + kTagSize);
      ASSERT_TRUE((*aead)->Seal(buf.data(), nonce, std::span(buf).first(n)));
      std::vector<uint8_t> opened(n);
      ASSERT_TRUE((*aead)->Open(opened.data(), nonce, buf));
      EXPECT_EQ(opened, plain);
      // In place.
      std::vector<uint8_t> copy = buf;
      ASSERT_TRUE((*aead)->Open(copy.data(), nonce, copy));
      EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + n), plain);
      for (size_t at : {size_t{0}, buf.size() / 2, buf.size() - 1}) {
        auto changed = buf;
        changed[at] ^= 0x20;
        auto st = (*aead)->Open(opened.data(), nonce, changed);
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), shadowsocks::ErrMessageAuthentication()));
      }
    }
  }
}

}  // namespace
}  // namespace tessik::shadowaead::rare_aead_test
