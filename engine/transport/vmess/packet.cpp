#include "transport/vmess/packet.h"

#include <cstring>

#include "common/net/io.h"
#include "common/pool/alloc.h"

namespace tessik::vmess {

const Error& ErrDatagramTooLarge() {
  static const Error& e = *new Error(Error::Sentinel("udp packet too large"));
  return e;
}

namespace {

constexpr size_t kMaxDatagram = 65535;
// Mux.Cool metadata is short; a longer length is a broken or hostile peer.
constexpr size_t kMaxMetadata = 512;

const Error& ErrMetadataLength() {
  static const Error& e = *new Error(Error::Sentinel("xudp: invalid metadata length"));
  return e;
}

const Error& ErrAddress() {
  static const Error& e = *new Error(Error::Sentinel("invalid address type"));
  return e;
}

// Port, type (1 IPv4, 2 domain, 3 IPv6) and address, as Mux.Cool writes a destination.
Status AppendMuxAddress(std::vector<uint8_t>& out, const net::Addr& destination) {
  out.push_back(static_cast<uint8_t>(destination.Port() >> 8));
  out.push_back(static_cast<uint8_t>(destination.Port()));
  if (destination.IsIp()) {
    net::IpAddr ip = destination.Ip().Unmap();
    out.push_back(ip.Is4() ? 1 : 3);
    auto bytes = ip.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (destination.IsDomain() && destination.Fqdn().size() <= 255) {
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(destination.Fqdn().size()));
    out.insert(out.end(), destination.Fqdn().begin(), destination.Fqdn().end());
    return {};
  }
  return Fail(ErrAddress());
}

// The address at the start of `bytes` (port first); its length through `used`.
Result<net::Addr> ParseMuxAddress(std::span<const uint8_t> bytes, size_t& used) {
  if (bytes.size() < 4) return Fail(ErrAddress());
  uint16_t port = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  uint8_t type = bytes[2];
  if (type == 1 || type == 3) {
    size_t n = type == 1 ? 4 : 16;
    if (bytes.size() < 3 + n) return Fail(ErrAddress());
    used = 3 + n;
    return net::Addr::Udp(net::IpAddr::FromBytes(bytes.subspan(3, n)), port);
  }
  if (type == 2) {
    size_t n = bytes[3];
    if (bytes.size() < 4 + n) return Fail(ErrAddress());
    used = 4 + n;
    return net::Addr::Domain(std::string(reinterpret_cast<const char*>(bytes.data() + 4), n), port,
                             "udp");
  }
  return Fail(ErrAddress());
}

// The common part of the packet connections here: the stream or connection beneath.
template <typename Inner>
class PacketBase : public net::EnhancePacketConn {
 public:
  explicit PacketBase(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }

 protected:
  std::unique_ptr<Inner> inner_;
};

// WaitReadFrom through ReadFrom into a fresh buffer of the largest datagram.
template <typename Self>
net::Awaitable<Result<net::WaitReadResult>> WaitThroughReadFrom(Self& self) {
  auto buffer = buf::IOBuffer::New(kMaxDatagram);
  auto got = co_await self.ReadFrom(buffer.FreeBytes());
  if (!got) co_return Fail(got.error());
  if (got->n == 0) co_return net::WaitReadResult{buf::IOBuffer(), got->from};
  buffer.Extend(got->n);
  co_return net::WaitReadResult{std::move(buffer), got->from};
}

class DatagramPacketConn final : public PacketBase<net::Conn> {
 public:
  DatagramPacketConn(std::unique_ptr<net::Conn> stream, net::Addr remote)
      : PacketBase(std::move(stream)), remote_(std::move(remote)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    auto n = co_await inner_->Read(buffer);
    if (!n) co_return Fail(n.error());
    co_return net::ReadFromResult{*n, remote_};
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr&) override {
    if (bytes.size() > kMaxDatagram) co_return Fail(ErrDatagramTooLarge());
    co_return co_await inner_->Write(bytes);
  }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    return WaitThroughReadFrom(*this);
  }

 private:
  net::Addr remote_;
};

class XUDPConn final : public PacketBase<net::Conn> {
 public:
  XUDPConn(std::unique_ptr<net::Conn> stream, std::array<uint8_t, 8> globalId, net::Addr first)
      : PacketBase(std::move(stream)), globalId_(globalId), first_(std::move(first)) {}

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    auto frame = detail::EncodeXUDPFrame(bytes, to, !opened_, globalId_);
    if (!frame) co_return Fail(frame.error());
    auto written = co_await inner_->Write(*frame);
    if (!written) co_return Fail(written.error());
    opened_ = true;
    co_return bytes.size();
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      uint8_t lengthBytes[2];
      if (auto st = co_await net::ReadFull(*inner_, lengthBytes); !st) co_return Fail(st.error());
      size_t metaLength = static_cast<size_t>(lengthBytes[0] << 8 | lengthBytes[1]);
      if (metaLength < 4 || metaLength > kMaxMetadata) co_return Fail(ErrMetadataLength());
      std::array<uint8_t, kMaxMetadata> meta;
      auto metaBytes = std::span(meta).first(metaLength);
      if (auto st = co_await net::ReadFull(*inner_, metaBytes); !st) {
        co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
      }
      uint8_t status = metaBytes[2];
      uint8_t option = metaBytes[3];
      if (status == 3) co_return Fail(ErrEOF());  // the session ended
      net::Addr source = first_;
      // New and keep frames may name the source: network, then port, type and address.
      if ((status == 1 || status == 2) && metaLength > 5) {
        size_t used = 0;
        auto parsed = ParseMuxAddress(metaBytes.subspan(5), used);
        if (!parsed) co_return Fail(parsed.error());
        source = std::move(*parsed);
      }
      if ((option & 0x01) == 0) continue;  // no data (keep-alive, a bare session frame)
      if (auto st = co_await net::ReadFull(*inner_, lengthBytes); !st) {
        co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
      }
      size_t length = static_cast<size_t>(lengthBytes[0] << 8 | lengthBytes[1]);
      if (length > buffer.size()) {
        // Too long for the caller: skip it whole and stay in step.
        pool::ScopedSlice sink(length);
        if (auto st = co_await net::ReadFull(*inner_, sink.Span()); !st) co_return Fail(st.error());
        co_return Fail(ErrShortBuffer());
      }
      if (auto st = co_await net::ReadFull(*inner_, buffer.first(length)); !st) {
        co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
      }
      co_return net::ReadFromResult{length, std::move(source)};
    }
  }

  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    return WaitThroughReadFrom(*this);
  }

 private:
  std::array<uint8_t, 8> globalId_;
  net::Addr first_;
  bool opened_ = false;
};

