#include "common/httputils/httputils.h"

#include "constant/metadata.h"

namespace tessik::httputils {

void SetAddrFromRequest(NetAddr* addr, const IncomingRequest& req) {
  if (!req.RemoteAddr.empty()) {
    // The connection metadata's reading of "host:port": an unreadable port is 0, a host that
    // is no IP literal leaves the address empty, a mapped IPv4 address is unmapped.
    constant::Metadata scratch;
    if (scratch.SetRemoteAddress(req.RemoteAddr)) {
      addr->remoteAddr = net::Addr::Tcp(scratch.DstIP, scratch.DstPort);
    }
  }
  if (const auto* local = std::any_cast<net::Addr>(&req.LocalAddrValue)) {
    addr->localAddr = *local;
  }
}

httpclient::RequestContext NewAddrContext(std::weak_ptr<NetAddr> weak, context::ContextPtr ctx) {
  auto trace = std::make_shared<httpclient::ClientTrace>();
  trace->GotConn = [weak = std::move(weak)](const httpclient::GotConnInfo& info) {
    auto addr = weak.lock();
    if (!addr) return;
    addr->localAddr = info.LocalAddr;
    addr->remoteAddr = info.RemoteAddr;
  };
  return {std::move(ctx), std::move(trace)};
}

void CloseTransport(httpclient::RoundTripper& transport) {
  if (auto* idle = dynamic_cast<httpclient::IdleConnectionsCloser*>(&transport)) {
    idle->CloseIdleConnections();
  }
  if (auto* h2 = dynamic_cast<httpclient::Http2Transport*>(&transport)) {
    closeHttp2Transport(*h2);
  }
  if (auto* closer = dynamic_cast<httpclient::TransportCloser*>(&transport)) {
    (void)closer->CloseTransport();
  }
}

void closeHttp2Transport(httpclient::Http2Transport& transport) {
  auto& pool = transport.ConnPool();
  std::lock_guard lock(pool.Mutex());
  for (auto& [key, conns] : pool.Conns()) {
    for (auto& conn : conns) closeClientConn(*conn);
  }
  pool.Conns() = {};
  pool.Keys() = {};
}

void closeClientConn(httpclient::Http2ClientConn& conn) {
  conn.Close(httpclient::ErrClientConnForceClosed(), httpclient::kHttp2CloseGrace);
}

}  // namespace tessik::httputils
