#include "transport/uot/uot.h"

#include <cstring>

#include "common/net/io.h"
#include "transport/socks5/socks5.h"

namespace tessik::uot {

namespace {

constexpr uint8_t kFamilyIPv4 = 0;
constexpr uint8_t kFamilyIPv6 = 1;
constexpr uint8_t kFamilyFqdn = 2;

void PutPort(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xff));
}

Status PutAddress(std::vector<uint8_t>& out, const net::SocksAddress& address) {
  if (address.IsIp()) {
    net::IpAddr ip = address.Ip().Unmap();
    out.push_back(ip.Is4() ? kFamilyIPv4 : kFamilyIPv6);
    auto bytes = ip.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (address.IsFqdn() && address.Fqdn().size() <= 255) {
    out.push_back(kFamilyFqdn);
    out.push_back(static_cast<uint8_t>(address.Fqdn().size()));
    out.insert(out.end(), address.Fqdn().begin(), address.Fqdn().end());
  } else {
    return Fail("uot: invalid address");
  }
  PutPort(out, address.Port());
  return {};
}

net::Awaitable<Result<net::SocksAddress>> ReadAddress(net::Conn& conn) {
  uint8_t family[1];
  if (auto st = co_await net::ReadFull(conn, family); !st) co_return Fail(st.error());
  uint8_t raw[255];
  size_t len = 0;
  switch (family[0]) {
    case kFamilyIPv4:
      len = 4;
      break;
    case kFamilyIPv6:
      len = 16;
      break;
    case kFamilyFqdn: {
      uint8_t n[1];
      if (auto st = co_await net::ReadFull(conn, n); !st) co_return Fail(st.error());
      len = n[0];
      break;
    }
    default:
      co_return Fail(Errorf("uot: unknown address family {}", family[0]));
  }
  if (auto st = co_await net::ReadFull(conn, std::span<uint8_t>(raw, len)); !st) {
    co_return Fail(st.error());
  }
  uint8_t port[2];
  if (auto st = co_await net::ReadFull(conn, port); !st) co_return Fail(st.error());
  const uint16_t p = static_cast<uint16_t>(port[0] << 8 | port[1]);
  if (family[0] == kFamilyFqdn) {
    co_return net::SocksAddress(std::string(reinterpret_cast<const char*>(raw), len), p);
  }
  co_return net::SocksAddress(net::IpAddr::FromBytes(std::span<const uint8_t>(raw, len)), p);
}

}  // namespace

std::string_view MagicAddressOf(uint8_t version) {
  return version == Version2 ? MagicAddress : LegacyMagicAddress;
}

Result<std::vector<uint8_t>> EncodeRequest(bool connect, const net::SocksAddress& destination) {
  socks5::Addr addr = socks5::AddrFromSocksAddress(destination);
  if (addr.empty()) return Fail("uot: invalid address");
  std::vector<uint8_t> out;
  out.push_back(connect ? 1 : 0);
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  return out;
}

Result<std::vector<uint8_t>> EncodePacket(const net::SocksAddress& destination,
                                          std::span<const uint8_t> payload) {
  if (payload.size() > 0xffff) return Fail("uot: payload too large");
  std::vector<uint8_t> out;
  out.reserve(1 + 1 + 255 + 2 + 2 + payload.size());
  if (auto st = PutAddress(out, destination); !st) return Fail(st.error());
  PutPort(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

PacketConn::PacketConn(std::unique_ptr<net::Conn> stream, uint8_t version,
                       net::SocksAddress destination)
    : stream_(std::move(stream)), version_(version), destination_(std::move(destination)) {}

PacketConn::~PacketConn() = default;

net::Awaitable<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> buffer) {
  auto from = co_await ReadAddress(*stream_);
  if (!from) co_return Fail(from.error());
  uint8_t length[2];
  if (auto st = co_await net::ReadFull(*stream_, length); !st) co_return Fail(st.error());
  const size_t n = static_cast<size_t>(length[0] << 8 | length[1]);
  if (n > buffer.size()) co_return Fail(Error::Wrap(ErrShortBuffer(), "UoT read"));
  if (auto st = co_await net::ReadFull(*stream_, buffer.first(n)); !st) {
    co_return Fail(st.error());
  }
  co_return net::ReadFromResult{.n = n, .from = from->ToUdpAddr()};
}

net::Awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> payload,
                                                   const net::Addr& to) {
  auto frame = EncodePacket(to.ToSocks(), payload);
  if (!frame) co_return Fail(frame.error());
  auto guard = co_await writeMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (version_ == Version2 && !requestSent_) {
    auto request = EncodeRequest(false, destination_);
    if (!request) co_return Fail(request.error());
    frame->insert(frame->begin(), request->begin(), request->end());
  }
  auto written = co_await stream_->Write(*frame);
  if (!written) co_return Fail(written.error());
  requestSent_ = true;
  co_return payload.size();
}

}  // namespace tessik::uot

namespace tessik::uot {

namespace {

// Version 2 with the connect flag: every datagram is its length and payload, to and from the
// one destination of the request.
class ConnectPacketConn final : public net::PacketConn {
 public:
  ConnectPacketConn(std::unique_ptr<net::Conn> stream, net::SocksAddress destination)
      : stream_(std::move(stream)), destination_(std::move(destination)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    uint8_t length[2];
    if (auto st = co_await net::ReadFull(*stream_, length); !st) co_return Fail(st.error());
    const size_t n = static_cast<size_t>(length[0] << 8 | length[1]);
    if (n > buffer.size()) co_return Fail(Error::Wrap(ErrShortBuffer(), "UoT read"));
    if (auto st = co_await net::ReadFull(*stream_, buffer.first(n)); !st) {
      co_return Fail(st.error());
    }
    co_return net::ReadFromResult{.n = n, .from = destination_.ToUdpAddr()};
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr&) override {
    if (payload.size() > 0xffff) co_return Fail("uot: payload too large");
    std::vector<uint8_t> frame;
    frame.reserve(2 + payload.size());
    PutPort(frame, static_cast<uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    auto guard = co_await writeMu_.Lock();
    if (!guard) co_return Fail(guard.error());
    auto written = co_await stream_->Write(frame);
    if (!written) co_return Fail(written.error());
    co_return payload.size();
  }
  Status Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return stream_.get(); }

 private:
  std::unique_ptr<net::Conn> stream_;
  net::SocksAddress destination_;
  sync::Mutex writeMu_;  // serialises writers
};

}  // namespace

net::Awaitable<Result<Request>> ReadRequest(net::Conn& stream) {
  uint8_t connect[1];
  if (auto st = co_await net::ReadFull(stream, connect); !st) co_return Fail(st.error());
  auto destination = co_await socks5::ReadAddr(stream);
  if (!destination) co_return Fail(destination.error());
  co_return Request{.connect = connect[0] != 0, .destination = destination->ToSocksAddress()};
}

std::unique_ptr<net::PacketConn> NewServerConn(std::unique_ptr<net::Conn> stream,
                                               const Request& request) {
  if (request.connect) {
    return std::make_unique<ConnectPacketConn>(std::move(stream), request.destination);
  }
  // Version 1's framing, and no request of our own to send.
  return std::make_unique<PacketConn>(std::move(stream), Version1, net::SocksAddress());
}

}  // namespace tessik::uot
