#include "component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "common/net/deadline/pipe.h"
#include "testing/log_capture.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/run_task.h"

namespace tessik::sniffer {
namespace {

using Bytes = std::vector<uint8_t>;
using constant::sniffer::Type;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A TLS record holding a ClientHello for `sni`.
Bytes TlsHello(std::string_view sni) {
  Bytes body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x5A);
  body.push_back(0);  // no session id
  Put16(body, 2);
  Put16(body, 0x1301);
  body.push_back(1);
  body.push_back(0);
  Bytes ext;
  Put16(ext, 0);
  Put16(ext, sni.size() + 5);
  Put16(ext, sni.size() + 3);
  ext.push_back(0);
  Put16(ext, sni.size());
  ext.insert(ext.end(), sni.begin(), sni.end());
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg = {0x01, 0x00};
  Put16(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  Bytes rec = {22, 3, 1};
  Put16(rec, msg.size());
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

class SetMatcher final : public constant::DomainMatcher, public constant::IpMatcher {
 public:
  explicit SetMatcher(std::vector<std::string> items) : items_(std::move(items)) {}
  bool MatchDomain(std::string_view d) const override {
    return std::find(items_.begin(), items_.end(), d) != items_.end();
  }
  bool MatchIp(const net::IpAddr& ip) const override { return MatchDomain(ip.String()); }

 private:
  std::vector<std::string> items_;
};

std::shared_ptr<SetMatcher> Set(std::vector<std::string> items) {
  return std::make_shared<SetMatcher>(std::move(items));
}

constant::Metadata PureIP(uint16_t port = 443) {
  constant::Metadata m;
  m.SrcIP = net::IpAddr::V4(10, 0, 0, 2);
  m.SrcPort = 50000;
  m.DstIP = net::IpAddr::V4(203, 0, 113, 7);
  m.DstPort = port;
  return m;
}

struct TcpOutcome {
  bool sniffed = false;
  bool closed = false;  // the dispatcher closed the connection
  bool peeked = false;
  Bytes stillBuffered;  // what the outbound would read first
};

// Runs TCPSniff on one end of a pipe while the client writes `chunks` on the other, with a
// pause between chunks.
TcpOutcome RunTcp(Dispatcher& d, constant::Metadata& m, std::vector<Bytes> chunks) {
  TcpOutcome out;
  boost::asio::io_context io;
  auto [client, server] = deadline::Pipe();
  std::unique_ptr<net::Conn> conn = net::BufferedConn::New(std::move(server));
  auto* buffered = dynamic_cast<net::BufferedConn*>(conn.get());
  std::shared_ptr<net::Conn> writer(std::move(client));
  boost::asio::co_spawn(
      io,
      [writer, chunks]() -> Task<void> {
        for (size_t i = 0; i < chunks.size(); ++i) {
          if (i > 0) (void)co_await SleepFor(std::chrono::milliseconds(20));
          if (!co_await writer->Write(chunks[i])) co_return;
        }
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        out.sniffed = co_await d.TCPSniff(*buffered, m);
        out.peeked = buffered->Peeked();
        const size_t n = buffered->Buffered();
        if (n > 0) {
          auto bytes = co_await buffered->Peek(n);
          if (bytes) out.stillBuffered.assign(bytes->begin(), bytes->end());
        }
        // A write on a closed pipe fails at once with the closed-pipe error; on an open one it
        // waits for a reader and runs into its deadline.
        (void)conn->SetWriteDeadline(net::DeadlineAfter(std::chrono::milliseconds(10)));
        auto wrote = co_await conn->Write(B("x"));
        out.closed = !wrote && Is(wrote.error(), ErrClosedPipe());
        (void)conn->Close();
        (void)writer->Close();
      },
      boost::asio::detached);
  io.run();
  return out;
}

std::shared_ptr<Dispatcher> Make(Config config, DispatcherTiming timing = {}) {
  if (timing.peekTimeout == std::chrono::seconds(1))
    timing.peekTimeout = std::chrono::milliseconds(50);
  auto d = NewDispatcher(std::move(config), std::move(timing));
  EXPECT_TRUE(d.has_value());
  return *d;
}

Config TlsOnly(bool parsePureIp, bool override = false) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = parsePureIp;
  c.Sniffers[Type::TLS] = SnifferConfig{override, {}};
  return c;
}

TEST(DispatcherTest, DefaultsSniffNothing) {
  auto d = Make(TlsOnly(false));
  auto pure = PureIP();
  EXPECT_FALSE(RunTcp(*d, pure, {TlsHello("a.example")}).sniffed);
  auto named = PureIP();
  named.Host = "a.example";
  const auto out = RunTcp(*d, named, {TlsHello("b.example")});
  EXPECT_FALSE(out.sniffed);
  EXPECT_FALSE(out.peeked);
  EXPECT_TRUE(named.SniffHost.empty());
}

TEST(DispatcherTest, PureIpTlsGetsItsName) {
  const Bytes hello = TlsHello("Www.Example.com");
  {
    auto d = Make(TlsOnly(true));
    auto m = PureIP();
    m.DNSMode = constant::DNSMode::Mapping;
    const auto out = RunTcp(*d, m, {hello});
    EXPECT_TRUE(out.sniffed);
    EXPECT_TRUE(out.peeked);
    EXPECT_EQ(out.stillBuffered, hello);  // nothing consumed
    EXPECT_EQ(m.SniffHost, "Www.Example.com");
    EXPECT_TRUE(m.Host.empty());
    EXPECT_EQ(m.DstIP, net::IpAddr::V4(203, 0, 113, 7));
    EXPECT_EQ(m.DNSMode, constant::DNSMode::Normal);
  }
  {
    auto d = Make(TlsOnly(true, /*override=*/true));
    auto m = PureIP();
    EXPECT_TRUE(RunTcp(*d, m, {hello}).sniffed);
    EXPECT_EQ(m.Host, "Www.Example.com");
    EXPECT_FALSE(m.DstIP.IsValid());
  }
}

TEST(DispatcherTest, RecordArrivingInPiecesIsPeekedUntilComplete) {
  // The tail follows the head after a pause; the peek window must not be what decides, so it
  // is far longer than any pause a loaded machine adds.
  auto d =
      Make(TlsOnly(true), DispatcherTiming{.peekTimeout = std::chrono::seconds(10), .clock = {}});
  auto m = PureIP();
  const Bytes hello = TlsHello("late.example");
  const Bytes head(hello.begin(), hello.begin() + 10);
  const Bytes tail(hello.begin() + 10, hello.end());
  EXPECT_TRUE(RunTcp(*d, m, {head, tail}).sniffed);
  EXPECT_EQ(m.SniffHost, "late.example");
}

// The system reports a reset to one read alone. A client that resets while the sniffer waits
// for the rest of its first record is closed there: relayed on, it would read as a clean end,
// and the far end would only be half-closed and kept until it closed by itself. Where the rest
// does not come, or the client ends cleanly, the connection goes on as it is.
TEST(DispatcherTest, AResetWhileWaitingForTheRestClosesTheConnection) {
  const Bytes hello = TlsHello("reset.example");
  const Bytes head(hello.begin(), hello.begin() + 10);
  struct Case {
    const char* name;
    Error after;  // what the client's second read gives
    bool closed;
  };
  for (const auto& c : std::vector<Case>{{"reset", Error::FromErrno(ECONNRESET), true},
                                         {"clean end", ErrEOF(), false}}) {
    auto d = Make(TlsOnly(true));
    auto m = PureIP();
    auto owned = std::make_unique<testing::FakeConn>();
    testing::FakeConn* client = owned.get();
    client->Push(std::string(head.begin(), head.end()));
    client->Push(c.after);
    std::unique_ptr<net::Conn> conn = net::BufferedConn::New(std::move(owned));
    auto* buffered = dynamic_cast<net::BufferedConn*>(conn.get());
    EXPECT_FALSE(testing::RunTask(d->TCPSniff(*buffered, m))) << c.name;
    EXPECT_EQ(client->closed, c.closed) << c.name;
  }
}

TEST(DispatcherTest, ForceAndSkipLists) {
  Config c = TlsOnly(false);
  c.ForceDomain = {Set({"forced.example"})};
  c.SkipDstAddress = {Set({"203.0.113.7"})};
  auto d = Make(c);
  auto m = PureIP();
  m.Host = "forced.example";
  EXPECT_FALSE(RunTcp(*d, m, {TlsHello("x.example")}).sniffed);  // skip-destination wins

  Config forcedOnly = TlsOnly(false);
  forcedOnly.ForceDomain = {Set({"forced.example"})};
  forcedOnly.SkipDomain = {Set({"blocked.example"})};
  auto f = Make(forcedOnly);
  auto m2 = PureIP();
  m2.Host = "forced.example";
  EXPECT_TRUE(RunTcp(*f, m2, {TlsHello("x.example")}).sniffed);
  EXPECT_EQ(m2.SniffHost, "x.example");

  Config pure = TlsOnly(true);
  pure.SkipDomain = {Set({"blocked.example"})};
  auto p = Make(pure);
  testing::LogCapture logs;
  log::SetLevel(log::LogLevel::DEBUG);
  for (const char* name : {"blocked.example", "1.2.3.4", "bad name.example", "."}) {
    auto m3 = PureIP();
    EXPECT_FALSE(RunTcp(*p, m3, {TlsHello(name)}).sniffed) << name;
    EXPECT_TRUE(m3.SniffHost.empty()) << name;
  }
  EXPECT_TRUE(logs.Contains("[Sniffer] Skip sni[blocked.example]"));
  EXPECT_TRUE(logs.Contains("[Sniffer] Skip sni[bad name.example]"));
  log::SetLevel(log::LogLevel::INFO);
}

TEST(DispatcherTest, RepeatedFailuresSkipTheDestination) {
  Config c = TlsOnly(true);
  c.ForceDomain = {Set({"forced.example"})};
  auto d = Make(c);
  const Bytes http = B("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
  for (int i = 0; i < 6; ++i) {
    auto m = PureIP();
    const auto out = RunTcp(*d, m, {http});
    EXPECT_FALSE(out.sniffed);
    EXPECT_TRUE(out.peeked) << i;
  }
  testing::LogCapture logs;
  log::SetLevel(log::LogLevel::DEBUG);
  auto seventh = PureIP();
  const auto skipped = RunTcp(*d, seventh, {http});
  EXPECT_FALSE(skipped.peeked);  // nothing was read
  EXPECT_TRUE(logs.Contains("[Sniffer] Skip sniffing[203.0.113.7:443] due to multiple failures"));
  log::SetLevel(log::LogLevel::INFO);

  // A forced domain still sniffs there, and its success clears the count.
  auto forced = PureIP();
  forced.Host = "forced.example";
  EXPECT_TRUE(RunTcp(*d, forced, {TlsHello("ok.example")}).sniffed);
  auto again = PureIP();
  EXPECT_TRUE(RunTcp(*d, again, {TlsHello("ok.example")}).sniffed);
}

TEST(DispatcherTest, SilentClientIsClosedAndCountedTwice) {
  auto d = Make(TlsOnly(true));
  for (int i = 0; i < 3; ++i) {
    auto m = PureIP();
    const auto out = RunTcp(*d, m, {});
    EXPECT_FALSE(out.sniffed);
    EXPECT_TRUE(out.closed);
  }
  // Two failures per silent connection: after three of them the destination is skipped.
  auto m = PureIP();
  EXPECT_FALSE(RunTcp(*d, m, {TlsHello("x.example")}).peeked);
}

TEST(DispatcherTest, UdpWrapsTheQuicSender) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::QUIC] = SnifferConfig{false, {}};
  c.Sniffers[Type::TLS] = SnifferConfig{false, {}};
  auto d = Make(c);

