#include "adapter/outbound/shadowsocksr.h"

#include <cstring>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/pool/alloc.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/packet_conn.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/socks5/socks5.h"
#include "transport/ssr/obfs.h"
#include "transport/ssr/protocol.h"

namespace tessik::outbound {

namespace {

const Error& ErrParseAddr() {
  static const Error* e = new Error(Error::New("parse addr error"));
  return *e;
}

// The source at the start of a datagram: an IPv4 or IPv6 address only.
std::optional<net::Addr> SplitSource(std::span<const uint8_t> datagram, size_t& length) {
  socks5::Addr addr = socks5::SplitAddr(datagram);
  if (addr.empty() || addr.Bytes()[0] == 3) return std::nullopt;
  length = addr.size();
  return addr.ToSocksAddress().ToAddr();
}

// Datagrams as [destination address][payload] to the server through protocol and cipher.
class ssrPacketConn final : public shadowsocks::EnhancePacketConnWrapper {
 public:
  ssrPacketConn(std::unique_ptr<net::EnhancePacketConn> inner, net::Addr server)
      : EnhancePacketConnWrapper(std::move(inner)), rAddr_(std::move(server)) {}

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return Fail(Error::New("address is invalid"));
    pool::ScopedSlice datagram(addr.size() + payload.size());
    std::memcpy(datagram.data(), addr.data(), addr.size());
    if (!payload.empty()) {
      std::memcpy(datagram.data() + addr.size(), payload.data(), payload.size());
    }
    auto w = co_await inner_->WriteTo(datagram.Span().first(addr.size() + payload.size()), rAddr_);
    if (!w) co_return Fail(w.error());
    co_return payload.size();
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    auto got = co_await inner_->ReadFrom(buffer);
    if (!got) co_return Fail(got.error());
    size_t length = 0;
    auto source = SplitSource(buffer.first(got->n), length);
    if (!source) co_return Fail(ErrParseAddr());
    const size_t n = got->n - length;
    std::memmove(buffer.data(), buffer.data() + length, n);
    co_return net::ReadFromResult{n, *source};
  }

  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    auto got = co_await inner_->WaitReadFrom();
    if (!got) co_return Fail(got.error());
    size_t length = 0;
    std::optional<net::Addr> source;
    if (got->data.HasStorage()) source = SplitSource(got->data.Bytes(), length);
    if (!source) {
      got->data.Release();
      co_return Fail(ErrParseAddr());
    }
    got->data.Advance(length);
    got->from = *source;
    co_return std::move(*got);
  }

 private:
  net::Addr rAddr_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(const BaseParams& params, ShadowSocksROption option)
    : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(DialOptions()));
}

ShadowSocksR::~ShadowSocksR() = default;

Task<Result<std::unique_ptr<net::Conn>>> ShadowSocksR::StreamConnContext(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> c, MetadataPtr metadata) {
  c = obfs_->StreamConn(std::move(c));
  c = cipher_->StreamConn(std::move(c));
  std::vector<uint8_t> iv;
  if (!dummy_) {
    auto* stream = dynamic_cast<shadowstream::Conn*>(c.get());
    if (stream == nullptr) {
      (void)c->Close();
      co_return Fail(Error::New("ssr: the cipher gave no stream-cipher connection"));
    }
    auto writeIV = stream->ObtainWriteIV();
    if (!writeIV) {
      (void)c->Close();
      co_return Fail(writeIV.error());
    }
    iv.assign(writeIV->begin(), writeIV->end());
  }
  c = protocol_->StreamConn(std::move(c), iv);
  std::vector<uint8_t> destination = serializesSocksAddr(*metadata);
  net::Conn& raw = *c;
  auto request = [&raw, &destination]() -> Task<Status> {
    auto written = co_await raw.Write(destination);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  };
  if (auto st = co_await RunHandshake(std::move(ctx), raw, "ssr request", request()); !st) {
    (void)c->Close();
    co_return Fail(st.error());
  }
  co_return std::move(c);
}

Task<Result<std::unique_ptr<constant::Conn>>> ShadowSocksR::DialContext(context::ContextPtr ctx,
                                                                        MetadataPtr metadata) {
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto stream = co_await StreamConnContext(std::move(ctx), std::move(*c), std::move(metadata));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> ShadowSocksR::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto pc = co_await Dialer()->ListenPacket(ctx, "udp", "", server->ToSocks());
  if (!pc) co_return Fail(pc.error());
  // Only the server's own datagrams are read: stream ciphers authenticate nothing.
  auto enhanced =
      packet::NewEnhancePacketConn(NewSourceFilteredPacketConn(std::move(*pc), *server));
  auto layered = protocol_->PacketConn(cipher_->PacketConn(std::move(enhanced)));
  co_return newPacketConn(std::make_unique<ssrPacketConn>(std::move(layered), *server), *this);
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& input) {
  ShadowSocksROption option = input;
  if (option.Cipher == "none") option.Cipher = "dummy";
  const std::string addr = ServerAddr(option.Server, option.Port);

  auto cipher = shadowsocks::core::PickCipher(option.Cipher, {}, option.Password);
  if (!cipher) {
    return Fail(Error::Wrap(
        cipher.error(), fmt::format("ssr {} cipher: {} initialize error", addr, option.Cipher)));
  }
  std::vector<uint8_t> key;
  int ivSize = 0;
  const bool dummy = option.Cipher == "dummy";
  if (dummy) {
    key = shadowsocks::core::Kdf(option.Password, 16);
  } else if (const auto* stream =
                 dynamic_cast<const shadowsocks::core::StreamCipher*>(cipher->get())) {
    key = stream->Key();
    ivSize = static_cast<int>(stream->IVSize());
  } else {
    return Fail(Errorf("{} is not none or a supported stream cipher in ssr", option.Cipher));
  }

  ssr::obfs::Base obfsBase{.Host = option.Server,
                           .Port = option.Port,
                           .Key = key,
                           .IVSize = ivSize,
                           .Param = option.ObfsParam};
  auto obfs = ssr::obfs::PickObfs(option.Obfs, obfsBase);
  if (!obfs) {
    return Fail(Error::Wrap(obfs.error(), fmt::format("ssr {} initialize obfs error", addr)));
  }
  ssr::protocol::Base protocolBase{
      .Key = key, .Overhead = obfs->overhead, .Param = option.ProtocolParam};
  auto protocol = ssr::protocol::PickProtocol(option.Protocol, protocolBase);
  if (!protocol) {
    return Fail(
        Error::Wrap(protocol.error(), fmt::format("ssr {} initialize protocol error", addr)));
  }

  BaseParams params = ServerParams(option.Basic, option.Name, addr,
                                   constant::AdapterType::ShadowsocksR, option.UDP);
  auto ssr = std::make_shared<ShadowSocksR>(params, std::move(option));
  ssr->cipher_ = std::move(*cipher);
  ssr->obfs_ = std::move(obfs->obfs);
  ssr->protocol_ = std::move(*protocol);
  ssr->dummy_ = dummy;
  ssr->overhead_ = protocolBase.Overhead;
  return ssr;
}

}  // namespace tessik::outbound
