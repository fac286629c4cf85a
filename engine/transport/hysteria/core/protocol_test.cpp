#include "transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "testing/pipe_feed.h"
#include "testing/run_task.h"

namespace tessik::transport::hysteria::core {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(std::string_view s) {
  return {s.begin(), s.end()};
}

// What one write of `write` puts on a pipe, read in full by the other end.
template <typename Write>
Bytes Written(Write write, size_t size) {
  auto [a, b] = deadline::Pipe();
  Bytes got(size);
  testing::RunTask([&]() -> net::Awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [wrote, read] = co_await (write(*a) && net::ReadFull(*b, got));
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
    co_return true;
  }());
  return got;
}

TEST(HysteriaProtocolTest, HellosAndRequestsOnTheWire) {
  Bytes emptyHello = Written(
      [](net::Conn& c) {
        return WriteClientHello(c, {.SendBPS = 0x0102, .RecvBPS = 3, .Auth = ""});
      },
      19);
  EXPECT_EQ(emptyHello, (Bytes{3, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}));

  Bytes udp = Written(
      [](net::Conn& c) { return WriteClientRequest(c, {.UDP = true, .Host = "", .Port = 0}); }, 5);
  EXPECT_EQ(udp, (Bytes{1, 0, 0, 0, 0}));

  Bytes tcp = Written(
      [](net::Conn& c) {
        return WriteClientRequest(c, {.UDP = false, .Host = "example.com", .Port = 443});
      },
      16);
  Bytes want{0, 0, 11};
  for (char ch : std::string_view("example.com")) want.push_back(static_cast<uint8_t>(ch));
  want.insert(want.end(), {0x01, 0xbb});
  EXPECT_EQ(tcp, want);
}

TEST(HysteriaProtocolTest, ServerMessagesAreRead) {
  Bytes hello{1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 'h', 'i'};
  auto ok = testing::FeedPipe<ServerHello>(hello, [](net::Conn& c) { return ReadServerHello(c); });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->SendBPS, 9u);
  EXPECT_EQ(ok->RecvBPS, 256u);
  EXPECT_EQ(ok->Message, "hi");

  hello[0] = 2;  // anything but 1 refuses
  auto refused =
      testing::FeedPipe<ServerHello>(hello, [](net::Conn& c) { return ReadServerHello(c); });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->OK);

  // A stream that ends inside the fixed bytes or inside the message fails.
  for (size_t cut : {size_t{0}, size_t{10}, hello.size() - 1}) {
    Bytes part(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(testing::FeedPipe<ServerHello>(part, [](net::Conn& c) {
      return ReadServerHello(c);
    })) << cut;
  }

  Bytes response{1, 0, 0, 1, 2, 0, 0};
  auto r = testing::FeedPipe<ServerResponse>(response,
                                             [](net::Conn& c) { return ReadServerResponse(c); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->UDPSessionID, 258u);
  EXPECT_EQ(r->Message, "");
}

TEST(HysteriaProtocolTest, ServerSideReadsWhatTheClientWrites) {
  Bytes hello = Written(
      [](net::Conn& c) { return WriteClientHello(c, {.SendBPS = 5, .RecvBPS = 6, .Auth = "pw"}); },
      21);
  auto got = testing::FeedPipe<ClientHello>(hello, [](net::Conn& c) { return ReadClientHello(c); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SendBPS, 5u);
  EXPECT_EQ(got->RecvBPS, 6u);
  EXPECT_EQ(got->Auth, "pw");
  hello[0] = 2;
  EXPECT_FALSE(
      testing::FeedPipe<ClientHello>(hello, [](net::Conn& c) { return ReadClientHello(c); }));

  Bytes request = Written(
      [](net::Conn& c) {
        return WriteClientRequest(c, {.UDP = false, .Host = "a.test", .Port = 80});
      },
      11);
  auto req =
      testing::FeedPipe<ClientRequest>(request, [](net::Conn& c) { return ReadClientRequest(c); });
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->UDP);
  EXPECT_EQ(req->Host, "a.test");
  EXPECT_EQ(req->Port, 80);
}

udpMessage Message(std::span<const uint8_t> data) {
  return {.SessionID = 7,
          .Host = "h.test",
          .Port = 53,
          .MsgID = 0,
          .FragID = 0,
          .FragCount = 1,
          .Data = data};
}

TEST(HysteriaProtocolTest, UdpMessagePackAndUnpack) {
  Bytes data = Text("payload");
  Bytes packed = Message(data).Pack();
  Bytes want{0, 0, 0, 7, 0, 6, 'h', '.', 't', 'e', 's', 't', 0, 53, 0, 0, 0, 1, 0, 7};
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(packed, want);
  EXPECT_EQ(Message(data).Size(), packed.size());

  auto back = Unpack(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, 7u);
  EXPECT_EQ(back->Host, "h.test");
  EXPECT_EQ(back->Port, 53);
  EXPECT_EQ(back->FragCount, 1);
  EXPECT_EQ(Bytes(back->Data.begin(), back->Data.end()), data);
  EXPECT_EQ(back->Data.data(), packed.data() + 20);  // refers to the datagram

  Bytes shortData(packed.begin(), packed.end() - 1);
  EXPECT_EQ(Unpack(shortData).error().Text(), "invalid data length");
  Bytes extra = packed;
  extra.push_back(0);
  EXPECT_EQ(Unpack(extra).error().Text(), "invalid data length");
  // Ends inside the fixed fields or the host.
  for (size_t cut : {0, 3, 8, 13}) {
    EXPECT_TRUE(Is(Unpack(std::span(packed).first(cut)).error(), net::ErrUnexpectedEOF())) << cut;
  }
}

TEST(HysteriaProtocolTest, Fragmentation) {
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  udpMessage m = Message(data);
  m.MsgID = 9;

  auto whole = fragUDPMessage(m, m.Size());
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].FragCount, 1);

  auto two = fragUDPMessage(m, m.Size() - 1);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Data.size(), 99u);
  EXPECT_EQ((*two)[1].Data.size(), 1u);
  for (uint8_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*two)[i].FragID, i);
    EXPECT_EQ((*two)[i].FragCount, 2);
    EXPECT_EQ((*two)[i].MsgID, 9);
    EXPECT_EQ((*two)[i].Host, "h.test");
  }

  // No room for data behind the header, or more than 255 fragments: the message cannot go.
  EXPECT_TRUE(Is(fragUDPMessage(m, m.HeaderSize()).error(), ErrDatagramTooLarge()));
  EXPECT_TRUE(Is(fragUDPMessage(m, 0).error(), ErrDatagramTooLarge()));
  Bytes big(256);
  udpMessage many = Message(big);
  EXPECT_TRUE(Is(fragUDPMessage(many, many.HeaderSize() + 1).error(), ErrDatagramTooLarge()));
  auto most = fragUDPMessage(Message(std::span(big).first(255)), many.HeaderSize() + 1);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 255u);
}

