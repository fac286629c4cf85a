// ChaCha8-Poly1305 of the primary Shadowsocks server: the construction checked on 20 rounds
// against OpenSSL's ChaCha20 and ChaCha20-Poly1305, the 8-round core against the published
// ChaCha8 key stream, and a client stream of the method through the server.
#include "listener/shadowsocks/chacha8.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/net/io.h"
#include "listener/shadowsocks/server.h"
#include "testing/record_tunnel.h"
#include "testing/shadowsocks_peers.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::shadowsocks {
namespace {

std::vector<uint8_t> Counting(size_t n, uint8_t from) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(Chacha8Test, TwentyRoundsAreOpensslsChacha20AndItsAead) {
  const auto key = Counting(32, 0);
  const auto nonce = Counting(12, 0x40);
  // The key stream: OpenSSL's IV is the 32-bit counter (little-endian) and the nonce.
  std::vector<uint8_t> iv = {5, 0, 0, 0};
  iv.insert(iv.end(), nonce.begin(), nonce.end());
  std::vector<uint8_t> zeros(64, 0), theirs(64);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &outl, zeros.data(), 64), 1);
  std::array<uint8_t, 64> ours{};
  detail::ChachaBlock(std::span<const uint8_t, 32>(key.data(), 32), 5,
                      std::span<const uint8_t, 12>(nonce.data(), 12), 20, ours);
  EXPECT_EQ(Hex(ours), Hex(theirs));

  // The whole AEAD, over lengths around the block and padding boundaries.
  for (size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(n);
    const auto plain = Counting(n, 7);
    std::vector<uint8_t> expected(n + 16);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
    if (n > 0) {
      ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &outl, plain.data(), n), 1);
    }
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n, &outl), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, expected.data() + n), 1);
    auto aead = detail::NewChachaPoly1305(key, 20);
    ASSERT_TRUE(aead);
    std::vector<uint8_t> sealed(n + 16);
    ASSERT_TRUE((*aead)->Seal(sealed.data(), nonce, plain));
    EXPECT_EQ(Hex(sealed), Hex(expected));
    // Opened in place; one flipped bit fails it.
    std::vector<uint8_t> opened = sealed;
    ASSERT_TRUE((*aead)->Open(opened.data(), nonce, opened));
    opened.resize(n);
    EXPECT_EQ(opened, plain);
    sealed[n / 2] ^= 1;
    EXPECT_FALSE((*aead)->Open(opened.data(), nonce, sealed));
  }
  EVP_CIPHER_CTX_free(ctx);
}

TEST(Chacha8Test, EightRoundsGiveThePublishedKeyStream) {
  const std::vector<uint8_t> key(32, 0), nonce(12, 0);
  std::array<uint8_t, 64> block{};
  detail::ChachaBlock(std::span<const uint8_t, 32>(key.data(), 32), 0,
                      std::span<const uint8_t, 12>(nonce.data(), 12), 8, block);
  EXPECT_EQ(Hex(block),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
  EXPECT_FALSE(NewChacha8Poly1305(std::vector<uint8_t>(16, 1)));
}

TEST(Chacha8Test, TheServerServesAClientOfTheMethod) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  const uint16_t port = testing::FreeLoopbackPort();
  config::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:" + std::to_string(port);
  ss.Cipher = "chacha8-ietf-poly1305";
  ss.Password = "eight rounds";
  auto server = sing_shadowsocks::New(ss, tunnel, {});
  ASSERT_TRUE(server) << server.error().Text();

  std::vector<uint8_t> key = tessik::shadowsocks::core::Kdf(ss.Password, 32);
  auto method = std::make_shared<const shadowaead::VudeCipher>(key, NewChacha8Poly1305);
  tessik::shadowsocks::core::AeadCipher client(method, key);
  const auto payload = Counting(40000, 3);
  std::vector<uint8_t> echoed(payload.size());
  const bool ok = BlockOn(Workers::Default().Next(), [&]() -> Task<bool> {
    auto raw = co_await testing::DialTcp(port);
    if (!raw) co_return false;
    auto conn = client.StreamConn(std::move(*raw));
    socks5::Addr target = socks5::ParseAddr("192.0.2.80:80");
    std::vector<uint8_t> request(target.Bytes().begin(), target.Bytes().end());
    request.insert(request.end(), payload.begin(), payload.end());
    if (!co_await conn->Write(request)) co_return false;
    const bool read = static_cast<bool>(co_await net::ReadFull(*conn, echoed));
    (void)conn->Close();
    co_return read;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(echoed, payload);
  ASSERT_TRUE(tunnel->WaitConnections(1));
  EXPECT_EQ(tunnel->Connections()[0]->DstIP.String(), "192.0.2.80");
}

}  // namespace
}  // namespace tessik::listener::shadowsocks
