// Byte layouts of both TUIC versions, from the published protocol description.

#include "transport/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include "common/net/io.h"
#include "constant/metadata.h"
#include "testing/run_task.h"
#include "transport/tuic/v5/protocol.h"

namespace tessik::tuic::protocol_test {
namespace {

using testing::RunTask;

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Address Ip(const char* text, uint16_t port) {
  return Address::FromIp(*net::IpAddr::Parse(text), port);
}

// Bytes in memory that the readers cannot tell from a stream: they take the field-by-field path
// that stream commands take, not the one for datagrams.
class StreamLike final : public Reader {
 public:
  explicit StreamLike(std::span<const uint8_t> bytes) : inner_(bytes) {}
  Task<Status> ReadFull(std::span<uint8_t> out) override { return inner_.ReadFull(out); }

 private:
  SpanReader inner_;
};

TEST(TuicWireTest, ConnectLayoutsOfBothVersions) {
  std::vector<uint8_t> out;
  v5::Connect{Ip("1.2.3.4", 443)}.AppendTo(out);
  EXPECT_EQ(out, Hex("05 01 01 01 02 03 04 01 BB"));
  out.clear();
  v4::Connect{Ip("1.2.3.4", 443)}.AppendTo(out);
  EXPECT_EQ(out, Hex("04 01 01 01 02 03 04 01 BB"));

  const std::string host = "example.com";  // 11 bytes
  for (uint8_t ver : {4, 5}) {
    out.clear();
    auto addr = *Address::Domain(host, 80);
    if (ver == 5) {
      v5::Connect{addr}.AppendTo(out);
    } else {
      v4::Connect{addr}.AppendTo(out);
    }
    auto want = Hex(ver == 5 ? "05 01 00 0B" : "04 01 00 0B");
    want.insert(want.end(), host.begin(), host.end());
    want.push_back(0x00);
    want.push_back(0x50);
    EXPECT_EQ(out, want);
    SpanReader reader(out);
    Result<Address> back = Fail("not read");
    if (ver == 5) {
      if (auto c = RunTask(v5::ReadConnect(reader))) back = c->addr;
    } else {
      if (auto c = RunTask(v4::ReadConnect(reader))) back = c->addr;
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addr.size(), 12u);
    EXPECT_EQ(back->String(), "example.com:80");
  }
}

TEST(TuicWireTest, FixedCommands) {
  std::vector<uint8_t> out;
  v5::Dissociate{1}.AppendTo(out);
  EXPECT_EQ(out, Hex("05 03 00 01"));
  out.clear();
  v4::Dissociate{1}.AppendTo(out);
  EXPECT_EQ(out, Hex("04 03 00 00 00 01"));

  out.clear();
  v5::Authenticate a;
  a.uuid.fill(0x11);
  a.token.fill(0x22);
  a.AppendTo(out);
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0x11);
  EXPECT_EQ(out[18], 0x22);

  for (auto [bytes, failed] :
       {std::pair{"04 FF 00", false}, {"04 FF FF", true}, {"04 FF 01", false}}) {
    auto raw = Hex(bytes);
    SpanReader reader(raw);
    auto r = RunTask(v4::ReadResponse(reader));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IsFailed(), failed) << bytes;
  }
}

