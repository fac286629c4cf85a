// AEGIS-128L, AEGIS-256 (CFRG AEGIS draft) and Ascon-128, Ascon-128a (v1.2) against their
// published vectors, then every length round trip, in place, and a flipped bit refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/aegis.h"
#include "transport/shadowsocks/shadowaead/ascon.h"

namespace tessik::shadowaead::rare_aead_test {
namespace {

using Maker = Result<std::unique_ptr<Aead>> (*)(std::span<const uint8_t>);

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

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
      {"aegis-128l", NewAegis128L, Hex("10010000000000000000000000000000"),
       Hex("10000200000000000000000000000000"), Hex("00000000000000000000000000000000"),
       "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"aegis-256", NewAegis256,
       Hex("1001000000000000000000000000000000000000000000000000000000000000"),
       Hex("1000020000000000000000000000000000000000000000000000000000000000"),
       Hex("00000000000000000000000000000000"),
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

TEST(RareAead, RoundTripsInPlaceAndRefusesChanges) {
  for (const auto& [name, make, keySize] :
       std::vector<std::tuple<std::string, Maker, size_t>>{{"aegis-128l", NewAegis128L, 16},
                                                           {"aegis-256", NewAegis256, 32},
                                                           {"ascon128", NewAscon128, 16},
                                                           {"ascon128a", NewAscon128a, 16}}) {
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