// A connection's datagram side: a send queue of `room` bytes, and a send that fails from the
// `failAt`-th datagram on.
struct FakeDatagrams {
  size_t room = 0;
  size_t failAt = SIZE_MAX;
  std::vector<Bytes> sent;
  bool DatagramRoom(size_t bytes) const { return bytes <= room; }
  Status SendDatagram(std::span<const uint8_t> d) {
    if (sent.size() >= failAt) return Fail("send failed");
    if (d.size() > room) return {};  // a full queue loses it
    room -= d.size();
    sent.emplace_back(d.begin(), d.end());
    return {};
  }
};

TEST(HysteriaProtocolTest, AFragmentedMessageIsQueuedWholeOrNotAtAll) {
  Bytes data(100, 0x5a);
  udpMessage m = Message(data);
  m.MsgID = 3;
  auto three = *fragUDPMessage(m, m.HeaderSize() + 40);
  ASSERT_EQ(three.size(), 3u);
  size_t bytes = 0;
  for (const auto& frag : three) bytes += frag.Pack().size();

  // Room for all but the last byte of the three: none goes, and that is no error.
  FakeDatagrams almost{.room = bytes - 1};
  EXPECT_TRUE(SendWhole(almost, three));
  EXPECT_TRUE(almost.sent.empty());
  EXPECT_EQ(almost.room, bytes - 1);

  FakeDatagrams enough{.room = bytes};
  EXPECT_TRUE(SendWhole(enough, three));
  ASSERT_EQ(enough.sent.size(), 3u);
  defragger d;
  EXPECT_FALSE(d.Feed(*Unpack(enough.sent[0])));
  EXPECT_FALSE(d.Feed(*Unpack(enough.sent[1])));
  auto whole = d.Feed(*Unpack(enough.sent[2]));
  ASSERT_TRUE(whole);
  EXPECT_EQ(Bytes(whole->Data.begin(), whole->Data.end()), data);

  // A message in one datagram goes as the queue takes it; a failed send is reported.
  auto one = *fragUDPMessage(m, m.Size());
  FakeDatagrams single{.room = m.Size()};
  EXPECT_TRUE(SendWhole(single, one));
  EXPECT_EQ(single.sent.size(), 1u);
  FakeDatagrams failing{.room = bytes, .failAt = 1};
  EXPECT_FALSE(SendWhole(failing, three));
}

TEST(HysteriaProtocolTest, Reassembly) {
  Bytes data = Text("0123456789");
  udpMessage m = Message(data);
  m.MsgID = 4;
  auto frags = *fragUDPMessage(m, m.HeaderSize() + 5);
  ASSERT_EQ(frags.size(), 2u);

  {  // Out of order: 1 then 0 yields the data in fragment order; a repeat adds nothing.
    defragger d;
    EXPECT_FALSE(d.Feed(frags[1]));
    auto got = d.Feed(frags[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->Data.begin(), got->Data.end()), data);
    EXPECT_EQ(got->FragCount, 1);
    EXPECT_EQ(got->FragID, 0);
    EXPECT_EQ(got->MsgID, 4);
    EXPECT_FALSE(d.Feed(frags[0]));
    EXPECT_FALSE(d.Feed(frags[1]));
  }
  {  // Interleaved messages start each other over.
    defragger d;
    udpMessage other = frags[1];
    other.MsgID = 5;
    EXPECT_FALSE(d.Feed(frags[0]));
    EXPECT_FALSE(d.Feed(other));
    EXPECT_FALSE(d.Feed(frags[1]));
    EXPECT_TRUE(d.Feed(frags[0]));
  }
  {  // Stray fragments are dropped.
    defragger d;
    udpMessage bad = frags[0];
    bad.FragID = 3;
    bad.FragCount = 3;
    EXPECT_FALSE(d.Feed(bad));
    udpMessage zero = frags[0];
    zero.MsgID = 0;  // nothing under assembly yet: no table to put it in
    EXPECT_FALSE(d.Feed(zero));
    // An unfragmented message passes whatever its ids say.
    udpMessage single = Message(data);
    single.MsgID = 77;
    single.FragID = 5;
    single.FragCount = 0;
    EXPECT_TRUE(d.Feed(single));
  }
}

}  // namespace
}  // namespace tessik::transport::hysteria::core
