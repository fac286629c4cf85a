#include "component/sniffer/sniffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "testing/run_task.h"

namespace tessik::sniffer::sniffer_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A ClientHello handshake message (from its 4-byte header on).
struct HelloSpec {
  std::string sni = "example.com";
  bool withSni = true;
  uint8_t nameType = 0;
  size_t sessionIdLen = 32;
  size_t cipherSuitesLen = 4;
};

Bytes ClientHello(const HelloSpec& spec = {}) {
  Bytes body = {0x03, 0x03};
  body.resize(body.size() + 32, 0xAB);  // random
  body.push_back(static_cast<uint8_t>(spec.sessionIdLen));
  body.resize(body.size() + std::min<size_t>(spec.sessionIdLen, 32), 0x11);
  Put16(body, spec.cipherSuitesLen);
  body.resize(body.size() + spec.cipherSuitesLen, 0x13);
  body.push_back(1);  // compression methods
  body.push_back(0);
  Bytes ext;
  Put16(ext, 0x000a);  // supported groups, before the name
  Put16(ext, 4);
  Put16(ext, 2);
  Put16(ext, 0x001d);
  if (spec.withSni) {
    Put16(ext, 0x0000);
    Put16(ext, spec.sni.size() + 5);
    Put16(ext, spec.sni.size() + 3);
    ext.push_back(spec.nameType);
    Put16(ext, spec.sni.size());
    ext.insert(ext.end(), spec.sni.begin(), spec.sni.end());
  }
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg = {0x01, 0x00};
  Put16(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

Bytes TlsRecord(const Bytes& message) {
  Bytes rec = {22, 3, 1};
  Put16(rec, message.size());
  rec.insert(rec.end(), message.begin(), message.end());
  return rec;
}

std::string Describe(const SniffResult& r) {
  return r ? "name:" + *r : r.error().err.Text();
}

TEST(HttpSnifferTest, Cases) {
  struct Case {
    const char* data;
    const char* want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "name:example.com"},
      {"get / HTTP/1.1\r\nhOsT:a.com\r\n\r\n", "name:a.com"},
      {"GET / HTTP/1.1\r\nHost : a.com\r\n\r\n", "not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [abc]\r\n\r\n", "name:[abc]"},
      {"PO", "not enough information for making a decision"},
      {"", "not enough information for making a decision"},
      {"HELLO WORLD", "not an HTTP method"},
      {"getaway\nHost: x.com\n", "name:x.com"},
      // A line of a lone carriage return is not empty: the search goes on into the body.
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\nHost: late.com\r\n", "name:late.com"},
      {"GET / HTTP/1.1\nX: y\n\nHost: body.com\n", "not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost: a:b:c\r\n", "address a:b:c: too many colons in address"},
      {"CONNECT x:443 HTTP/1.1\r\nHost:\r\n", "name:"},
      {"GET / HTTP/1.1", "not enough information for making a decision"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(SniffHTTP(B(c.data))), c.want) << c.data;
}

TEST(TlsSnifferTest, ClientHelloCases) {
  EXPECT_EQ(Describe(SniffTLS(TlsRecord(ClientHello()))), "name:example.com");
  EXPECT_EQ(Describe(SniffTLS(TlsRecord(ClientHello({.sni = "a.example."})))), "not client hello");
  EXPECT_EQ(Describe(SniffTLS(TlsRecord(ClientHello({.withSni = false})))), "not TLS header");
  EXPECT_EQ(Describe(SniffTLS(TlsRecord(ClientHello({.nameType = 1})))), "not TLS header");
  EXPECT_EQ(Describe(SniffTLS(TlsRecord(ClientHello({.sessionIdLen = 33})))),
            "not enough information for making a decision");
  EXPECT_EQ(Describe(SniffTLS(TlsRecord(ClientHello({.cipherSuitesLen = 3})))), "not client hello");
  EXPECT_EQ(Describe(SniffTLS(B("\x16\x03"))), "not enough information for making a decision");
  EXPECT_EQ(Describe(SniffTLS(B("GET / HTTP/1.1\r\n"))), "not TLS header");

  Bytes bad = TlsRecord(ClientHello());
  bad.push_back(0);  // extensions no longer end with the message
  bad[4] += 1;
  bad[8] += 1;
  EXPECT_EQ(Describe(SniffTLS(bad)), "not client hello");
}

TEST(TlsSnifferTest, IncompleteRecordAsksForMore) {
  Bytes rec = {22, 3, 1, 0x02, 0x58};  // 600 bytes announced
  rec.resize(300, 0);
  auto r = SniffTLS(rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().needAtLeast, 605u);
  EXPECT_EQ(r.error().err.Text(),
            "not enough information for making a decision, need at least length: 605");
  EXPECT_TRUE(Is(r.error().err, ErrNoClue()));
}

TEST(TlsSnifferTest, TruncatedAndMutatedInputNeverCrash) {
  const Bytes msg = ClientHello();
  for (size_t n = 0; n < msg.size(); ++n) {
    auto r = ReadClientHello({msg.data(), n});
    EXPECT_FALSE(r.has_value()) << n;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes m = TlsRecord(msg);
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<uint8_t>(rng());
    (void)SniffTLS(m);
    (void)SniffHTTP(m);
  }
}

TEST(SnifferTest, Kinds) {
  using constant::sniffer::Type;
  auto http = NewSniffer(Type::HTTP, {});
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ((*http)->Protocol(), "http1");
  EXPECT_TRUE((*http)->SupportPort(80));
  EXPECT_FALSE((*http)->SupportPort(8080));
  auto tls = NewSniffer(Type::TLS, *utils::NewUnsignedRanges<uint16_t>("443/8443-8444"));
  EXPECT_TRUE((*tls)->SupportPort(8444));
  EXPECT_FALSE((*tls)->SupportPort(80));
  auto quic = NewSniffer(Type::QUIC, {});
  EXPECT_EQ((*quic)->SupportNetwork(), constant::NetWork::UDP);
  EXPECT_EQ((*quic)->SniffData(B("x")).error().err.Text(), "unsupported sniffer");
  auto bogus = NewSniffer(static_cast<Type>(7), {});
  ASSERT_FALSE(bogus.has_value());
  EXPECT_EQ(bogus.error().Text(), "unsupported sniffer");
  EXPECT_EQ(constant::sniffer::String(static_cast<Type>(7)), "Unknown");
  EXPECT_EQ(constant::sniffer::String(Type::QUIC), "QUIC");
}

// ---------------------------------------------------------------- QUIC

class FakeUDPPacket final : public constant::UDPPacket {
 public:
  explicit FakeUDPPacket(Bytes data) : data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { data_.clear(); }
  net::Addr LocalAddr() const override {
    return net::Addr::Udp(net::IpAddr::V4(10, 0, 0, 2), 5000);
  }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr&) override {
    co_return payload.size();
  }

 private:
  Bytes data_;
};

class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closed = true; }
  Task<Status> DoSniff(constant::MetadataPtr) override {
    ++doSniffs;
    co_return Status{};
  }
  Task<void> Process(std::shared_ptr<constant::PacketConn>,
                     std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  net::IpAddr RestoreReadFrom(const net::IpAddr& addr) override { return addr; }
  Task<void> Send(constant::PacketAdapterPtr packet) override {
    sent.push_back(Bytes(packet->Data().begin(), packet->Data().end()));
    co_return;
  }

  std::vector<Bytes> sent;
  int doSniffs = 0;
  bool closed = false;
};

