// The ShadowsocksR layers on their own: the generator's worked values, the name tables, the
// record sizes the protocols write, the obfuscations' first bytes, and mutated records fed to
// every decoder (errors, never a read past the input).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <random>

#include "testing/fuzz_input.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/tshark.h"
#include "transport/ssr/obfs.h"
#include "transport/ssr/protocol.h"
#include "transport/ssr/tools.h"

namespace tessik::ssr {
namespace {

using testing::FakeConn;
using tools::Bytes;

Bytes Seed() {
  Bytes seed(16);
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return seed;
}

TEST(SsrTools, XorShiftWorkedValues) {
  tools::XorShift128Plus rng;
  rng.InitFromBin(Seed());
  EXPECT_EQ(rng.Next(), 3069514155717595923ull);
  EXPECT_EQ(rng.Next(), 2777903849066675630ull);
  EXPECT_EQ(rng.Next(), 9029865344244674215ull);

  rng.InitFromBinAndLength(Seed(), 100);
  EXPECT_EQ(rng.s[0], 0x71d43aabbcacea03ull);
  EXPECT_EQ(rng.s[1], 0x7f9dd3004daed683ull);
  EXPECT_EQ(rng.Next(), 15795672849240848520ull);
  EXPECT_EQ(rng.Next(), 18430000884252616094ull);

  // Seed bytes 0 and 1 do not matter with a length; a longer seed reads its first 16 bytes.
  Bytes other = Seed();
  other[0] = 0xAA;
  other[1] = 0xBB;
  other.resize(32, 0x55);
  tools::XorShift128Plus a, b;
  a.InitFromBinAndLength(Seed(), 7);
  b.InitFromBinAndLength(other, 7);
  EXPECT_EQ(a.s, b.s);

  tools::XorShift128Plus zero;
  zero.InitFromBin(Bytes(16, 0));
  EXPECT_EQ(zero.Next(), 0u);
  EXPECT_EQ(zero.Next(), 0u);

  // HMAC-MD5 of nothing under no key.
  auto mac = tools::HmacMD5({}, {});
  const uint8_t want[16] = {0x74, 0xe6, 0xf7, 0x29, 0x8a, 0x9c, 0x2d, 0x16,
                            0x89, 0x35, 0xf5, 0x8c, 0x00, 0x1b, 0xad, 0x88};
  EXPECT_EQ(0, std::memcmp(mac.data(), want, 16));
}

TEST(SsrTables, NamesOverheadsAndErrors) {
  struct Case {
    std::string name;
    int overhead;  // after a start of 5; -1: refused
  };
  for (const auto& c : std::vector<Case>{{"origin", 5},
                                         {"auth_sha1_v4", 12},
                                         {"auth_aes128_md5", 14},
                                         {"auth_aes128_sha1", 14},
                                         {"auth_chain_a", 9},
                                         {"auth_chain_b", 9},
                                         {"AUTH_CHAIN_A", -1},
                                         {"", -1}}) {
    SCOPED_TRACE(c.name);
    protocol::Base base{.Key = Bytes(16, 1), .Overhead = 5};
    auto p = protocol::PickProtocol(c.name, base);
    if (c.overhead < 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), "protocol " + c.name + " not supported");
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(base.Overhead, c.overhead);
  }
  for (const auto& [name, overhead] :
       std::vector<std::pair<std::string, int>>{{"plain", 0},
                                                {"random_head", 0},
                                                {"http_simple", 0},
                                                {"http_post", 0},
                                                {"tls1.2_ticket_auth", 5},
                                                {"tls1.2_ticket_fastauth", 5},
                                                {"Plain", -1},
                                                {"tls1.2_ticket", -1},
                                                {"", -1}}) {
    SCOPED_TRACE(name);
    auto o = obfs::PickObfs(name, obfs::Base{.Host = "h", .Port = 1, .Key = Bytes(16, 1)});
    if (overhead < 0) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Text(), "Obfs " + name + " not supported");
      continue;
    }
    ASSERT_TRUE(o);
    EXPECT_EQ(o->overhead, overhead);
  }
  // "plain" and "origin" wrap nothing.
  auto plain = obfs::PickObfs("plain", obfs::Base{});
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  EXPECT_EQ(plain->obfs->StreamConn(std::move(fake)).get(), raw);
  protocol::Base base;
  auto origin = protocol::PickProtocol("origin", base);
  auto fake2 = std::make_unique<FakeConn>();
  raw = fake2.get();
  auto wrapped = (*origin)->StreamConn(std::move(fake2), {});
  EXPECT_EQ(wrapped.get(), raw);
}

