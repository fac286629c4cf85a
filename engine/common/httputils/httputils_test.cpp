#include "common/httputils/httputils.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "testing/http_peer.h"
#include "testing/nghttpd_peer.h"

namespace tessik::httputils {
namespace {

using namespace std::chrono_literals;
using httpclient::Request;

TEST(HttpUtilsAddr, SetAddrFromRequest) {
  struct Case {
    std::string remote;
    std::string want;  // remoteAddr's text; "" for absent
  } cases[] = {
      {"203.0.113.7:443", "203.0.113.7:443"},
      {"[::ffff:203.0.113.7]:80", "203.0.113.7:80"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"example.test:80", ":80"},             // no IP literal: no address, the port stays
      {"203.0.113.7:http", "203.0.113.7:0"},  // no number: port 0
      {"", ""},
      {"203.0.113.7", ""},  // no port: does not split
      {"[::1:80", ""},
  };
  for (const auto& c : cases) {
    NetAddr addr;
    SetAddrFromRequest(&addr, {.RemoteAddr = c.remote});
    if (c.want.empty()) {
      EXPECT_FALSE(addr.RemoteAddr().IsValid()) << c.remote;
    } else {
      EXPECT_EQ(addr.RemoteAddr().String(), c.want) << c.remote;
      EXPECT_EQ(addr.RemoteAddr().Network(), "tcp");
    }
    EXPECT_FALSE(addr.LocalAddr().IsValid());
  }

  // A remote address that does not split leaves the earlier one.
  NetAddr kept;
  kept.remoteAddr = net::Addr::Tcp(net::IpAddr::V4(192, 0, 2, 1), 1);
  SetAddrFromRequest(&kept, {.RemoteAddr = "no port"});
  EXPECT_EQ(kept.RemoteAddr().String(), "192.0.2.1:1");

  // The local address comes from the context value only when it is a network address.
  auto local = net::Addr::Tcp(net::IpAddr::V4(127, 0, 0, 1), 7890);
  NetAddr withLocal;
  SetAddrFromRequest(&withLocal, {.RemoteAddr = "", .LocalAddrValue = local});
  EXPECT_EQ(withLocal.LocalAddr(), local);
  NetAddr wrongType;
  SetAddrFromRequest(&wrongType, {.RemoteAddr = "", .LocalAddrValue = std::string("1.2.3.4:5")});
  EXPECT_FALSE(wrongType.LocalAddr().IsValid());
}

Task<Result<std::string>> FetchInto(std::shared_ptr<httpclient::RoundTripper> transport,
                                    std::string url, std::shared_ptr<NetAddr> addr) {
  auto req = httpclient::NewRequest(context::Background(), "GET", url);
  if (!req) co_return Fail(req.error());
  (*req)->SetContext(NewAddrContext(addr, (*req)->Ctx));
  auto resp = co_await transport->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
  if (!resp) co_return Fail(resp.error());
  co_return co_await httpclient::ReadAll(*(*resp)->Body);
}

TEST(HttpUtilsAddr, NewAddrContextRecordsTheConnectionsAddresses) {
  testing::TempDir dir;
  auto peer = testing::NghttpdPeer::Start(dir, nullptr);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  Workers workers(1);
  httpclient::Http2TransportOptions options;
  options.AllowHTTP = true;
  auto transport = std::make_shared<httpclient::Http2Transport>(options);
  for (int i = 0; i < 2; ++i) {  // a new connection, then the pooled one
    auto addr = std::make_shared<NetAddr>();
    auto body = BlockOn(workers.Next(), FetchInto(transport, (*peer)->Url("/small.txt"), addr));
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(addr->RemoteAddr().String(), "127.0.0.1:" + std::to_string((*peer)->port));
    EXPECT_TRUE(addr->LocalAddr().Ip().IsLoopback()) << addr->LocalAddr().String();
    EXPECT_NE(addr->LocalAddr().Port(), 0);
  }
}

TEST(HttpUtilsAddr, AConnectionReportedAfterItsOwnerIsGoneWritesNothing) {
  // The HTTP/2 client reports the connection from its own worker, possibly after the request's
  // owner has dropped the pair.
  auto addr = std::make_shared<NetAddr>();
  auto rc = NewAddrContext(addr, context::Background());
  addr.reset();
  ASSERT_TRUE(rc.Trace && rc.Trace->GotConn);
  auto [near, far] = deadline::Pipe();
  rc.Trace->GotConn({near.get(), false});
}

// Reads the first piece of a large body, lets the test close the transport, then reads on.
Task<Result<size_t>> ReadAcrossClose(std::shared_ptr<httpclient::RoundTripper> transport,
                                     std::string url, std::function<void()> closeNow) {
  auto req = httpclient::NewRequest(context::Background(), "GET", url);
  auto resp = co_await transport->RoundTrip(std::shared_ptr<Request>(std::move(*req)));
  if (!resp) co_return Fail(resp.error());
  std::vector<uint8_t> chunk(4096);
  auto first = co_await (*resp)->Body->Read(chunk);
  if (!first) co_return first;
  closeNow();
  size_t total = *first;
  for (;;) {
    auto more = co_await (*resp)->Body->Read(chunk);
    if (!more) co_return Fail(more.error());
    total += *more;
  }
}

TEST(HttpUtilsCloseTransport, Http2FailsOpenStreamsAndEmptiesThePool) {
  testing::TempDir dir;
  auto peer = testing::NghttpdPeer::Start(dir, nullptr);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  Workers workers(2);
  httpclient::Http2TransportOptions options;
  options.AllowHTTP = true;
  auto transport = std::make_shared<httpclient::Http2Transport>(options);

  // The response is larger than the stream window and read slowly: the stream stays open.
  auto result = BlockOn(workers.Next(), ReadAcrossClose(transport, (*peer)->Url("/big.bin"),
                                                        [&] { CloseTransport(*transport); }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "http2: client connection force closed via ClientConn.Close");
  EXPECT_TRUE(Is(result.error(), httpclient::ErrClientConnForceClosed()));
  {
    std::lock_guard lock(transport->ConnPool().Mutex());
    EXPECT_TRUE(transport->ConnPool().Conns().empty());
    EXPECT_TRUE(transport->ConnPool().Keys().empty());
  }

  // Later requests dial a new connection.
  auto addr = std::make_shared<NetAddr>();
  auto again = BlockOn(workers.Next(), FetchInto(transport, (*peer)->Url("/small.txt"), addr));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, testing::kSmallBody);
}

TEST(HttpUtilsCloseTransport, Http1ClosesOnlyIdleConnections) {
  testing::TempDir dir;
  auto peer = testing::HttpPeer::Start(dir);
  if (!peer) GTEST_SKIP() << peer.error().Text();
  Workers workers(1);
  auto transport = std::make_shared<httpclient::Transport>();

  auto addr = std::make_shared<NetAddr>();
  ASSERT_TRUE(BlockOn(workers.Next(), FetchInto(transport, (*peer)->Url("/echo"), addr)));
  ASSERT_TRUE(testing::WaitUntil([&] { return transport->IdleConnCount() == 1; }));

  // A busy exchange survives; the idle connection does not.
  auto result = BlockOn(workers.Next(), ReadAcrossClose(transport, (*peer)->Url("/bytes?n=300000"),
                                                        [&] { CloseTransport(*transport); }));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrEOF())) << result.error().Text();
  EXPECT_TRUE(testing::WaitUntil([&] { return transport->IdleConnCount() == 1; }));
}

}  // namespace
}  // namespace tessik::httputils
