#include "transport/shadowsocks/shadowstream/stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>

#include "testing/hex.h"
#include "testing/recording_conn.h"
#include "testing/run_task.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowstream/packet.h"

namespace tessik::shadowstream {
namespace {

using testing::RecordingConn;
using testing::RunTask;

using testing::FromHex;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<uint8_t> Keystream(const Cipher& method, std::span<const uint8_t> iv, size_t n,
                               bool decrypt = false) {
  auto stream = decrypt ? method.Decrypter(iv) : method.Encrypter(iv);
  EXPECT_TRUE(stream);
  std::vector<uint8_t> out(n, 0);
  (*stream)->XORKeyStream(out.data(), out.data(), n);
  return out;
}

// A reference RC4, to check the method keys RC4 with MD5(key, IV).
std::vector<uint8_t> Rc4(std::span<const uint8_t> key, size_t n) {
  std::array<uint8_t, 256> s;
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 255;
    std::swap(s[i], s[j]);
  }
  std::vector<uint8_t> out;
  for (size_t k = 0, i = 0, j = 0; k < n; ++k) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    out.push_back(s[(s[i] + s[j]) & 255]);
  }
  return out;
}

TEST(ShadowstreamCipherTest, KnownKeystreams) {
  // NIST SP 800-38A F.5.1 (CTR) and F.3.13 (CFB128), AES-128.
  auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  auto plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
  auto ctr = AESCTR(key);
  ASSERT_TRUE(ctr);
  auto stream = (*ctr)->Encrypter(FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  std::vector<uint8_t> out(16);
  (*stream)->XORKeyStream(out.data(), plain.data(), 16);
  EXPECT_EQ(out, FromHex("874d6191b620e3261bef6864990db6ce"));
  auto cfb = AESCFB(key);
  ASSERT_TRUE(cfb);
  auto iv = FromHex("000102030405060708090a0b0c0d0e0f");
  stream = (*cfb)->Encrypter(iv);
  (*stream)->XORKeyStream(out.data(), plain.data(), 16);
  EXPECT_EQ(out, FromHex("3b3fd92eb72dad20333449f8e83cfb4a"));
  auto back = (*cfb)->Decrypter(iv);
  (*back)->XORKeyStream(out.data(), out.data(), 16);
  EXPECT_EQ(out, plain);

  // The ChaCha forms against libsodium's own implementations.
  ASSERT_TRUE(shadowsocks::SodiumReady());
  std::vector<uint8_t> chachaKey = Pattern(32, 7);
  std::vector<uint8_t> nonce = Pattern(24, 8);
  std::vector<uint8_t> expect(300);
  auto original = ChaCha20(chachaKey);
  ASSERT_TRUE(original);
  crypto_stream_chacha20(expect.data(), expect.size(), nonce.data(), chachaKey.data());
  EXPECT_EQ(Keystream(**original, std::span(nonce).first(8), 300), expect);
  auto ietf = Chacha20IETF(chachaKey);
  ASSERT_TRUE(ietf);
  crypto_stream_chacha20_ietf(expect.data(), expect.size(), nonce.data(), chachaKey.data());
  EXPECT_EQ(Keystream(**ietf, std::span(nonce).first(12), 300), expect);
  auto x = Xchacha20(chachaKey);
  ASSERT_TRUE(x);
  crypto_stream_xchacha20(expect.data(), expect.size(), nonce.data(), chachaKey.data());
  EXPECT_EQ(Keystream(**x, nonce, 300), expect);

  auto rc4 = RC4MD5(key);
  ASSERT_TRUE(rc4);
  auto rc4Key = shadowsocks::Md5({key, iv});
  EXPECT_EQ(Keystream(**rc4, iv, 64), Rc4(rc4Key, 64));
  // Two IVs, two unrelated keystreams.
  EXPECT_NE(Keystream(**rc4, iv, 64), Keystream(**rc4, Pattern(16, 3), 64));
}

// The 64-bit nonce form relies on OpenSSL carrying its 32-bit block counter into the next
// word, which is where that form keeps the high half of its counter.
TEST(ShadowstreamCipherTest, OpensslCounterCarriesLikeA64BitCounter) {
  auto key = Pattern(32, 1);
  auto nonce = Pattern(8, 2);
  std::array<uint8_t, 16> iv{0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  std::vector<uint8_t> got(192, 0);
  int outl = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx, got.data(), &outl, got.data(), 192), 1);
  EVP_CIPHER_CTX_free(ctx);
  std::vector<uint8_t> expect(192, 0);
  crypto_stream_chacha20_xor_ic(expect.data(), expect.data(), 192, nonce.data(), 0xFFFFFFFFu,
                                key.data());
  EXPECT_EQ(got, expect);
}