TEST(SsrProtocol, HeadLengthAndConnectionNumbers) {
  const Bytes ipv4 = {1, 127, 0, 0, 1, 0, 80};
  EXPECT_EQ(protocol::GetDataLength(ipv4), 7u);
  Bytes domain = {3, 12};
  domain.resize(16 + 1000, 'a');
  for (int i = 0; i < 50; ++i) {
    size_t h = protocol::GetDataLength(domain);
    EXPECT_GE(h, 16u);
    EXPECT_LE(h, 47u);
  }
  EXPECT_EQ(protocol::GetDataLength(Bytes{1}), 1u);
  EXPECT_EQ(protocol::GetDataLength(Bytes{}), 0u);

  protocol::AuthData auth;
  auto first = auth.Next();
  EXPECT_GE(first.connectionID, 1u);
  EXPECT_LE(first.connectionID, 1u << 24);
  EXPECT_EQ(auth.Next().connectionID, first.connectionID + 1);
  auth.SetConnectionID(0xFF000000u);
  auto kept = auth.Next();
  EXPECT_EQ(kept.connectionID, 0xFF000001u);
  EXPECT_EQ(kept.clientID, first.clientID);
  auto renewed = auth.Next();
  EXPECT_LE(renewed.connectionID, 1u << 24);
}

// The per-connection state behind a protocol's stream wrapper.
struct Wrapped {
  std::unique_ptr<net::Conn> conn;
  protocol::Protocol& State() { return dynamic_cast<protocol::Conn&>(*conn).State(); }
};

Wrapped Wrap(const std::string& name, const Bytes& key, const std::string& param = "",
             int overhead = 0) {
  protocol::Base base{.Key = key, .Overhead = overhead, .Param = param};
  auto p = protocol::PickProtocol(name, base);
  EXPECT_TRUE(p);
  return {(*p)->StreamConn(std::make_unique<FakeConn>(), Bytes(16, 9))};
}

// Walks records laid out as [length][...]: the lengths, or empty when they do not tile.
std::vector<size_t> RecordLengths(const Bytes& wire, bool bigEndian) {
  std::vector<size_t> lengths;
  for (size_t at = 0; at + 2 <= wire.size();) {
    size_t l = bigEndian ? tools::BE16(&wire[at]) : tools::LE16(&wire[at]);
    if (l == 0 || at + l > wire.size()) return {};
    lengths.push_back(l);
    at += l;
  }
  return lengths;
}

TEST(SsrProtocol, RecordSizes) {
  const Bytes key(16, 7);
  const Bytes addr = {1, 127, 0, 0, 1, 0, 80};
  const Bytes big(20000, 'x');
  {
    auto w = Wrap("auth_sha1_v4", key);
    Bytes auth;
    w.State().Encode(auth, addr);
    // One authentication record holding the whole address.
    ASSERT_EQ(RecordLengths(auth, true).size(), 1u);
    Bytes data;
    w.State().Encode(data, big);
    EXPECT_EQ(RecordLengths(data, true), (std::vector<size_t>{8109, 8109, 3809}));
    // An empty first write still authenticates.
    auto empty = Wrap("auth_sha1_v4", key);
    Bytes none;
    empty.State().Encode(none, {});
    ASSERT_EQ(RecordLengths(none, true).size(), 1u);
    EXPECT_GE(none.size(), 29u);
  }
  {
    auto w = Wrap("auth_aes128_md5", key, "", 9);
    Bytes auth;
    w.State().Encode(auth, addr);
    EXPECT_GE(auth.size(), 42u);
    EXPECT_LE(auth.size(), 42u + 1023);
    Bytes data;
    w.State().Encode(data, Bytes(40000, 'y'));  // at least 32768 - overhead: no padding
    EXPECT_EQ(RecordLengths(data, false), (std::vector<size_t>{8109, 8109, 8109, 8109, 7609}));
    auto empty = Wrap("auth_aes128_sha1", key);
    Bytes none;
    empty.State().Encode(none, {});
    EXPECT_TRUE(none.empty());
  }
  {
    auto w = Wrap("auth_chain_a", key, "", 4);
    Bytes out;
    w.State().Encode(out, addr);
    // 36 bytes of authentication, then one record of the address and its padding.
    EXPECT_GE(out.size(), 36u + 7 + 4);
    EXPECT_LE(out.size(), 36u + 7 + 4 + 1020);
  }
}

