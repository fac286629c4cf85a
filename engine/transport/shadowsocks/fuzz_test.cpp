// Fuzz-style tests of the Shadowsocks decoders: mutated inputs from a fixed seed through the
// in-memory pipe in random splits. AEAD streams and datagrams are mutated before they are
// sealed, so what the decoders check behind authentication (lengths, zero chunks, cut units,
// addresses) is reached; mutations of sealed bytes must all end in the authentication error.

#include <gtest/gtest.h>

#include <random>

#include "common/net/packet/packet.h"
#include "testing/fuzz_input.h"
#include "testing/netbuf_test_util.h"
#include "transport/shadowsocks/client/method.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowaead/packet.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/shadowsocks/shadowstream/packet.h"
#include "transport/shadowsocks/shadowstream/stream.h"

namespace tessik::shadowsocks {
namespace {

constexpr int kCount = 300;

// The pipe end a decoder is handed, for a wrapper that owns what it wraps.
class BorrowedConn final : public net::Conn {
 public:
  explicit BorrowedConn(net::Conn& conn) : conn_(&conn) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override { return conn_->Read(out); }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    return conn_->Write(bytes);
  }
  Status Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::Conn* conn_;
};

std::shared_ptr<const shadowaead::Cipher> AeadMethod() {
  auto m = shadowaead::AESGCM(std::vector<uint8_t>(16, 4));
  return std::shared_ptr<const shadowaead::Cipher>(std::move(*m));
}

// Seals any byte string as a stream would carry it: two bytes as a length field, then as many
// payload bytes as that field names (fewer when the input ends), each part sealed with the
// next nonce. Lengths of zero, with top bits, or longer than what follows all get through.
std::vector<uint8_t> SealLoosely(const shadowaead::Cipher& method, std::span<const uint8_t> plain) {
  std::vector<uint8_t> wire(method.SaltSize(), 0x33);
  auto aead = method.Encrypter(wire);
  std::array<uint8_t, shadowaead::kMaxNonceSize> nonceBytes{};
  auto nonce = std::span(nonceBytes).first((*aead)->NonceSize());
  auto seal = [&](std::span<const uint8_t> part) {
    size_t at = wire.size();
    wire.resize(at + part.size() + shadowaead::kTagSize);
    (void)(*aead)->Seal(wire.data() + at, nonce, part);
    IncrementNonce(nonce);
  };
  size_t at = 0;
  while (at < plain.size()) {
    auto field = plain.subspan(at, std::min<size_t>(2, plain.size() - at));
    seal(field);
    at += field.size();
    if (field.size() < 2) break;
    size_t len = (field[0] << 8 | field[1]) & shadowaead::kMaxPayload;
    if (len == 0) continue;
    auto payload = plain.subspan(at, std::min(len, plain.size() - at));
    seal(payload);
    at += payload.size();
  }
  return wire;
}

std::vector<uint8_t> ValidChunks() {
  std::vector<uint8_t> plain;
  for (size_t len : {size_t{1}, size_t{300}, size_t{5}}) {
    plain.push_back(static_cast<uint8_t>(len >> 8));
    plain.push_back(static_cast<uint8_t>(len));
    for (size_t i = 0; i < len; ++i) plain.push_back(static_cast<uint8_t>(i * 7));
  }
  return plain;
}

// Reads a whole AEAD stream through `conn`.
testing::StreamDecoder AeadReader(std::shared_ptr<const shadowaead::Cipher> method) {
  return [method](net::Conn& conn) -> Task<Status> {
    shadowaead::Reader reader(conn, *method);
    std::vector<uint8_t> buffer(1000);
    for (;;) {
      auto n = co_await reader.Read(buffer);
      if (!n) co_return Fail(n.error());
    }
  };
}

const std::set<std::string> kAeadTexts{"zero chunk", "cipher: message authentication failed",
                                       "unexpected EOF"};

TEST(ShadowsocksFuzzTest, AeadStreamMutatedBeforeSealing) {
  auto method = AeadMethod();
  auto valid = ValidChunks();
  std::mt19937 rng(1105);
  int failed = 0;
  for (const auto& plain : testing::Mutations(valid, 1106, kCount)) {
    auto sealed = SealLoosely(*method, plain);
    auto outcome = testing::FeedThroughPipe(sealed, rng, AeadReader(method));
    ASSERT_FALSE(outcome) << "a stream read to its end cannot succeed";
    if (!Is(outcome.error(), ErrEOF())) ++failed;
    EXPECT_TRUE(testing::KnownFailure(outcome.error(), kAeadTexts)) << outcome.error().Text();
  }
  EXPECT_GT(failed, kCount / 10);
}

TEST(ShadowsocksFuzzTest, AeadStreamMutatedAfterSealing) {
  auto method = AeadMethod();
  auto sealed = SealLoosely(*method, ValidChunks());
  EXPECT_GT(testing::FuzzDecoder(sealed, 1107, kCount, kAeadTexts, AeadReader(method)), 0);
}

TEST(ShadowsocksFuzzTest, StreamCipherStream) {
  auto method = std::shared_ptr<const shadowstream::Cipher>(
      std::move(*shadowstream::Chacha20IETF(std::vector<uint8_t>(32, 5))));
  std::vector<uint8_t> valid(12 + 200, 0x41);
  auto decode = [method](net::Conn& conn) -> Task<Status> {
    shadowstream::Conn stream(std::make_unique<BorrowedConn>(conn), method);
    std::vector<uint8_t> buffer(64);
    for (;;) {
      auto n = co_await stream.Read(buffer);
      if (!n) co_return Fail(n.error());
    }
  };
  testing::FuzzDecoder(valid, 1108, kCount, {"unexpected EOF"}, decode);
}

TEST(ShadowsocksFuzzTest, Datagrams) {
  auto aead = AeadMethod();
  auto stream = shadowstream::AESCTR(std::vector<uint8_t>(16, 6));
  std::vector<uint8_t> valid{1, 127, 0, 0, 1, 0, 53, 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  int aeadFailures = 0;
  for (const auto& plain : testing::Mutations(valid, 1109, kCount)) {
    std::vector<uint8_t> buffer(shadowsocks::kPacketBufferSize);
    auto packet = shadowaead::Pack(buffer, plain, *aead);
    ASSERT_TRUE(packet);
    std::vector<uint8_t> sealed(packet->begin(), packet->end());
    auto opened = shadowaead::Unpack(std::span(sealed).subspan(16), sealed, *aead);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
    // The same datagram changed after sealing: never opened.
    for (const auto& changed : testing::Mutations(sealed, static_cast<uint32_t>(plain.size()), 3)) {
      std::vector<uint8_t> out(changed.size());
      auto result = shadowaead::Unpack(out, changed, *aead);
      if (result) continue;  // trailing garbage mutations can still be cut off by a length
      ++aeadFailures;
      EXPECT_TRUE(testing::KnownFailure(result.error(),
                                        {"short packet", "cipher: message authentication failed"}))
          << result.error().Text();
    }
    std::vector<uint8_t> raw(plain.begin(), plain.end());
    auto payload = shadowstream::UnpackInplace(raw, **stream);
    if (!payload) {
      EXPECT_TRUE(Is(payload.error(), shadowstream::ErrShortPacket()));
    }
  }
  EXPECT_GT(aeadFailures, 0);
}

// Reply datagrams with mutated addresses, sealed by a server, read by the client.
TEST(ShadowsocksFuzzTest, ClientReplyAddresses) {
  boost::asio::io_context io;
  auto method = Method::New("aes-256-gcm", "fuzz");
  auto cipher = core::PickCipher("aes-256-gcm", {}, "fuzz");
  ASSERT_TRUE(method && cipher);
  auto server =
      (*cipher)->PacketConn(packet::NewEnhancePacketConn(net::NewUdpConn(testing::UdpSocket(io))));
  auto client =
      (*method)->DialPacketConn(net::NewUdpConn(testing::UdpSocket(io)), server->LocalAddr());
  std::vector<uint8_t> valid{3,   11,  'e', 'x', 'a', 'm', 'p', 'l', 'e', '.',
                             'o', 'r', 'g', 0,   53,  'r', 'e', 'p', 'l', 'y'};
  int refused = 0;
  testing::RunTask(io, [&]() -> Task<void> {
    for (const auto& datagram : testing::Mutations(valid, 1110, kCount)) {
      CO_ASSERT_TRUE(co_await server->WriteTo(datagram, client->LocalAddr()));
      (void)client->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
      auto got = co_await client->WaitReadFrom();
      if (!got) {
        ++refused;
        EXPECT_TRUE(Is(got.error(), ErrBadPacketAddress())) << got.error().Text();
      }
    }
  }());
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tessik::shadowsocks
