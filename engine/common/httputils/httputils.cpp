#include "common/httputils/httputils.h"

#include <charconv>
#include <optional>

namespace tessik::httputils {

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[v6]:port"; none when the text does not split that way.
std::optional<HostPort> Split(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return std::nullopt;
  } else if (port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{host, port};
}

}  // namespace

void SetAddrFromRequest(NetAddr* addr, const IncomingRequest& req) {
  if (!req.RemoteAddr.empty()) {
    if (auto split = Split(req.RemoteAddr)) {
      uint16_t port = 0;
      auto [end, ec] =
          std::from_chars(split->port.data(), split->port.data() + split->port.size(), port);
      if (ec != std::errc() || end != split->port.data() + split->port.size()) port = 0;
      net::IpAddr ip;
      if (auto parsed = net::IpAddr::Parse(split->host)) ip = parsed->Unmap();
      addr->remoteAddr = net::Addr::Tcp(ip, port);
    }
  }
  if (const auto* local = std::any_cast<net::Addr>(&req.LocalAddrValue)) {
    addr->localAddr = *local;
  }
}

httpclient::RequestContext NewAddrContext(NetAddr* addr, context::ContextPtr ctx) {
  auto trace = std::make_shared<httpclient::ClientTrace>();
  trace->GotConn = [addr](const httpclient::GotConnInfo& info) {
    if (info.Conn == nullptr) return;
    addr->localAddr = info.Conn->LocalAddr();
    addr->remoteAddr = info.Conn->RemoteAddr();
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
