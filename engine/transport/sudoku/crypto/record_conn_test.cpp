#include "transport/sudoku/crypto/record_conn.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "common/runtime.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/run_task.h"
#include "transport/sudoku/labels.h"

namespace tessik::sudoku::crypto {
namespace {

using testing::FakeConn;
using Bytes = std::vector<uint8_t>;

const Bytes kKeyA(32, 0xA1), kKeyB(32, 0xB2);

struct Pair {
  FakeConn* wire;  // what the sender wrote
  FakeConn* feed;  // what the receiver reads
  std::unique_ptr<RecordConn> sender, receiver;
};

Pair MakePair(const std::string& method) {
  auto out = std::make_unique<FakeConn>();
  auto in = std::make_unique<FakeConn>();
  Pair p{out.get(), in.get(), nullptr, nullptr};
  p.sender = NewRecordConn(std::move(out), method, kKeyA, kKeyB).value();
  p.receiver = NewRecordConn(std::move(in), method, kKeyB, kKeyA).value();
  return p;
}

// Moves what the sender wrote so far to the receiver's input.
void Deliver(Pair& p) {
  p.feed->Push(p.wire->written);
  p.wire->written.clear();
}

Result<Bytes> ReadSome(RecordConn& c, size_t n) {
  return testing::RunTask([&]() -> Task<Result<Bytes>> {
    Bytes out;
    Bytes buf(70000);
    while (out.size() < n) {
      auto got = co_await c.Read(buf);
      if (!got) co_return Fail(got.error());
      out.insert(out.end(), buf.begin(), buf.begin() + *got);
    }
    co_return out;
  }());
}

void WriteAll(RecordConn& c, const Bytes& data) {
  testing::RunTask([&]() -> Task<bool> {
    auto w = co_await c.Write(data);
    EXPECT_TRUE(w) << (w ? "" : w.error().Text());
    co_return true;
  }());
}

std::vector<size_t> RecordLengths(const std::string& wire) {
  std::vector<size_t> lengths;
  for (size_t at = 0; at + 2 <= wire.size();) {
    const size_t l = (uint8_t(wire[at]) << 8) | uint8_t(wire[at + 1]);
    lengths.push_back(l);
    at += 2 + l;
  }
  return lengths;
}

TEST(SudokuRecord, RecordSizesAndRoundTrip) {
  for (const std::string method : {"", "chacha20-poly1305", "aes-128-gcm"}) {
    SCOPED_TRACE(method);
    auto p = MakePair(method);
    Bytes data(65508);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    WriteAll(*p.sender, Bytes(data.begin(), data.end() - 1));
    EXPECT_EQ(RecordLengths(p.wire->written), (std::vector<size_t>{65535}));
    Deliver(p);
    WriteAll(*p.sender, data);
    EXPECT_EQ(RecordLengths(p.wire->written), (std::vector<size_t>{65535, 12 + 1 + 16}));
    Deliver(p);
    auto got = ReadSome(*p.receiver, 2 * data.size() - 1);
    ASSERT_TRUE(got) << got.error().Text();
    Bytes want(data.begin(), data.end() - 1);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(*got, want);
  }
}

TEST(SudokuRecord, NonePassesThrough) {
  auto out = std::make_unique<FakeConn>();
  auto* raw = out.get();
  auto c = NewRecordConn(std::move(out), "none", Bytes{1}, Bytes{}).value();
  WriteAll(*c, Bytes{'a', 'b', 'c'});
  EXPECT_EQ(raw->written, "abc");
}

TEST(SudokuRecord, Errors) {
  EXPECT_EQ(NewRecordConn(nullptr, "", kKeyA, kKeyB).error().Text(), "nil conn");
  EXPECT_EQ(NewRecordConn(std::make_unique<FakeConn>(), "", Bytes(31), kKeyB).error().Text(),
            "invalid send base key: need at least 32 bytes, got 31");
  EXPECT_EQ(NewRecordConn(std::make_unique<FakeConn>(), "", kKeyA, Bytes(3)).error().Text(),
            "invalid recv base key: need at least 32 bytes, got 3");

  auto caps = NewRecordConn(std::make_unique<FakeConn>(), "AES-128-GCM", kKeyA, kKeyB).value();
  auto w = testing::RunTask(caps->Write(Bytes{1}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "unsupported cipher: AES-128-GCM");

  for (const auto& [frame, text] : std::vector<std::pair<std::string, std::string>>{
           {std::string("\x00\x0b", 2) + std::string(11, 'x'), "frame too short"},
           {std::string("\x00\x0c", 2) + std::string(12, '\x01'),
            "decryption failed: epoch=16843009 seq=72340172838076673: "}}) {
    auto in = std::make_unique<FakeConn>();
    in->Push(frame);
    auto c = NewRecordConn(std::move(in), "", kKeyA, kKeyB).value();
    auto got = ReadSome(*c, 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(text)) << got.error().Text();
  }
}

// A record sealed at a chosen position with the receiver's key.
std::string Frame(uint32_t epoch, uint64_t seq, uint8_t byte) {
  std::string msg(kRecordEpochLabel);
  msg += "chacha20-poly1305";
  for (int i = 3; i >= 0; --i) msg.push_back(char(epoch >> (8 * i)));
  std::array<uint8_t, 32> key{};
  unsigned len = 0;
  HMAC(EVP_sha256(), kKeyA.data(), 32, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
       key.data(), &len);
  auto aead = ::tessik::shadowaead::NewChacha20Poly1305(key).value();
  std::array<uint8_t, 12> header{};
  for (int i = 0; i < 4; ++i) header[i] = uint8_t(epoch >> (8 * (3 - i)));
  for (int i = 0; i < 8; ++i) header[4 + i] = uint8_t(seq >> (8 * (7 - i)));
  std::array<uint8_t, 17> sealed{};
  EXPECT_TRUE(aead->Seal(sealed.data(), header, std::span(&byte, 1)));
  std::string f = {'\x00', char(12 + 17)};
  f.append(reinterpret_cast<const char*>(header.data()), 12);
  f.append(reinterpret_cast<const char*>(sealed.data()), 17);
  return f;
}

TEST(SudokuRecord, PositionCheck) {
  struct Step {
    uint32_t epoch;
    uint64_t seq;
    std::string error;  // empty: accepted
  };
  const uint32_t e = 1000;
  for (const auto& steps : std::vector<std::vector<Step>>{
           {{e, 77, ""}, {e, 78, ""}, {e, 78, "out of order: epoch=1000 got=78 want=79"}},
           {{e, 5, ""}, {e + 8, 123456, ""}, {e + 8, 123457, ""}},
           {{e, 5, ""}, {e + 9, 6, "epoch jump too large: got=9 want<=8"}},
           {{e, 5, ""}, {e - 1, 6, "replayed epoch: got 999 want >=1000"}},
       }) {
    auto in = std::make_unique<FakeConn>();
    auto* raw = in.get();
    auto c = NewRecordConn(std::move(in), "", kKeyB, kKeyA).value();
    for (const Step& s : steps) {
      raw->Push(Frame(s.epoch, s.seq, 0x42));
      auto got = ReadSome(*c, 1);
      if (s.error.empty()) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, Bytes{0x42});
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), s.error);
      }
    }
  }
  // After Rekey the first record is again taken at any position.
  auto in = std::make_unique<FakeConn>();
  auto* raw = in.get();
  auto c = NewRecordConn(std::move(in), "", kKeyB, kKeyA).value();
  raw->Push(Frame(e, 5, 1));
  ASSERT_TRUE(ReadSome(*c, 1));
  ASSERT_TRUE(c->Rekey(kKeyB, kKeyA));
  raw->Push(Frame(3, 9, 2));
  EXPECT_TRUE(ReadSome(*c, 1));
}

