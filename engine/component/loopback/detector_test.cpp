#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "testing/chained_conn.h"

namespace tessik::loopback {
namespace {

// A stream whose local endpoint is fixed.
class AddrConn final : public net::ConnWrapper {
 public:
  AddrConn(std::unique_ptr<net::Conn> inner, net::Addr local)
      : ConnWrapper(std::move(inner)), local_(std::move(local)) {}
  net::Addr LocalAddr() const override { return local_; }

 private:
  net::Addr local_;
};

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

}  // namespace
}  // namespace tessik::loopback
