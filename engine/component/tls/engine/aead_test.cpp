// A gathered seal (plaintext pieces read from elsewhere) against the in-place seal of the same
// bytes, for each AEAD; and a layout that does not fit fails instead of writing out of bounds.

#include <gtest/gtest.h>

#include "component/tls/engine/crypto.h"

namespace tessik::tls::engine::aead_test {
namespace {

TEST(TlsEngineAead, GatheredSealMatchesInPlace) {
  struct Layout {
    const char* name;
    std::vector<std::pair<size_t, size_t>> pieces;  // offset, length within 1000 bytes
  };
  const std::vector<Layout> layouts = {
      {"none", {}},
      {"one in the middle", {{17, 900}}},
      {"odd sizes back to back", {{0, 3}, {3, 29}, {32, 1}, {45, 955}}},
      {"to the end", {{999, 1}}},
  };
  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> nonce(kAeadNonceSize, 9);
  std::vector<uint8_t> aad = {1, 2, 3, 4, 5};
  for (AeadKind kind : {AeadKind::AES128GCM, AeadKind::AES256GCM, AeadKind::ChaCha20Poly1305}) {
    std::vector<uint8_t> key(AeadKeySize(kind), 0x42);
    auto inPlace = Aead::New(kind, key, true);
    auto gathered = Aead::New(kind, key, true);
    ASSERT_TRUE(inPlace && gathered);
    for (const auto& l : layouts) {
      SCOPED_TRACE(l.name);
      std::vector<uint8_t> expected = plain;
      std::array<uint8_t, kAeadTagSize> expectedTag{};
      ASSERT_TRUE(inPlace->Seal(nonce, aad, expected, expectedTag));
      // The pieces' bytes live in another buffer; the packet holds garbage where they go.
      std::vector<uint8_t> out = plain;
      std::vector<Aead::Source> sources;
      for (auto [offset, length] : l.pieces) {
        sources.push_back({offset, std::span(plain).subspan(offset, length)});
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(offset), length, 0xee);
      }
      std::array<uint8_t, kAeadTagSize> tag{};
      ASSERT_TRUE(gathered->SealGathered(nonce, aad, out, sources, tag));
      EXPECT_EQ(out, expected);
      EXPECT_EQ(tag, expectedTag);
    }
    // Pieces out of order, or past the end, are refused.
    std::vector<uint8_t> out(100);
    std::array<uint8_t, kAeadTagSize> tag{};
    std::vector<Aead::Source> backwards = {{50, std::span(plain).first(10)},
                                           {10, std::span(plain).first(10)}};
    EXPECT_FALSE(gathered->SealGathered(nonce, aad, out, backwards, tag));
    std::vector<Aead::Source> past = {{95, std::span(plain).first(10)}};
    EXPECT_FALSE(gathered->SealGathered(nonce, aad, out, past, tag));
  }
}

// One key serves packet after packet: a seal or open under a new nonce, after a refused open
// among them, gives what a fresh object under that nonce gives.
TEST(TlsEngineAead, OneObjectServesManyNoncesAndSurvivesARefusedOpen) {
  std::vector<uint8_t> aad = {7, 7, 7};
  for (AeadKind kind : {AeadKind::AES128GCM, AeadKind::AES256GCM, AeadKind::ChaCha20Poly1305}) {
    std::vector<uint8_t> key(AeadKeySize(kind), 0x5a);
    auto sealer = Aead::New(kind, key, true);
    auto opener = Aead::New(kind, key, false);
    ASSERT_TRUE(sealer && opener);
    for (uint8_t pn = 0; pn < 4; ++pn) {
      std::vector<uint8_t> nonce(kAeadNonceSize, 0);
      nonce.back() = pn;
      std::vector<uint8_t> plain(1200 + pn, static_cast<uint8_t>(pn + 1));
      auto fresh = AeadSeal(kind, key, nonce, aad, plain);
      ASSERT_TRUE(fresh);
      std::vector<uint8_t> packet = plain;
      std::array<uint8_t, kAeadTagSize> tag{};
      ASSERT_TRUE(sealer->Seal(nonce, aad, packet, tag));
      packet.insert(packet.end(), tag.begin(), tag.end());
      EXPECT_EQ(packet, *fresh);
      std::vector<uint8_t> body(packet.begin(), packet.end() - kAeadTagSize);
      std::array<uint8_t, kAeadTagSize> badTag = tag;
      badTag[0] ^= 1;
      std::vector<uint8_t> tampered = body;
      EXPECT_FALSE(opener->Open(nonce, aad, tampered, badTag));
      ASSERT_TRUE(opener->Open(nonce, aad, body, tag));
      EXPECT_EQ(body, plain);
    }
  }
}

}  // namespace
}  // namespace tessik::tls::engine::aead_test