TEST(TuicWireTest, PacketSizesAndOverheads) {
  v5::Packet p;
  p.assocId = 7;
  p.pktId = 0x1234;
  p.addr = Ip("::1", 53);
  p.data = {1, 2, 3};
  std::vector<uint8_t> out;
  ASSERT_TRUE(p.AppendTo(out));
  EXPECT_EQ(out.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 11),
            Hex("05 02 00 07 12 34 01 00 00 03 02"));
  p.data.clear();
  EXPECT_EQ(p.BytesLen(), v5::kPacketOverhead);
  EXPECT_EQ(v5::kPacketOverhead, 29u);
  EXPECT_EQ(v5::kMaxFragSize, 1168u);

  v5::Packet frag;
  frag.fragTotal = 2;
  frag.fragId = 1;
  frag.data.resize(100);
  out.clear();
  ASSERT_TRUE(frag.AppendTo(out));
  EXPECT_EQ(out.size(), 111u);
  SpanReader reader(out);
  auto back = RunTask(v5::ReadPacket(reader));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr.type, kAddrNone);
  EXPECT_EQ(back->data.size(), 100u);
  EXPECT_TRUE(reader.Rest().empty());

  // A packet to a name, read in memory and as from a stream, comes back as it was written.
  v5::Packet named;
  named.assocId = 0xBEEF;
  named.pktId = 9;
  named.fragTotal = 3;
  named.fragId = 2;
  named.addr = *Address::FromNetAddr(net::Addr::Domain("example.com", 853));
  named.data = {9, 8, 7, 6};
  out.clear();
  ASSERT_TRUE(named.AppendTo(out));
  SpanReader inMemory(out);
  StreamLike streamed(out);
  for (Reader* r : {static_cast<Reader*>(&inMemory), static_cast<Reader*>(&streamed)}) {
    auto got = RunTask(v5::ReadPacket(*r));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->assocId, named.assocId);
    EXPECT_EQ(got->pktId, named.pktId);
    EXPECT_EQ(got->fragTotal, named.fragTotal);
    EXPECT_EQ(got->fragId, named.fragId);
    EXPECT_EQ(got->addr, named.addr);
    EXPECT_EQ(got->data, named.data);
  }
  v4::Packet named4;
  named4.assocId = 0x01020304;
  named4.addr = named.addr;
  named4.data = named.data;
  out.clear();
  ASSERT_TRUE(named4.AppendTo(out));
  SpanReader inMemory4(out);
  StreamLike streamed4(out);
  for (Reader* r : {static_cast<Reader*>(&inMemory4), static_cast<Reader*>(&streamed4)}) {
    auto got = RunTask(v4::ReadPacket(*r));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->assocId, named4.assocId);
    EXPECT_EQ(got->addr, named4.addr);
    EXPECT_EQ(got->data, named4.data);
  }

  v4::Packet p4;
  p4.assocId = 7;
  p4.addr = Ip("::1", 53);
  p4.data = {1, 2, 3};
  EXPECT_EQ(p4.BytesLen(), 30u);
  p4.data.clear();
  EXPECT_EQ(p4.BytesLen(), v4::kPacketOverhead);
  EXPECT_EQ(v4::kPacketOverhead, 27u);

  // A length that does not fit its 16 bits is refused instead of wrapping.
  p4.data.resize(65536);
  out.clear();
  EXPECT_FALSE(p4.AppendTo(out));
  EXPECT_TRUE(out.empty());
  p.data.resize(65536);
  EXPECT_FALSE(p.AppendTo(out));
  EXPECT_TRUE(out.empty());
  p.data.resize(65535);
  EXPECT_TRUE(p.AppendTo(out));
}

// A datagram parsed with its own storage at hand: only an unfragmented packet whose payload
// ends the datagram takes it over; anything else is copied and leaves the datagram as it was.
TEST(TuicWireTest, ADatagramsStorageGoesOnlyToAWholePacketEndingIt) {
  struct Case {
    const char* name;
    uint8_t fragTotal;
    size_t trailing;  // bytes after the packet
    bool taken;
  };
  const Case cases[] = {
      {"whole", 1, 0, true},
      {"whole, bytes after it", 1, 2, false},
      {"a fragment", 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v5::Packet p;
    p.assocId = 3;
    p.pktId = 4;
    p.fragTotal = c.fragTotal;
    p.addr = Ip("10.0.0.1", 53);
    p.data.resize(1200);
    for (size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(p.AppendTo(datagram));
    datagram.resize(datagram.size() + c.trailing, 0xEE);
    const std::vector<uint8_t> sent = datagram;
    const uint8_t* storage = datagram.data();
    SpanReader reader(datagram);
    auto head = ParseCommandHead(reader);
    ASSERT_TRUE(head);
    auto got = v5::ParsePacketWithHead(*head, reader, &datagram);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, p.data);
    EXPECT_EQ(got->addr, p.addr);
    EXPECT_EQ(got->data.data() == storage, c.taken);
    if (!c.taken) {
      EXPECT_EQ(datagram, sent);
    }
  }
}

TEST(TuicWireTest, AddressEdgeCases) {
  struct Case {
    const char* name;
    std::string bytes;  // hex after the type byte's position
    bool none;
    uint8_t type;
    size_t addrLen;
    size_t consumed;
  };
  std::string long255 = "00 FF" + std::string();
  for (int i = 0; i < 255; ++i) long255 += " 61";
  long255 += " 00 01";
  const Case cases[] = {
      {"unknown type reads a port only", "07 00 35 AA", true, 7, 0, 3},
      {"none reads nothing more", "FF 00 35", true, kAddrNone, 0, 1},
      {"0xFF is unknown in version 4", "FF 00 35", false, 0xFF, 0, 3},
      {"an empty name", "00 00 00 50", false, kAddrDomain, 1, 4},
      {"a name of 255 bytes", long255, true, kAddrDomain, 256, 259},
  };
  for (const auto& c : cases) {
    auto raw = Hex(c.bytes);
    SpanReader reader(raw);
    auto a = RunTask(ReadAddress(reader, c.none));
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->type, c.type) << c.name;
    EXPECT_EQ(a->addr.size(), c.addrLen) << c.name;
    EXPECT_EQ(raw.size() - reader.Rest().size(), c.consumed) << c.name;
    StreamLike stream(raw);
    auto streamed = RunTask(ReadAddress(stream, c.none));
    ASSERT_TRUE(streamed) << c.name;
    EXPECT_EQ(*streamed, *a) << c.name;
  }

  auto mapped = Ip("::ffff:10.0.0.1", 5);
  EXPECT_EQ(mapped.type, kAddrIPv4);
  EXPECT_EQ(std::vector<uint8_t>(mapped.addr.begin(), mapped.addr.end()), Hex("0A 00 00 01"));

  constant::Metadata m;
  m.Host = "a.b";
  m.DstIP = *net::IpAddr::Parse("1.1.1.1");
  m.DstPort = 9;
  auto fromMeta = Address::FromMetadata(m);
  ASSERT_TRUE(fromMeta);
  EXPECT_EQ(fromMeta->type, kAddrDomain);
  EXPECT_EQ(fromMeta->String(), "a.b:9");
  m.Host = std::string(256, 'x');
  EXPECT_FALSE(Address::FromMetadata(m));

  auto viaText = Address::FromNetAddr(net::Addr::Domain("example.org", 53));
  ASSERT_TRUE(viaText);
  EXPECT_EQ(viaText->type, kAddrDomain);
  EXPECT_EQ(viaText->String(), "example.org:53");

  // SOCKS form: type byte 0 for unknown and none.
  Address unknown;
  unknown.type = 7;
  unknown.port = 53;
  EXPECT_EQ(unknown.SocksAddr().size(), 3u);
  EXPECT_EQ(unknown.SocksAddr().Type(), 0);
  EXPECT_EQ(Ip("1.2.3.4", 80).SocksAddr().String(), "1.2.3.4:80");
  EXPECT_EQ(Ip("::1", 53).String(), "[::1]:53");
}

