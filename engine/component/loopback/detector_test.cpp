#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "testing/chained_conn.h"

namespace tessik::loopback {
namespace {

// A stream whose local endpoint (and, when given, remote endpoint) is fixed.
class AddrConn final : public net::ConnWrapper {
 public:
  AddrConn(std::unique_ptr<net::Conn> inner, net::Addr local, net::Addr remote = {})
      : ConnWrapper(std::move(inner)), local_(std::move(local)), remote_(std::move(remote)) {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override {
    return remote_.IsIp() ? remote_ : ConnWrapper::RemoteAddr();
  }

 private:
  net::Addr local_;
  net::Addr remote_;
};

net::Addr Tcp(const char* ip, uint16_t port) {
  return net::Addr::Tcp(*net::IpAddr::Parse(ip), port);
}

TEST(LoopbackTest, RefusesOwnEndpointUntilClosed) {
  auto d = std::make_shared<Detector>();
  auto [a, b] = deadline::Pipe();
  auto local = net::Addr::Tcp(*net::IpAddr::Parse("127.0.0.1"), 40001);
  auto conn = d->NewConn(std::make_unique<testing::ChainedConn>(
      std::make_unique<AddrConn>(std::move(a), local), constant::Chain{"DIRECT"}));

  constant::Metadata m;
  m.SrcIP = *net::IpAddr::Parse("::ffff:127.0.0.1");  // compared as its IPv4 form
  m.SrcPort = 40001;
  m.Host = "web.test";
  m.DstPort = 8080;
  auto refused = d->CheckConn(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "reject loopback connection to: web.test:8080");
  EXPECT_TRUE(Is(refused.error(), ErrReject()));

  m.SrcPort = 40002;
  EXPECT_TRUE(d->CheckConn(m));
  m.SrcPort = 40001;
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(d->CheckConn(m));
  // No detector: nothing is checked.
  EXPECT_TRUE(CheckConn(nullptr, m));
}

// Linux hands one local endpoint to two connections whose destinations differ: the endpoint
// stays refused until the last of them is closed.
TEST(LoopbackTest, SharedEndpointStaysRefusedUntilTheLastCloses) {
  auto d = std::make_shared<Detector>();
  auto local = net::Addr::Tcp(*net::IpAddr::Parse("127.0.0.1"), 40003);
  std::vector<std::unique_ptr<constant::Conn>> conns;
  for (int i = 0; i < 2; ++i) {
    auto [a, b] = deadline::Pipe();
    conns.push_back(d->NewConn(std::make_unique<testing::ChainedConn>(
        std::make_unique<AddrConn>(std::move(a), local), constant::Chain{"DIRECT"})));
  }
  constant::Metadata m;
  m.SrcIP = *net::IpAddr::Parse("127.0.0.1");
  m.SrcPort = 40003;
  m.Host = "web.test";
  m.DstPort = 80;
  EXPECT_TRUE(conns[0]->Close());
  EXPECT_TRUE(conns[0]->Close());  // a second close forgets nothing more
  EXPECT_FALSE(d->CheckConn(m));
  EXPECT_TRUE(conns[1]->Close());
  EXPECT_TRUE(d->CheckConn(m));
}

// A local client may come from the very endpoint a direct connection of the engine leaves
// from (Linux shares a local port between connections to different destinations): only the
// connection that arrives where that direct connection went is the engine's own.
TEST(LoopbackTest, RefusesOnlyTheConnectionThatArrivesWhereItsOwnWent) {
  auto d = std::make_shared<Detector>();
  auto [a, b] = deadline::Pipe();
  // Dialled from 127.0.0.1:40010 to the engine's own mixed port 127.0.0.1:7890.
  auto conn = d->NewConn(std::make_unique<testing::ChainedConn>(
      std::make_unique<AddrConn>(std::move(a), Tcp("127.0.0.1", 40010), Tcp("127.0.0.1", 7890)),
      constant::Chain{"DIRECT"}));

  struct Case {
    const char* name;
    constant::Type type;
    const char* src;
    uint16_t srcPort;
    net::Addr in;   // the inbound connection's local address
    net::Addr dst;  // its destination (an IP one)
    bool refused;
  };
  using constant::Type;
  const Case cases[] = {
      {"back into the mixed port", Type::HTTPS, "127.0.0.1", 40010, Tcp("127.0.0.1", 7890),
       Tcp("127.0.0.1", 9000), true},
      {"mapped source and address",
       Type::SOCKS5,
       "::ffff:127.0.0.1",
       40010,
       Tcp("::ffff:127.0.0.1", 7890),
       {},
       true},
      {"captured with its destination kept",
       Type::TUN,
       "127.0.0.1",
       40010,
       {},
       Tcp("127.0.0.1", 7890),
       true},
      {"redirected, original destination kept", Type::REDIR, "127.0.0.1", 40010,
       Tcp("127.0.0.1", 7892), Tcp("127.0.0.1", 7890), true},
      {"nothing known but the source", Type::HTTP, "127.0.0.1", 40010, {}, {}, true},
      {"a local client sharing the port", Type::HTTPS, "127.0.0.1", 40010, Tcp("127.0.0.1", 7891),
       Tcp("127.0.0.1", 9000), false},
      {"a client sharing the port, asking for where its own went", Type::HTTPS, "127.0.0.1", 40010,
       Tcp("127.0.0.1", 7891), Tcp("127.0.0.1", 7890), false},
      {"another source port", Type::SOCKS5, "127.0.0.1", 40011, Tcp("127.0.0.1", 7890), {}, false},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Type = c.type;
    m.SrcIP = *net::IpAddr::Parse(c.src);
    m.SrcPort = c.srcPort;
    m.Host = "web.test";
    if (c.in.IsIp()) {
      m.InIP = c.in.Ip();
      m.InPort = c.in.Port();
    }
    if (c.dst.IsIp()) {
      m.DstIP = c.dst.Ip();
      m.DstPort = c.dst.Port();
    }
    EXPECT_EQ(!d->CheckConn(m), c.refused) << c.name;
  }
  EXPECT_TRUE(conn->Close());
  constant::Metadata m;
  m.SrcIP = *net::IpAddr::Parse("127.0.0.1");
  m.SrcPort = 40010;
  m.InIP = *net::IpAddr::Parse("127.0.0.1");
  m.InPort = 7890;
  EXPECT_TRUE(d->CheckConn(m));
}

}  // namespace
}  // namespace tessik::loopback