TEST(SsrProtocol, UserParams) {
  // A decimal id and a key: the id in little-endian order on every datagram.
  protocol::Base base{.Key = Bytes(16, 3), .Param = "1234:secret"};
  auto p = protocol::PickProtocol("auth_aes128_md5", base);
  ASSERT_TRUE(p);
  Bytes out;
  // The packet wrapper holds the codec; a stream state shows the same user.
  auto w = Wrap("auth_aes128_md5", Bytes(16, 3), "1234:secret");
  w.State().EncodePacket(out, tools::AsBytes("hi"));
  ASSERT_EQ(out.size(), 2u + 4 + 4);
  EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 6), (Bytes{0xd2, 0x04, 0x00, 0x00}));
  // The user key is the MD5 of the key text.
  auto userKey = tools::MD5Sum(tools::AsBytes("secret"));
  auto mac = tools::HmacMD5(userKey, std::span(out).first(6));
  EXPECT_EQ(0, std::memcmp(mac.data(), out.data() + 6, 4));

  // Datagrams from the server: checked with the cipher key.
  Bytes reply = {'o', 'k'};
  auto serverMac = tools::HmacMD5(Bytes(16, 3), reply);
  reply.insert(reply.end(), serverMac.begin(), serverMac.begin() + 4);
  auto opened = w.State().DecodePacket(reply);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 2u);
  Bytes shortOne = {1, 2, 3};
  EXPECT_EQ(w.State().DecodePacket(shortOne).error().Text(),
            "auth_aes128 decode data wrong length");
  Bytes chainShort(8, 0);
  auto chain = Wrap("auth_chain_b", Bytes(16, 3));
  EXPECT_EQ(chain.State().DecodePacket(chainShort).error().Text(),
            "auth_chain decode data wrong length");
}

// Mutated server records through each decoder in random splits: a known error or success,
// never a read past the input (ASan), and the mutations reach the checks.
TEST(SsrProtocol, MutatedRecordsFailCleanly) {
  const Bytes key(16, 5);
  const Bytes addr = {1, 127, 0, 0, 1, 0, 80};
  const std::set<std::string> allowed = {
      "auth_sha1_v4 decode data wrong crc32",   "auth_sha1_v4 decode data wrong length",
      "auth_sha1_v4 decode data wrong adler32", "auth_aes128 decode data wrong mac",
      "auth_aes128 decode data wrong length",   "auth_aes128 decode data wrong checksum",
      "auth_chain decode data wrong length",    "auth_chain decode data wrong checksum"};
  for (const std::string name :
       {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
    SCOPED_TRACE(name);
    // The client's own data records share the server's form (auth_chain's do not verify,
    // which makes them noise that must fail as cleanly).
    auto sender = Wrap(name, key);
    Bytes ignored, valid;
    sender.State().Encode(ignored, addr);
    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    sender.State().Encode(valid, payload);
    std::mt19937 rng(11);
    int failures = 0;
    for (const auto& input : testing::Mutations(valid, 99, 300)) {
      auto receiver = Wrap(name, key);
      Bytes header;
      receiver.State().Encode(header, addr);  // sets up the receiving chain
      Bytes out, in;
      Status st;
      for (size_t at = 0; at < input.size() && st;) {
        size_t piece = std::min<size_t>(input.size() - at, 1 + rng() % 900);
        in.insert(in.end(), input.begin() + at, input.begin() + at + piece);
        at += piece;
        st = receiver.State().Decode(out, in);
      }
      if (!st) {
        ++failures;
        EXPECT_TRUE(allowed.count(st.error().Text())) << st.error().Text();
      }
      // Datagrams too.
      Bytes datagram = input;
      auto opened = receiver.State().DecodePacket(datagram);
      if (opened) {
        EXPECT_LE(opened->size(), datagram.size());
      }
    }
    EXPECT_GT(failures, 0);
  }
}

TEST(SsrProtocol, SHA1V4DecodesItsOwnRecordsAndStaysFailed) {
  const Bytes key(16, 5);
  auto sender = Wrap("auth_sha1_v4", key);
  Bytes ignored, records;
  sender.State().Encode(ignored, Bytes{1, 1, 2, 3, 4, 0, 80});
  const Bytes payload(5000, 'p');
  sender.State().Encode(records, payload);
  // Through the stream wrapper in two reads: a record cut in half waits for its rest.
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  protocol::Base base{.Key = key};
  auto conn = (*protocol::PickProtocol("auth_sha1_v4", base))->StreamConn(std::move(fake), {});
  raw->Push(std::string(records.begin(), records.begin() + 100));
  raw->Push(std::string(records.begin() + 100, records.end()));
  std::string bad(12, '\x01');
  raw->Push(bad);
  boost::asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    std::string got;
    uint8_t buf[700];
    while (got.size() < payload.size()) {
      auto n = co_await conn->Read(buf);
      CO_ASSERT_TRUE(n);
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, std::string(payload.begin(), payload.end()));
    auto failed = co_await conn->Read(buf);
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "auth_sha1_v4 decode data wrong crc32");
    // Later reads repeat the error: nothing unchecked reaches the caller.
    raw->Push(std::string(records.begin(), records.end()));
    auto again = co_await conn->Read(buf);
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "auth_sha1_v4 decode data wrong crc32");
  }());
}