TEST(ShadowstreamCipherTest, SizesAndErrors) {
  EXPECT_EQ((*ChaCha20(Pattern(32)))->IVSize(), 8u);
  EXPECT_EQ((*Chacha20IETF(Pattern(32)))->IVSize(), 12u);
  EXPECT_EQ((*Xchacha20(Pattern(32)))->IVSize(), 24u);
  EXPECT_EQ((*AESCTR(Pattern(24)))->IVSize(), 16u);
  EXPECT_EQ((*AESCFB(Pattern(32)))->IVSize(), 16u);
  EXPECT_EQ((*RC4MD5(Pattern(5)))->IVSize(), 16u);
  EXPECT_EQ(ChaCha20(Pattern(16)).error().Text(), "key size error: need 32 bytes");
  EXPECT_FALSE(AESCTR(Pattern(20)));
}

TEST(ShadowstreamConnTest, IvAloneThenContinuousKeystream) {
  auto method = std::shared_ptr<const Cipher>(std::move(*AESCFB(Pattern(16))));
  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  Conn conn(std::move(wire), method);
  auto iv = conn.ObtainWriteIV();
  ASSERT_TRUE(iv);
  std::vector<uint8_t> chosen(iv->begin(), iv->end());
  EXPECT_EQ(std::vector<uint8_t>(conn.ObtainWriteIV()->begin(), conn.ObtainWriteIV()->end()),
            chosen);
  auto five = Pattern(5, 1);
  auto big = Pattern(5000, 2);
  ASSERT_TRUE(RunTask([&]() -> Task<bool> {
    bool ok = (co_await conn.Write(five)).has_value();
    ok = ok && (co_await conn.Write({})).value_or(1) == 0;
    ok = ok && (co_await conn.Write(big)).has_value();
    co_return ok;
  }()));
  ASSERT_EQ(rec->writes.size(), 3u);  // the IV, then one write per call with bytes
  EXPECT_EQ(std::vector<uint8_t>(rec->writes[0].begin(), rec->writes[0].end()), chosen);
  EXPECT_EQ(rec->writes[1].size(), 5u);

  // The peer reads it back through its own connection, in odd read sizes.
  auto fake = std::make_unique<testing::FakeConn>();
  fake->Push(rec->written);
  fake->Push(ErrEOF());
  Conn peer(std::move(fake), method);
  auto all = five;
  all.insert(all.end(), big.begin(), big.end());
  auto got = RunTask([&]() -> Task<std::vector<uint8_t>> {
    std::vector<uint8_t> out;
    uint8_t buffer[333];
    for (;;) {
      auto n = co_await peer.Read(buffer);
      if (!n) break;
      out.insert(out.end(), buffer, buffer + *n);
    }
    co_return out;
  }());
  EXPECT_EQ(got, all);
  auto readIv = RunTask(peer.ObtainReadIV());
  ASSERT_TRUE(readIv);
  EXPECT_EQ(std::vector<uint8_t>(readIv->begin(), readIv->end()), chosen);
}

TEST(ShadowstreamConnTest, FirstEmptyWriteSendsTheIv) {
  auto method = std::shared_ptr<const Cipher>(std::move(*ChaCha20(Pattern(32))));
  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  Conn conn(std::move(wire), method);
  RunTask([&]() -> Task<bool> {
    (void)co_await conn.Write({});
    (void)co_await conn.Write({});
    co_return true;
  }());
  ASSERT_EQ(rec->writes.size(), 1u);
  EXPECT_EQ(rec->writes[0].size(), 8u);
}

TEST(ShadowstreamConnTest, WrongKeyGivesWrongBytesAndNoError) {
  auto right = std::shared_ptr<const Cipher>(std::move(*Chacha20IETF(Pattern(32, 1))));
  auto wrong = std::shared_ptr<const Cipher>(std::move(*Chacha20IETF(Pattern(32, 2))));
  auto wire = std::make_unique<RecordingConn>();
  auto* rec = wire.get();
  Conn conn(std::move(wire), right);
  auto data = Pattern(100);
  ASSERT_TRUE(
      RunTask([&]() -> Task<bool> { co_return (co_await conn.Write(data)).has_value(); }()));
  auto fake = std::make_unique<testing::FakeConn>();
  fake->Push(rec->written);
  Conn peer(std::move(fake), wrong);
  auto got = RunTask([&]() -> Task<Result<size_t>> {
    std::vector<uint8_t> buffer(100);
    auto n = co_await peer.Read(buffer);
    if (n) {
      EXPECT_NE(buffer, data);
    }
    co_return n;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 100u);
}

TEST(ShadowstreamPacketTest, PackAndUnpackInplace) {
  auto method = Xchacha20(Pattern(32));
  ASSERT_TRUE(method);
  std::vector<uint8_t> dst(100);
  auto packet = Pack(dst, Pattern(10), **method);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->size(), 34u);
  auto payload = UnpackInplace(*packet, **method);
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::vector<uint8_t>(payload->begin(), payload->end()), Pattern(10));
  std::vector<uint8_t> iv(24, 1);
  auto empty = UnpackInplace(iv, **method);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto cut = UnpackInplace(std::span(iv).first(23), **method);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrShortPacket()));
  std::vector<uint8_t> small(33);
  EXPECT_TRUE(Is(Pack(small, Pattern(10), **method).error(), ErrShortBuffer()));
}

}  // namespace
}  // namespace tessik::shadowstream