TEST(TuicWireTest, ReadersRefuseOtherCommandsAndShortInput) {
  struct Case {
    std::string bytes;
    int reader;  // 0 v5 packet, 1 v4 packet, 2 v5 connect, 3 v4 response
    std::string error;
  };
  const Case cases[] = {
      {"05 01 01 02 03 04", 0, "error command type: Connect"},
      {"05 09", 0, "error command type: UnknowCommand: 0x9"},
      {"04 01", 1, "error command type: Connect"},
      {"04 FF 00", 1, "error command type: Response"},
      {"05 02", 2, "error command type: Packet"},
      {"04 02", 3, "error command type: Packet"},
      {"05 02 00 07 12 34 01 00 00 05 01 01 02 03 04 00 35 AA", 0, "unexpected EOF"},
      {"05 01 00 0B 61", 2, "unexpected EOF"},
      {"05", 2, "EOF"},
      {"04 02 00 00 00 01 00 05 02", 1, "EOF"},
  };
  for (const auto& c : cases) {
    auto raw = Hex(c.bytes);
    SpanReader reader(raw);
    std::optional<Error> err;
    // Both paths of the packet readers fail alike: in memory and field by field.
    std::optional<Error> streamed;
    StreamLike stream(raw);
    switch (c.reader) {
      case 0:
        if (auto r = RunTask(v5::ReadPacket(reader)); !r) err = r.error();
        if (auto r = RunTask(v5::ReadPacket(stream)); !r) streamed = r.error();
        break;
      case 1:
        if (auto r = RunTask(v4::ReadPacket(reader)); !r) err = r.error();
        if (auto r = RunTask(v4::ReadPacket(stream)); !r) streamed = r.error();
        break;
      case 2:
        if (auto r = RunTask(v5::ReadConnect(reader)); !r) err = r.error();
        break;
      default:
        if (auto r = RunTask(v4::ReadResponse(reader)); !r) err = r.error();
        break;
    }
    ASSERT_TRUE(err) << c.bytes;
    EXPECT_EQ(err->Text(), c.error) << c.bytes;
    if (c.reader <= 1) {
      ASSERT_TRUE(streamed) << c.bytes;
      EXPECT_EQ(streamed->Text(), c.error) << c.bytes;
    }
    // A wrong head stops before any further byte is read.
    if (c.error.starts_with("error command type")) {
      EXPECT_EQ(reader.Rest().size(), raw.size() - 2);
    }
  }
}

TEST(TuicWireTest, TokenDigestIsBlake3OfTheText) {
  // b3sum of "abc".
  const auto digest = v4::GenTKN("abc");
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()),
            Hex("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"));
}

}  // namespace
}  // namespace tessik::tuic::protocol_test
