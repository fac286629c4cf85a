#include "testing/udp_dns_resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "common/net/socket_conn.h"

namespace tessik::testing {

namespace {

using udp = boost::asio::ip::udp;

std::vector<uint8_t> BuildQuery(const std::string& host, uint16_t type, uint16_t id) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    if (dot > start) {
      q.push_back(static_cast<uint8_t>(dot - start));
      q.insert(q.end(), host.begin() + start, host.begin() + dot);
    }
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

// Skips a (possibly compressed) name; false when it runs past the message.
bool SkipName(const std::vector<uint8_t>& m, size_t& pos) {
  while (pos < m.size()) {
    uint8_t len = m[pos];
    if ((len & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= m.size();
    }
    pos += 1 + len;
    if (len == 0) return pos <= m.size();
  }
  return false;
}

Result<resolver::IpList> ParseAnswer(const std::vector<uint8_t>& m, uint16_t type) {
  if (m.size() < 12) return Fail(Error::New("short DNS answer"));
  uint16_t qd = (m[4] << 8) | m[5];
  uint16_t an = (m[6] << 8) | m[7];
  size_t pos = 12;
  for (int i = 0; i < qd; ++i) {
    if (!SkipName(m, pos)) return Fail(Error::New("bad question"));
    pos += 4;
  }
  resolver::IpList out;
  for (int i = 0; i < an; ++i) {
    if (!SkipName(m, pos) || pos + 10 > m.size()) return Fail(Error::New("bad answer"));
    uint16_t rrType = (m[pos] << 8) | m[pos + 1];
    uint16_t rdLen = (m[pos + 8] << 8) | m[pos + 9];
    pos += 10;
    if (pos + rdLen > m.size()) return Fail(Error::New("bad answer"));
    if (rrType == type && type == 1 && rdLen == 4) {
      out.push_back(net::IpAddr::FromBytes({m.data() + pos, 4}));
    } else if (rrType == type && type == 28 && rdLen == 16) {
      out.push_back(net::IpAddr::FromBytes({m.data() + pos, 16}));
    }
    pos += rdLen;
  }
  return out;
}

Task<Result<std::vector<uint8_t>>> Exchange(udp::endpoint server, std::vector<uint8_t> query) {
  udp::socket socket(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return Fail(Error::FromCode(ec));
  auto [sendEc, sent] = co_await socket.async_send_to(
      boost::asio::buffer(query), server, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (sendEc) co_return Fail(Error::FromCode(sendEc));
  std::vector<uint8_t> answer(1500);
  udp::endpoint from;
  auto [recvEc, n] = co_await socket.async_receive_from(
      boost::asio::buffer(answer), from, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (recvEc) co_return Fail(Error::FromCode(recvEc));
  answer.resize(n);
  co_return answer;
}

}  // namespace

Task<Result<resolver::IpList>> UdpDnsResolver::Query(std::string host, uint16_t type) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(250));
  udp::endpoint server(net::ToAsio(server_), port_);
  auto answer = co_await context::RunWithContext<std::vector<uint8_t>>(
      ctx, Exchange(server, BuildQuery(host, type, static_cast<uint16_t>(0x4242 + type))));
  cancel();
  if (!answer) co_return Fail(answer.error());
  co_return ParseAnswer(*answer, type);
}

Task<Result<resolver::IpList>> UdpDnsResolver::LookupIP(context::ContextPtr, std::string host) {
  auto v4 = co_await Query(host, 1);
  if (!v4) co_return v4;
  auto v6 = co_await Query(host, 28);
  if (!v6) co_return v6;
  v4->insert(v4->end(), v6->begin(), v6->end());
  if (v4->empty()) co_return Fail(Errorf("lookup {}: no such host", host));
  co_return v4;
}

Task<Result<resolver::IpList>> UdpDnsResolver::LookupIPv4(context::ContextPtr, std::string host) {
  auto v4 = co_await Query(host, 1);
  if (v4 && v4->empty()) co_return Fail(Errorf("lookup {}: no such host", host));
  co_return v4;
}

Task<Result<resolver::IpList>> UdpDnsResolver::LookupIPv6(context::ContextPtr, std::string host) {
  auto v6 = co_await Query(host, 28);
  if (v6 && v6->empty()) co_return Fail(Errorf("lookup {}: no such host", host));
  co_return v6;
}

}  // namespace tessik::testing