TEST(SsrObfs, HttpRequestForms) {
  struct Case {
    std::string name;
    size_t size;
    int port;
    std::string param;
    std::string start;  // the request begins so
    std::string hostLine;
    bool custom;
  };
  const std::vector<Case> cases = {
      {"http_simple", 110, 80, "", "GET /%", "Host: srv.test\r\n", false},
      {"http_post", 111, 8388, "", "POST /%", "Host: srv.test:8388\r\n", false},
      {"http_simple", 20, 443, "a.test,b.test#X-One: 1\\nX-Two: 2", "GET /%", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    auto picked = obfs::PickObfs(
        c.name, obfs::Base{.Host = "srv.test", .Port = c.port, .IVSize = 16, .Param = c.param});
    ASSERT_TRUE(picked);
    auto fake = std::make_unique<FakeConn>();
    auto* raw = fake.get();
    auto conn = picked->obfs->StreamConn(std::move(fake));
    Bytes data(c.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    boost::asio::io_context io;
    testing::RunTask(io, [&]() -> Task<void> {
      auto n = co_await conn->Write(data);
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.size);
    }());
    const std::string& w = raw->written;
    EXPECT_EQ(w.rfind(c.start, 0), 0u) << w;
    size_t pathEnd = w.find(" HTTP/1.1\r\n");
    ASSERT_NE(pathEnd, std::string::npos);
    const size_t encoded = (pathEnd - w.find('/') - 1) / 3;
    size_t headEnd = w.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(encoded + (w.size() - headEnd - 4), c.size);
    if (c.size == 110) {
      EXPECT_EQ(encoded, 110u);
    }
    if (c.size == 111) {
      EXPECT_GE(encoded, 46u);
      EXPECT_LE(encoded, 110u);
      EXPECT_NE(w.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
    }
    if (!c.hostLine.empty()) {
      EXPECT_NE(w.find(c.hostLine), std::string::npos);
    }
    if (c.custom) {
      EXPECT_NE(w.find("\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"), std::string::npos) << w;
      EXPECT_EQ(w.find("User-Agent"), std::string::npos);
      EXPECT_TRUE(w.find("Host: a.test:443\r\n") != std::string::npos ||
                  w.find("Host: b.test:443\r\n") != std::string::npos);
    } else {
      EXPECT_NE(w.find("User-Agent: Mozilla/5.0 ("), std::string::npos);
    }
  }
  // The reply head, cut across reads, then its body in a small buffer.
  auto picked = obfs::PickObfs("http_simple", obfs::Base{.Host = "h", .Port = 80});
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = picked->obfs->StreamConn(std::move(fake));
  raw->Push(std::string("HTTP/1.1 200 OK\r\nServer: x\r"));
  raw->Push(std::string("\n\r\n") + std::string(100, 'b'));
  boost::asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    uint8_t buf[60];
    auto n = co_await conn->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 60u);
    n = co_await conn->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 40u);
  }());
  EXPECT_EQ(obfs::UserAgents().size(), 250u);
  std::set<std::string> distinct(obfs::UserAgents().begin(), obfs::UserAgents().end());
  EXPECT_EQ(distinct.size(), 250u);
}