  class NullSender final : public constant::PacketSender {
   public:
    void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
    void Close() override {}
    Task<Status> DoSniff(constant::MetadataPtr) override { co_return Status{}; }
    Task<void> Process(std::shared_ptr<constant::PacketConn>,
                       std::shared_ptr<constant::WriteBackProxy>) override {
      co_return;
    }
    net::IpAddr RestoreReadFrom(const net::IpAddr& a) override { return a; }
    Task<void> Send(constant::PacketAdapterPtr) override { co_return; }
  };
  class Packet final : public constant::UDPPacket {
   public:
    explicit Packet(Bytes b) : b_(std::move(b)) {}
    std::span<const uint8_t> Data() const override { return b_; }
    void Drop() override {}
    net::Addr LocalAddr() const override { return {}; }
    Task<Result<size_t>> WriteBack(std::span<const uint8_t> p, const net::Addr&) override {
      co_return p.size();
    }

   private:
    Bytes b_;
  };

  std::ifstream in(TESSIK_ENGINE_DIR "/component/sniffer/testdata/rfc9001_client_initial.hex");
  std::stringstream hex;
  hex << in.rdbuf();
  Bytes initial;
  const std::string text = hex.str();
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) {
      --i;
      continue;
    }
    initial.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }

  auto metadata = std::make_shared<constant::Metadata>(PureIP());
  metadata->NetWork = constant::NetWork::UDP;
  auto packet = constant::NewPacketAdapter(std::make_unique<Packet>(initial), metadata);
  auto plain = std::make_shared<NullSender>();
  auto sender = d->UDPSniff(*packet, plain);
  EXPECT_NE(sender, plain);
  testing::RunTask([](constant::PacketSenderPtr s, constant::PacketAdapterPtr p,
                      constant::MetadataPtr m) -> Task<bool> {
    co_await s->Send(p);
    co_return (co_await s->DoSniff(m)).has_value();
  }(sender, packet, metadata));
  EXPECT_EQ(metadata->SniffHost, "example.com");

  auto named = std::make_shared<constant::Metadata>(PureIP());
  named->Host = "a.example";
  auto other = constant::NewPacketAdapter(std::make_unique<Packet>(initial), named);
  EXPECT_EQ(d->UDPSniff(*other, plain), plain);  // not sniffed: it has a name
}

TEST(DispatcherTest, DomainNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true},
      {"a_b.example", true},
      {"example.com.", true},
      {"123", false},
      {"1.2.3.4", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a..example", false},
      {"", false},
      {std::string(64, 'a'), false},
      {std::string(63, 'a'), true},
      {"bad name", false},
      {"x.-y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDomainName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tessik::sniffer