TEST(SudokuRecord, EpochBumpAcceptedByReceiver) {
  auto p = MakePair("aes-128-gcm");
  const uint32_t epoch = p.sender->sendEpoch();
  const Bytes chunk(1 << 20, 0x33);
  Bytes total;
  for (int i = 0; i < 33; ++i) {
    WriteAll(*p.sender, chunk);
    Deliver(p);
    auto got = ReadSome(*p.receiver, chunk.size());
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(*got, chunk);
    if (i == 31) {
      EXPECT_EQ(p.sender->sendEpoch(), epoch + 1);
    }
  }
  EXPECT_EQ(p.sender->sendEpoch(), epoch + 1);
}

TEST(SudokuRecord, RecoverPublicKeyRfc8032) {
  // RFC 8032 section 7.1, tests 1 to 3: the clamped scalar of each secret, reduced mod L, as
  // a Master key gives the RFC's public key.
  struct Case {
    std::string secret, pub;
  };
  for (const auto& c :
       std::vector<Case>{{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                          "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
                         {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                          "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
                         {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                          "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"}}) {
    Bytes seed(32);
    size_t n = 0;
    sodium_hex2bin(seed.data(), 32, c.secret.data(), c.secret.size(), nullptr, &n, nullptr);
    std::array<uint8_t, 64> h{};
    crypto_hash_sha512(h.data(), seed.data(), 32);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    std::array<uint8_t, 32> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), [&] {
      static std::array<uint8_t, 64> wide{};
      wide.fill(0);
      std::memcpy(wide.data(), h.data(), 32);
      return wide.data();
    }());
    std::array<char, 65> hex{};
    sodium_bin2hex(hex.data(), hex.size(), reduced.data(), 32);
    auto pub = RecoverPublicKey(hex.data());
    ASSERT_TRUE(pub) << pub.error().Text();
    EXPECT_EQ(EncodePoint(*pub), c.pub);

    // Split form: r + k = the same scalar.
    std::array<uint8_t, 32> one{1}, rest{};
    crypto_core_ed25519_scalar_sub(rest.data(), reduced.data(), one.data());
    std::array<char, 65> hr{}, hk{};
    sodium_bin2hex(hr.data(), hr.size(), one.data(), 32);
    sodium_bin2hex(hk.data(), hk.size(), rest.data(), 32);
    auto split = RecoverPublicKey(std::string(hr.data()) + hk.data());
    ASSERT_TRUE(split) << split.error().Text();
    EXPECT_EQ(EncodePoint(*split), c.pub);
  }
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  auto l = RecoverPublicKey(order);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("invalid scalar: ")) << l.error().Text();
  EXPECT_EQ(RecoverPublicKey(std::string(96, 'a')).error().Text(),
            "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  EXPECT_TRUE(RecoverPublicKey("zz").error().Text().starts_with("invalid hex: "));
}

}  // namespace
}  // namespace tessik::sudoku::crypto