TEST(SsrObfs, RandomHeadHoldsDataUntilTheServerAnswers) {
  auto picked = obfs::PickObfs("random_head", obfs::Base{});
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = picked->obfs->StreamConn(std::move(fake));
  boost::asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    auto n = co_await conn->Write(Bytes(100, 'a'));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    const std::string head = raw->written;
    EXPECT_GE(head.size(), 8u);
    EXPECT_LE(head.size(), 103u);
    Bytes bytes(head.begin(), head.end());
    const uint32_t crc = ~tools::Crc32(std::span(bytes).first(bytes.size() - 4));
    EXPECT_EQ(tools::LE32(bytes.data() + bytes.size() - 4), crc);
    CO_ASSERT_TRUE(co_await conn->Write(Bytes(5, 'b')));
    EXPECT_EQ(raw->written.size(), head.size());
    raw->Push(std::string("server head"));
    raw->Push(std::string("reply"));
    uint8_t buf[16];
    auto got = co_await conn->Read(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "reply");
    EXPECT_EQ(raw->written, head + std::string(100, 'a') + std::string(5, 'b'));
  }());
}

TEST(SsrObfs, TicketHelloAndFlight) {
  const Bytes key(16, 4);
  auto picked = obfs::PickObfs("tls1.2_ticket_auth",
                               obfs::Base{.Host = "127.0.0.1", .Port = 443, .Key = key});
  ASSERT_TRUE(picked);
  std::string sessionID;
  for (int round = 0; round < 2; ++round) {
    auto fake = std::make_unique<FakeConn>();
    auto* raw = fake.get();
    auto conn = picked->obfs->StreamConn(std::move(fake));
    boost::asio::io_context io;
    testing::RunTask(io, [&]() -> Task<void> {
      auto n = co_await conn->Write(Bytes(300, 'd'));
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(*n, 300u);
      const std::string& hello = raw->written;
      CO_ASSERT_TRUE(hello.size() >= 110u);
      Bytes h(hello.begin(), hello.end());
      EXPECT_EQ(tools::BE16(&h[3]), h.size() - 5);
      EXPECT_EQ(h[9], 3);
      EXPECT_EQ(h[10], 3);
      if (round == 0) sessionID = hello.substr(44, 32);
      EXPECT_EQ(hello.substr(44, 32), sessionID);
      // An IP address gives an empty server name.
      const Bytes sni = {0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00};
      EXPECT_NE(std::search(h.begin(), h.end(), sni.begin(), sni.end()), h.end());
      const size_t ticket = tools::BE16(&h[110 + 5 + 9 + 4 + 2]);
      EXPECT_EQ(ticket % 16, 0u);
      EXPECT_GE(ticket, 128u);
      EXPECT_LE(ticket, 384u);
      if (round == 0) {
        raw->Push(std::string(75, 'x'));
        raw->Push(ErrEOF());
        uint8_t buf[8];
        auto failed = co_await conn->Read(buf);
        CO_ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().Text(), "tls1.2_ticket_auth too short data");
      } else {
        raw->Push(std::string(100, 'x'));
        uint8_t buf[8];
        auto failed = co_await conn->Read(buf);
        CO_ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().Text(), "tls1.2_ticket_auth hmac verifying failed");
      }
    }());
  }
  // Names: the parameter, else the host; a trailing digit names nothing.
  EXPECT_EQ(obfs::TicketServerName(obfs::Base{.Host = "a.test"}), "a.test");
  EXPECT_EQ(obfs::TicketServerName(obfs::Base{.Host = "a.test", .Param = "b.test"}), "b.test");
  EXPECT_EQ(obfs::TicketServerName(obfs::Base{.Host = "10.0.0.1"}), "");
  EXPECT_EQ(obfs::TicketServerName(obfs::Base{.Host = "x", .Param = "a.test,b2"}), "");
}

