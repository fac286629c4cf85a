#include "adapter/outbound/util.h"

#include <charconv>
#include <limits>

#include "common/net/bounded_step.h"
#include "common/net/host_port.h"
#include "component/ca/ca.h"
#include "component/ntp/ntp.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"
#include "component/tls/tls_conn.h"

namespace tessik::outbound {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// "<digits><blanks>[KMGT](B|b)ps"
uint64_t ParseBps(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + i, value);
  if (ec != std::errc() || end != text.data() + i) return 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  uint64_t multiplier = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K':
        multiplier = 1000ULL;
        ++i;
        break;
      case 'M':
        multiplier = 1000000ULL;
        ++i;
        break;
      case 'G':
        multiplier = 1000000000ULL;
        ++i;
        break;
      case 'T':
        multiplier = 1000000000000ULL;
        ++i;
        break;
      default:
        break;
    }
  }
  std::string_view unit = text.substr(i);
  const bool bits = unit == "bps";
  if (!bits && unit != "Bps") return 0;
  if (value > std::numeric_limits<uint64_t>::max() / multiplier) return 0;
  value *= multiplier;
  return bits ? value / 8 : value;
}

}  // namespace

uint64_t StringToBps(std::string_view text) {
  if (text.empty()) return 0;
  int64_t whole = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // An explicit "+" is a sign as well.
  if (*first == '+' && text.size() > 1 && text[1] != '-') ++first;
  auto [end, ec] = std::from_chars(first, last, whole);
  if (ec == std::errc() && end == last) {
    return ParseBps(std::to_string(whole) + " Mbps");
  }
  return ParseBps(text);
}

std::vector<uint8_t> serializesSocksAddr(const constant::Metadata& metadata) {
  std::vector<uint8_t> out;
  const uint8_t port[2] = {static_cast<uint8_t>(metadata.DstPort >> 8),
                           static_cast<uint8_t>(metadata.DstPort & 0xff)};
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    // A name longer than the length byte allows is cut rather than sent with a wrong length.
    const size_t len = std::min<size_t>(metadata.Host.size(), 255);
    out.reserve(2 + len + 2);
    out.push_back(constant::AtypDomainName);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), metadata.Host.begin(),
               metadata.Host.begin() + static_cast<ptrdiff_t>(len));
  } else if (metadata.DstIP.Is4()) {
    out.push_back(constant::AtypIPv4);
    auto bytes = metadata.DstIP.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(constant::AtypIPv6);
    const auto& bytes = metadata.DstIP.As16Array();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), port, port + 2);
  return out;
}

Task<Result<net::Addr>> resolveUDPAddr(context::ContextPtr ctx, std::string, std::string address,
                                       constant::DNSPrefer prefer) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto r = resolver::ProxyServerResolver();
  Result<net::IpAddr> ip = Fail("");
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      ip = co_await resolver::ResolveIPv4WithResolver(std::move(ctx), hp->host, r);
      break;
    case constant::DNSPrefer::IPv6Only:
      ip = co_await resolver::ResolveIPv6WithResolver(std::move(ctx), hp->host, r);
      break;
    case constant::DNSPrefer::IPv6Prefer:
      ip = co_await resolver::ResolveIPPrefer6WithResolver(std::move(ctx), hp->host, r);
      break;
    default:
      ip = co_await resolver::ResolveIPWithResolver(std::move(ctx), hp->host, r);
      break;
  }
  if (!ip) co_return Fail(ip.error());
  auto [converted, portText] = resolver::LookupIP4P(*ip, hp->port);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size()) {
    co_return Fail(Errorf("invalid port: {}", portText));
  }
  co_return net::Addr::Udp(converted, port);
}

Task<Status> RunHandshake(context::ContextPtr ctx, net::Conn& conn, std::string name,
                          Task<Status> step) {
  return net::BoundedStep(std::move(ctx), conn, std::move(name), std::move(step));
}

bool SameUdpEndpoint(const net::Addr& a, const net::Addr& b) {
  return a.IsIp() && b.IsIp() && a.Port() == b.Port() && a.Ip().Unmap() == b.Ip().Unmap();
}

namespace {

class sourceFilteredPacketConn final : public net::PacketConn {
 public:
  sourceFilteredPacketConn(std::unique_ptr<net::PacketConn> inner, net::Addr only)
      : inner_(std::move(inner)), only_(std::move(only)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(buffer);
      if (!r || SameUdpEndpoint(r->from, only_)) co_return r;
    }
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    return inner_->WriteTo(bytes, to);
  }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  std::unique_ptr<net::PacketConn> inner_;
  net::Addr only_;
};

}  // namespace

std::unique_ptr<net::PacketConn> NewSourceFilteredPacketConn(std::unique_ptr<net::PacketConn> pc,
                                                             net::Addr only) {
  return std::make_unique<sourceFilteredPacketConn>(std::move(pc), std::move(only));
}

Result<std::shared_ptr<tls::TlsSettings>> NewProxyTlsSettings(const ProxyTlsOption& option) {
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->ServerName = option.ServerName;
  settings->InsecureSkipVerify = option.SkipCertVerify;
  settings->NextProtos = option.NextProtos;
  settings->MinVersion = option.MinVersion;
  return ca::GetTLSConfig(ca::Option{.TLSConfig = settings,
                                     .Fingerprint = option.Fingerprint,
                                     .Certificate = option.Certificate,
                                     .PrivateKey = option.PrivateKey,
                                     .Clock = [] { return ntp::Now(); }},
                          ca::EnginePathPolicy());
}

Result<std::shared_ptr<const tls::TlsContext>> NewProxyTlsContext(const ProxyTlsOption& option) {
  auto settings = NewProxyTlsSettings(option);
  if (!settings) return Fail(settings.error());
  return tls::TlsContext::NewClient(*settings);
}

Task<Result<std::unique_ptr<net::Conn>>> TlsClientContext(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> c,
    const std::shared_ptr<const tls::TlsContext>& tlsContext, const std::string& address) {
  auto tlsConn = tls::TlsConn::Client(std::move(c), tlsContext);
  if (!tlsConn) co_return Fail(Error::Wrap(tlsConn.error(), address + " connect error"));
  auto* raw = tlsConn->get();
  auto handshake = co_await RunHandshake(std::move(ctx), *raw, "tls handshake", raw->Handshake());
  if (!handshake) {
    (void)raw->Close();
    co_return Fail(Error::Wrap(handshake.error(), address + " connect error"));
  }
  co_return std::unique_ptr<net::Conn>(std::move(*tlsConn));
}

}  // namespace tessik::outbound
