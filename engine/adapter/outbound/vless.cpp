#include "adapter/outbound/vless.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/utils/global_id.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vless.h"
#include "transport/vmess/packet.h"

namespace tessik::outbound {

namespace {

// The mode an XHTTP connection would run, "auto" resolved the way the transport resolves it.
std::string XHTTPMode(const VlessOption& option, bool reality) {
  const std::string& mode = option.XHTTPOpts.Mode;
  if (!mode.empty() && mode != "auto") return mode;
  if (!reality) return "packet-up";
  return option.XHTTPOpts.DownloadSettings ? "stream-up" : "stream-one";
}

}  // namespace

Vless::Vless(const BaseParams& params, VlessOption option)
    : StreamAdapter(params, std::move(option)) {}

Vless::~Vless() = default;

Status Vless::Close() {
  return stream_->Close();
}

Task<Result<std::unique_ptr<net::Conn>>> Vless::StreamConnContext(context::ContextPtr ctx,
                                                                  std::unique_ptr<net::Conn> c,
                                                                  MetadataPtr metadata) {
  auto layered = co_await stream_->Layer(std::move(ctx), std::move(c));
  if (!layered) co_return Fail(layered.error());
  if (encryption_) {
    auto encrypted = co_await encryption_->Handshake(std::move(*layered));
    if (!encrypted) co_return Fail(encrypted.error());
    *layered = std::move(*encrypted);
  }
  vless::DstAddr dst;
  if (metadata->NetWork != constant::NetWork::UDP) {
    dst = vless::DstAddr::From(metadata->Host.empty()
                                   ? metadata->AddrPort()
                                   : net::SocksAddress(metadata->Host, metadata->DstPort),
                               false, false);
  } else if (option_.PacketAddr) {
    dst = vless::DstAddr::From(net::SocksAddress(vmess::kPacketAddrFqdn, vmess::kPacketAddrPort),
                               true, false);
  } else {
    // A datagram goes to the resolved IP even when the flow has a name.
    dst = vless::DstAddr::From(metadata->AddrPort(), true, option_.XUDP);
  }
  // Nothing is sent yet: the header leaves with the first write.
  co_return client_->StreamConn(std::move(*layered), dst);
}

Task<Result<std::unique_ptr<net::Conn>>> Vless::DialStream(context::ContextPtr ctx,
                                                           MetadataPtr metadata) {
  auto raw = co_await stream_->Dial(ctx);
  if (!raw) co_return Fail(raw.error());
  auto stream = co_await StreamConnContext(std::move(ctx), std::move(*raw), std::move(metadata));
  if (!stream) co_return Fail(Error::Wrap(stream.error(), Addr() + " connect error"));
  co_return std::move(*stream);
}

Task<Result<std::unique_ptr<constant::Conn>>> Vless::DialContext(context::ContextPtr ctx,
                                                                 MetadataPtr metadata) {
  auto tcp = std::make_shared<constant::Metadata>(*metadata);
  tcp->NetWork = constant::NetWork::TCP;
  auto stream = co_await DialStream(std::move(ctx), std::move(tcp));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Vless::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::UDP;
  auto stream = co_await DialStream(std::move(ctx), udp);
  if (!stream) co_return Fail(stream.error());
  std::unique_ptr<net::PacketConn> pc;
  if (option_.XUDP) {
    std::array<uint8_t, 8> globalId{};
    if (udp->SourceValid()) globalId = utils::GlobalID(udp->SourceAddress());
    pc = vmess::NewXUDPConn(std::move(*stream), globalId, udp->UDPAddr());
  } else {
    pc = vmess::NewPacketAddrConn(vless::NewPacketConn(std::move(*stream), udp->UDPAddr()));
  }
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), *this);
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& input) {
  VlessOption option = input;
  std::optional<vless::Addons> addons;
  if (option.Flow.size() >= 16) {
    // Longer variants of the name run as the Vision flow itself.
    option.Flow = option.Flow.substr(0, 16);
    if (option.Flow != vless::XRV) {
      return Fail(Errorf("unsupported xtls flow type: {}", option.Flow));
    }
    addons = vless::Addons{.Flow = option.Flow, .Seed = {}};
  } else {
    option.Flow.clear();
  }

  if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;

  auto client = vless::Client::New(option.UUID, addons);
  if (!client) return Fail(client.error());

  const std::string addr = ServerAddr(option.Server, option.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Vless, option.UDP);
  params.XUDP = option.XUDP;
  auto v = std::make_shared<Vless>(params, option);
  v->client_ = std::move(*client);

  auto encryption = vless::encryption::NewClient(option.Encryption);
  if (!encryption) return Fail(encryption.error());
  v->encryption_ = std::move(*encryption);
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (option.Network == "xhttp") {
    return Fail(
        Errorf("xhttp mode {} is not implemented yet", XHTTPMode(option, *reality != nullptr)));
  }

  V2rayStreamOption streamOption = StreamOptionOf(option);
  streamOption.RandomWsHost = true;
  auto stream = V2rayStream::New(std::move(streamOption), addr, v->Dialer(), std::move(*reality),
                                 std::move(*ech));
  if (!stream) return Fail(stream.error());
  v->stream_ = std::move(*stream);
  return v;
}

}  // namespace tessik::outbound