class PacketAddrConn final : public PacketBase<net::PacketConn> {
 public:
  explicit PacketAddrConn(std::unique_ptr<net::PacketConn> inner)
      : PacketBase(std::move(inner)),
        marker_(net::Addr::Domain(kPacketAddrFqdn, kPacketAddrPort, "udp")) {}

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    auto datagram = detail::EncodePacketAddr(bytes, to);
    if (!datagram) co_return Fail(datagram.error());
    auto written = co_await inner_->WriteTo(*datagram, marker_);
    if (!written) co_return Fail(written.error());
    co_return bytes.size();
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    auto got = co_await inner_->ReadFrom(buffer);
    if (!got) co_return Fail(got.error());
    auto decoded = detail::DecodePacketAddr(buffer.first(got->n));
    if (!decoded) co_return Fail(decoded.error());
    size_t n = decoded->payload.size();
    std::memmove(buffer.data(), decoded->payload.data(), n);
    co_return net::ReadFromResult{n, std::move(decoded->source)};
  }

  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    return WaitThroughReadFrom(*this);
  }

 private:
  net::Addr marker_;
};

}  // namespace

namespace detail {

Result<std::vector<uint8_t>> EncodeXUDPFrame(std::span<const uint8_t> payload,
                                             const net::Addr& destination, bool open,
                                             std::span<const uint8_t, 8> globalId) {
  if (payload.size() > kMaxDatagram) return Fail(ErrDatagramTooLarge());
  std::vector<uint8_t> out;
  out.reserve(2 + 4 + 1 + 19 + 8 + 2 + payload.size());
  out.insert(out.end(), {0, 0, 0, 0});  // metadata length (filled below), session 0
  out.push_back(open ? 1 : 2);          // new or keep
  out.push_back(1);                     // data follows
  out.push_back(2);                     // UDP
  if (auto st = AppendMuxAddress(out, destination); !st) return Fail(st.error());
  if (open) out.insert(out.end(), globalId.begin(), globalId.end());
  size_t metaLength = out.size() - 2;
  out[0] = static_cast<uint8_t>(metaLength >> 8);
  out[1] = static_cast<uint8_t>(metaLength);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::vector<uint8_t>> EncodePacketAddr(std::span<const uint8_t> payload,
                                              const net::Addr& destination) {
  if (!destination.IsIp()) return Fail(ErrAddress());
  net::IpAddr ip = destination.Ip().Unmap();
  auto bytes = ip.Bytes();
  if (payload.size() + 3 + bytes.size() > kMaxDatagram) return Fail(ErrDatagramTooLarge());
  std::vector<uint8_t> out;
  out.reserve(3 + bytes.size() + payload.size());
  out.push_back(ip.Is4() ? 1 : 2);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(static_cast<uint8_t>(destination.Port() >> 8));
  out.push_back(static_cast<uint8_t>(destination.Port()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<PacketAddrDatagram> DecodePacketAddr(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return Fail(ErrAddress());
  size_t n = datagram[0] == 1 ? 4 : datagram[0] == 2 ? 16 : 0;
  if (n == 0 || datagram.size() < 1 + n + 2) return Fail(ErrAddress());
  uint16_t port = static_cast<uint16_t>(datagram[1 + n] << 8 | datagram[2 + n]);
  return PacketAddrDatagram{net::Addr::Udp(net::IpAddr::FromBytes(datagram.subspan(1, n)), port),
                            datagram.subspan(3 + n)};
}

}  // namespace detail

std::unique_ptr<net::EnhancePacketConn> NewDatagramPacketConn(std::unique_ptr<net::Conn> stream,
                                                              net::Addr remote) {
  return std::make_unique<DatagramPacketConn>(std::move(stream), std::move(remote));
}

std::unique_ptr<net::EnhancePacketConn> NewXUDPConn(std::unique_ptr<net::Conn> stream,
                                                    std::array<uint8_t, 8> globalId,
                                                    net::Addr firstDestination) {
  return std::make_unique<XUDPConn>(std::move(stream), globalId, std::move(firstDestination));
}

std::unique_ptr<net::EnhancePacketConn> NewPacketAddrConn(std::unique_ptr<net::PacketConn> inner) {
  return std::make_unique<PacketAddrConn>(std::move(inner));
}

}  // namespace tessik::vmess
