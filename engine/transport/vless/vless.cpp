#include "transport/vless/vless.h"

#include <cstring>

#include "common/net/first_write_conn.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/pool/alloc.h"
#include "transport/vless/vision/vision.h"

namespace tessik::vless {

const Error& ErrUnexpectedResponseVersion() {
  static const Error& e = *new Error(Error::Sentinel("unexpected response version"));
  return e;
}

const Error& ErrPacketTooLarge() {
  static const Error& e = *new Error(Error::Sentinel("vless: packet too large"));
  return e;
}

namespace {

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

std::optional<uint64_t> GetVarint(std::span<const uint8_t> bytes, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    uint8_t b = bytes[at++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

const Error& ErrAddons() {
  static const Error& e = *new Error(Error::Sentinel("vless: malformed addons"));
  return e;
}

}  // namespace

std::vector<uint8_t> Addons::Marshal() const {
  std::vector<uint8_t> out;
  if (!Flow.empty()) {
    out.push_back(0x0A);
    PutVarint(out, Flow.size());
    out.insert(out.end(), Flow.begin(), Flow.end());
  }
  if (!Seed.empty()) {
    out.push_back(0x12);
    PutVarint(out, Seed.size());
    out.insert(out.end(), Seed.begin(), Seed.end());
  }
  return out;
}

Result<Addons> Addons::Unmarshal(std::span<const uint8_t> bytes) {
  Addons addons;
  size_t at = 0;
  while (at < bytes.size()) {
    auto key = GetVarint(bytes, at);
    if (!key) return Fail(ErrAddons());
    uint64_t field = *key >> 3;
    uint64_t wire = *key & 7;
    if (wire == 2) {
      auto length = GetVarint(bytes, at);
      if (!length || *length > bytes.size() - at) return Fail(ErrAddons());
      std::string value(reinterpret_cast<const char*>(bytes.data() + at), *length);
      at += *length;
      if (field == 1) addons.Flow = std::move(value);
      if (field == 2) addons.Seed = std::move(value);
    } else if (wire == 0) {
      if (!GetVarint(bytes, at)) return Fail(ErrAddons());
    } else if (wire == 1 || wire == 5) {
      size_t n = wire == 1 ? 8 : 4;
      if (bytes.size() - at < n) return Fail(ErrAddons());
      at += n;
    } else {
      return Fail(ErrAddons());
    }
  }
  return addons;
}

DstAddr DstAddr::From(const net::SocksAddress& destination, bool udp, bool mux) {
  DstAddr dst;
  dst.UDP = udp;
  dst.Mux = udp && mux;
  dst.Port = destination.Port();
  if (destination.IsIp()) {
    net::IpAddr ip = destination.Ip();
    // Only a plain IPv4 address is type 1; an IPv4-mapped IPv6 address stays IPv6.
    dst.AddrType = ip.Is4() ? AtypIPv4 : AtypIPv6;
    auto bytes = ip.Bytes();
    dst.Addr.assign(bytes.begin(), bytes.end());
  } else {
    const std::string& name = destination.Fqdn();
    dst.AddrType = AtypDomainName;
    dst.Addr.push_back(static_cast<uint8_t>(std::min<size_t>(name.size(), 255)));
    dst.Addr.insert(dst.Addr.end(), name.begin(), name.begin() + dst.Addr[0]);
  }
  return dst;
}

namespace detail {

std::vector<uint8_t> EncodeRequest(const utils::UUID& id, const std::vector<uint8_t>& addons,
                                   const DstAddr& dst, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(22 + addons.size() + dst.Addr.size() + payload.size());
  out.push_back(0);
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  out.push_back(static_cast<uint8_t>(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  if (dst.Mux) {
    out.push_back(CommandMux);
  } else {
    out.push_back(dst.UDP ? CommandUDP : CommandTCP);
    out.push_back(static_cast<uint8_t>(dst.Port >> 8));
    out.push_back(static_cast<uint8_t>(dst.Port));
    out.push_back(dst.AddrType);
    out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace detail

namespace {

class VlessConn final : public net::FirstWriteConn, public net::EarlyConn {
 public:
  VlessConn(std::unique_ptr<net::Conn> conn, const utils::UUID& id, std::vector<uint8_t> addons,
            DstAddr dst)
      : FirstWriteConn(std::move(conn)),
        id_(id),
        addons_(std::move(addons)),
        dst_(std::move(dst)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (!received_) {
      if (auto st = co_await ReceiveResponse(); !st) co_return Fail(st.error());
      received_ = true;
    }
    co_return co_await inner_->Read(out);
  }

  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    if (!received_) {
      if (auto st = co_await ReceiveResponse(); !st) co_return Fail(st.error());
      received_ = true;
    }
    co_return co_await inner_->ReadBuffer(buffer);
  }

  bool ReaderReplaceable() const override { return received_; }
  bool NeedHandshake() const override { return !FirstWriteDone(); }

 private:
  Result<std::vector<uint8_t>> FirstMessage(std::span<const uint8_t> payload) const override {
    return detail::EncodeRequest(id_, addons_, dst_, payload);
  }

  net::Awaitable<Status> ReceiveResponse() {
    uint8_t head[2];
    if (auto st = co_await net::ReadFull(*inner_, head); !st) co_return st;
    if (head[0] != 0) co_return Fail(ErrUnexpectedResponseVersion());
    if (head[1] > 0) {
      uint8_t skipped[255];
      if (auto st = co_await net::ReadFull(*inner_, std::span(skipped).first(head[1])); !st) {
        co_return st;
      }
    }
    co_return Status{};
  }

  utils::UUID id_;
  std::vector<uint8_t> addons_;
  DstAddr dst_;
  bool received_ = false;
};

class VlessPacketConn final : public net::EnhancePacketConn, public net::Headroom {
 public:
  VlessPacketConn(std::unique_ptr<net::Conn> conn, net::Addr remote)
      : conn_(std::move(conn)), remote_(std::move(remote)) {}

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr&) override {
    // A longer packet fails here: its length would not fit and would desync the stream.
    if (bytes.size() > 0xFFFF) co_return Fail(ErrPacketTooLarge());
    pool::ScopedSlice frame(2 + bytes.size());
    frame.data()[0] = static_cast<uint8_t>(bytes.size() >> 8);
    frame.data()[1] = static_cast<uint8_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(frame.data() + 2, bytes.data(), bytes.size());
    auto written = co_await conn_->Write(frame.Span());
    if (!written) co_return Fail(written.error());
    co_return bytes.size();
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    uint8_t head[2];
    if (auto st = co_await net::ReadFull(*conn_, head); !st) co_return Fail(st.error());
    size_t length = static_cast<size_t>(head[0] << 8 | head[1]);
    if (length > buffer.size()) {
      // The length is consumed already: drop the payload too, so the next read starts on the
      // next packet.
      pool::ScopedSlice sink(length);
      if (auto st = co_await net::ReadFull(*conn_, sink.Span()); !st) co_return Fail(st.error());
      co_return Fail(ErrShortBuffer());
    }
    if (auto st = co_await net::ReadFull(*conn_, buffer.first(length)); !st) {
      co_return Fail(st.error());
    }
    co_return net::ReadFromResult{length, remote_};
  }

  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    uint8_t head[2];
    if (auto st = co_await net::ReadFull(*conn_, head); !st) co_return Fail(st.error());
    size_t length = static_cast<size_t>(head[0] << 8 | head[1]);
    if (length == 0) co_return net::WaitReadResult{buf::IOBuffer(), remote_};
    auto buffer = buf::IOBuffer::New(length);
    if (auto st = co_await net::ReadFull(*conn_, buffer.Extend(length)); !st) {
      co_return Fail(st.error());
    }
    co_return net::WaitReadResult{std::move(buffer), remote_};
  }

  Status Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return conn_.get(); }
  // Each packet's length in front.
  size_t FrontHeadroom() const override { return 2; }
  size_t RearHeadroom() const override { return 0; }

 private:
  std::unique_ptr<net::Conn> conn_;
  net::Addr remote_;
};

}  // namespace

Result<std::shared_ptr<const Client>> Client::New(std::string_view uuid,
                                                  std::optional<Addons> addons) {
  auto client = std::shared_ptr<Client>(new Client());
  client->uuid_ = utils::UUIDMap(uuid);
  client->addons_ = std::move(addons);
  return std::shared_ptr<const Client>(std::move(client));
}

Result<std::unique_ptr<net::Conn>> Client::StreamConn(std::unique_ptr<net::Conn> conn,
                                                      const DstAddr& dst) const {
  std::vector<uint8_t> addons = addons_ ? addons_->Marshal() : std::vector<uint8_t>();
  net::Conn* beneath = conn.get();
  std::unique_ptr<net::Conn> stream =
      std::make_unique<VlessConn>(std::move(conn), uuid_, std::move(addons), dst);
  if (!addons_ || addons_->Flow != XRV) return stream;
  auto vision = vision::NewConn(stream, beneath, uuid_);
  if (!vision) {
    (void)stream->Close();
    return Fail(vision.error());
  }
  return std::move(*vision);
}

std::unique_ptr<net::EnhancePacketConn> NewPacketConn(std::unique_ptr<net::Conn> conn,
                                                      net::Addr remote) {
  return std::make_unique<VlessPacketConn>(std::move(conn), std::move(remote));
}

}  // namespace tessik::vless