// tshark reads the hello as a TLS 1.2 client hello naming its server, its record as long as the
// hello's bytes after the record header.
TEST(SsrObfs, TicketHelloAsTsharkReadsIt) {
  if (!testing::FindProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
  auto picked = obfs::PickObfs(
      "tls1.2_ticket_auth", obfs::Base{.Host = "cdn.ssr.test", .Port = 443, .Key = Bytes(16, 4)});
  ASSERT_TRUE(picked);
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto conn = picked->obfs->StreamConn(std::move(fake));
  boost::asio::io_context io;
  testing::RunTask(io,
                   [&]() -> Task<void> { CO_ASSERT_TRUE(co_await conn->Write(Bytes(9, 'd'))); }());
  const Bytes hello(raw->written.begin(), raw->written.end());
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(tools::BE16(&hello[3]), hello.size() - 5);
  testing::TempDir dir;
  const std::string pcap = dir.path() + "/ticket.pcap";
  testing::WriteHelloPcap(pcap, {Bytes(hello.begin() + 5, hello.end())});
  const std::string fields =
      testing::RunTshark({"-r", pcap, "-d", "tcp.port==443,tls", "-T", "fields", "-E",
                          "separator=,", "-e", "tls.handshake.type", "-e", "tls.handshake.version",
                          "-e", "tls.handshake.extensions_server_name", "-e", "tls.record.length"});
  EXPECT_EQ(fields, fmt::format("1,0x0303,cdn.ssr.test,{}\n", hello.size() - 5));
  const std::string text = testing::RunTshark({"-r", pcap, "-d", "tcp.port==443,tls", "-V"});
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
}

// Reads through the fuzzed pipe end; whatever the layer writes is dropped.
class ReadOnlyConn final : public net::ConnWrapper {
 public:
  explicit ReadOnlyConn(net::Conn& conn) : ConnWrapper(nullptr), conn_(conn) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return conn_.Read(b); }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline t) override { return conn_.SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_.SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_.SetWriteDeadline(t); }

 private:
  net::Conn& conn_;
};

// Mutated server answers through the obfuscations' read paths: the ticket flight and records,
// and the HTTP reply head.
TEST(SsrObfs, MutatedServerAnswersFailCleanly) {
  const Bytes key(16, 6);
  auto picked = obfs::PickObfs("tls1.2_ticket_auth", obfs::Base{.Host = "h.test", .Key = key});
  ASSERT_TRUE(picked);
  // The client id, from a hello's session ID.
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  auto probe = picked->obfs->StreamConn(std::move(fake));
  boost::asio::io_context io;
  testing::RunTask(io,
                   [&]() -> Task<void> { CO_ASSERT_TRUE(co_await probe->Write(Bytes(3, 'a'))); }());
  Bytes macKey = key;
  macKey.insert(macKey.end(), raw->written.begin() + 44, raw->written.begin() + 76);
  auto mac = [&macKey](std::span<const uint8_t> d) {
    auto full = tools::HmacSHA1(macKey, d);
    return Bytes(full.begin(), full.begin() + 10);
  };
  Bytes flight = {0x16, 0x03, 0x03, 0x00, 0x5a, 0x02, 0x00, 0x00, 0x56, 0x03, 0x03};
  tools::AppendRandom(flight, 22);
  tools::Append(flight, mac(std::span(flight).subspan(11, 22)));
  tools::AppendRandom(flight, 60);
  tools::Append(flight, mac(flight));
  Bytes valid = flight;
  for (size_t n : {5, 300, 1}) {
    valid.insert(valid.end(), {0x17, 0x03, 0x03, 0x00, static_cast<uint8_t>(n)});
    valid.insert(valid.end(), n, 'r');
  }
  const std::set<std::string> ticketErrors = {"tls1.2_ticket_auth too short data",
                                              "tls1.2_ticket_auth hmac verifying failed",
                                              "tls1.2_ticket_auth incorrect magic number"};
  auto readAll = [](std::unique_ptr<net::Conn> conn) -> Task<Status> {
    if (auto w = co_await conn->Write(Bytes(3, 'a')); !w) co_return Fail(w.error());
    uint8_t buf[97];
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return Fail(n.error());
    }
  };
  int failed =
      testing::FuzzDecoder(valid, 21, 200, ticketErrors, [&](net::Conn& conn) -> Task<Status> {
        co_return co_await readAll(picked->obfs->StreamConn(std::make_unique<ReadOnlyConn>(conn)));
      });
  EXPECT_GT(failed, 0);

  auto http = obfs::PickObfs("http_post", obfs::Base{.Host = "h.test", .Port = 80});
  const std::string reply = "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody bytes";
  testing::FuzzDecoder(
      Bytes(reply.begin(), reply.end()), 22, 200, {}, [&](net::Conn& conn) -> Task<Status> {
        co_return co_await readAll(http->obfs->StreamConn(std::make_unique<ReadOnlyConn>(conn)));
      });
}

}  // namespace
}  // namespace tessik::ssr