constant::PacketAdapterPtr Packet(Bytes data) {
  return constant::NewPacketAdapter(std::make_unique<FakeUDPPacket>(std::move(data)),
                                    std::make_shared<constant::Metadata>());
}

Bytes Rfc9001ClientInitial() {
  std::ifstream in(TESSIK_ENGINE_DIR "/component/sniffer/testdata/rfc9001_client_initial.hex");
  std::stringstream text;
  text << in.rdbuf();
  return FromHex(text.str());
}

// Protects an Initial packet the way a client does (RFC 9001 section 5), independently of the
// sniffer's own code: version 1, an 8-byte destination ID, a 4-byte packet number.
Bytes SealInitial(const Bytes& frames, uint32_t pn, uint8_t typeBits = 0x00, uint32_t version = 1) {
  const Bytes dcid = FromHex("8394c8f03e515708");
  auto hmac = [](const Bytes& key, const Bytes& data) {
    Bytes out(32);
    unsigned len = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
         out.data(), &len);
    return out;
  };
  auto expand = [&](const Bytes& secret, std::string label, size_t len) {
    label = "tls13 " + label;
    Bytes info = {0, static_cast<uint8_t>(len), static_cast<uint8_t>(label.size())};
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);
    info.push_back(1);
    Bytes out = hmac(secret, info);
    out.resize(len);
    return out;
  };
  const Bytes initial = hmac(FromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), dcid);
  const Bytes client = expand(initial, "client in", 32);
  const Bytes key = expand(client, "quic key", 16);
  const Bytes iv = expand(client, "quic iv", 12);
  const Bytes hp = expand(client, "quic hp", 16);

  Bytes payload = frames;
  if (payload.size() < 40) payload.resize(40, 0);  // room for the header-protection sample
  Bytes header = {static_cast<uint8_t>(0xC3 | typeBits)};
  for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<uint8_t>(version >> s));
  header.push_back(static_cast<uint8_t>(dcid.size()));
  header.insert(header.end(), dcid.begin(), dcid.end());
  header.push_back(0);  // no source ID
  header.push_back(0);  // no token
  const size_t length = 4 + payload.size() + 16;
  Put16(header, 0x4000 | length);
  const size_t pnOffset = header.size();
  for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<uint8_t>(pn >> s));

  Bytes nonce = iv;
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= header[pnOffset + i];
  Bytes sealed(payload.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size());
  EVP_CIPHER_CTX_free(ctx);

  Bytes packet = header;
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  uint8_t mask[16];
  ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, mask, &n, packet.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0F;
  for (int i = 0; i < 4; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

Bytes CryptoFrame(size_t offset, const Bytes& data) {
  Bytes f = {0x06};
  Put16(f, 0x4000 | offset);
  Put16(f, 0x4000 | data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct QuicRun {
  std::vector<std::string> names;  // what the replacement callback received
  std::shared_ptr<FakeSender> inner = std::make_shared<FakeSender>();
  constant::PacketSenderPtr sender;

  explicit QuicRun(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto sniffer = NewQuicSniffer({}, timeout);
    auto* multi = dynamic_cast<MultiPacketSniffer*>(sniffer.get());
    sender = multi->WrapperSender(inner, [this](constant::Metadata& m, const std::string& name) {
      m.SniffHost = name;
      names.push_back(name);
    });
  }
  void Send(Bytes packet) { testing::RunTask(SendTask(sender, std::move(packet))); }
  // Runs DoSniff; returns how long it waited.
  std::chrono::milliseconds DoSniff() {
    const auto start = std::chrono::steady_clock::now();
    auto metadata = std::make_shared<constant::Metadata>();
    auto st = testing::RunTask(sender->DoSniff(metadata));
    EXPECT_TRUE(st.has_value());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  static Task<bool> SendTask(constant::PacketSenderPtr s, Bytes packet) {
    co_await s->Send(Packet(std::move(packet)));
    co_return true;
  }
};

TEST(QuicSnifferTest, Rfc9001ClientInitialYieldsItsName) {
  const Bytes packet = Rfc9001ClientInitial();
  ASSERT_EQ(packet.size(), 1200u);
  QuicRun run;
  run.Send(packet);
  EXPECT_LT(run.DoSniff(), std::chrono::seconds(5));  // sniffing already ended
  EXPECT_EQ(run.names, std::vector<std::string>{"example.com"});
  ASSERT_EQ(run.inner->sent.size(), 1u);
  EXPECT_EQ(run.inner->sent[0], packet);  // passed on unchanged
  EXPECT_EQ(run.inner->doSniffs, 1);
}

TEST(QuicSnifferTest, ClientHelloSplitAcrossPacketsInAnyOrder) {
  const Bytes hello = ClientHello({.sni = "split.example"});
  const Bytes head(hello.begin(), hello.begin() + 50);
  const Bytes tail(hello.begin() + 50, hello.end());
  QuicRun run;
  run.Send(SealInitial(CryptoFrame(50, tail), 1));
  EXPECT_TRUE(run.names.empty());
  // PING and an ACK before the CRYPTO frame.
  run.Send(SealInitial(Concat(Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, CryptoFrame(0, head)), 2));
  run.DoSniff();
  EXPECT_EQ(run.names, std::vector<std::string>{"split.example"});
}

TEST(QuicSnifferTest, OneByteHoleKeepsTheStreamIncomplete) {
  const Bytes hello = ClientHello({.sni = "hole.example"});
  QuicRun run(std::chrono::milliseconds(50));
  run.Send(SealInitial(CryptoFrame(0, Bytes(hello.begin(), hello.begin() + 50)), 1));
  run.Send(SealInitial(CryptoFrame(51, Bytes(hello.begin() + 51, hello.end())), 2));
  run.DoSniff();
  EXPECT_TRUE(run.names.empty());
}

TEST(QuicSnifferTest, OtherPacketsAndVersions) {
  const Bytes initial = Rfc9001ClientInitial();
  {
    // A Handshake packet is ignored; the Initial after it still yields the name.
    QuicRun run;
    run.Send(SealInitial(CryptoFrame(0, B("xx")), 1, 0x20));
    run.Send(initial);
    run.DoSniff();
    EXPECT_EQ(run.names, std::vector<std::string>{"example.com"});
  }
  for (const Bytes& ender :
       {SealInitial(CryptoFrame(0, B("x")), 1, 0, 0x6b3343cf),  // QUIC v2
        Bytes{0x40, 0x01, 0x02},                                // short header
        Bytes{}, SealInitial(Bytes{0x06, 0x80, 0x00, 0x40, 0x00, 0x01, 0xAA}, 1),
        SealInitial(Bytes{0x1e}, 1)}) {  // HANDSHAKE_DONE: not allowed here
    QuicRun run;
    run.Send(ender);
    run.Send(initial);  // no longer decrypted
    EXPECT_LT(run.DoSniff(), std::chrono::seconds(5));
    EXPECT_TRUE(run.names.empty());
    EXPECT_EQ(run.inner->sent.size(), 2u);
  }
}

TEST(QuicSnifferTest, GivesUpAfterTheTimeout) {
  QuicRun run(std::chrono::milliseconds(50));
  const auto waited = run.DoSniff();
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  run.Send(Rfc9001ClientInitial());
  EXPECT_TRUE(run.names.empty());
  EXPECT_EQ(run.inner->sent.size(), 1u);
  run.sender->Close();
  EXPECT_TRUE(run.inner->closed);
}

TEST(QuicSnifferTest, TruncatedAndCorruptPacketsNeverCrash) {
  const Bytes packet = Rfc9001ClientInitial();
  for (size_t n = 0; n < packet.size(); n += (n < 64 ? 1 : 37)) {
    QuicRun run(std::chrono::milliseconds(1));
    run.Send(Bytes(packet.begin(), packet.begin() + n));
    run.DoSniff();
    EXPECT_TRUE(run.names.empty()) << n;
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    Bytes p = packet;
    p[rng() % 64] ^= static_cast<uint8_t>(1 + rng() % 255);  // header and first payload bytes
    QuicRun run(std::chrono::milliseconds(1));
    run.Send(p);
    run.DoSniff();
  }
  // Well-formed protection around malformed frames: lying lengths and counts.
  for (const Bytes& frames : {Bytes{0x02, 0x01, 0x00, 0xbf, 0xff, 0xff, 0xff, 0x00},  // ACK count
                              Bytes{0x1c, 0x00, 0x00, 0x7f, 0xff},     // CLOSE reason too long
                              Bytes{0x06, 0x00, 0x7f, 0xff, 0x01}}) {  // CRYPTO past the end
    QuicRun run(std::chrono::milliseconds(1));
    run.Send(SealInitial(frames, 3));
    run.DoSniff();
    EXPECT_TRUE(run.names.empty());
  }
}

}  // namespace
}  // namespace tessik::sniffer::sniffer_test
