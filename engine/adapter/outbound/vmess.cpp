#include "adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/net/relay.h"
#include "common/utils/global_id.h"
#include "component/ntp/ntp.h"
#include "transport/vmess/packet.h"
#include "transport/vmess/vmess.h"

namespace tessik::outbound {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The request's destination: the host name unless it is an IP literal, else the IP.
net::SocksAddress TcpDestination(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    if (auto ip = net::IpAddr::Parse(m.Host)) return {ip->Unmap(), m.DstPort};
    return {m.Host, m.DstPort};
  }
  return m.AddrPort();
}

std::array<uint8_t, 8> FlowGlobalID(const constant::Metadata& m) {
  if (!m.SourceValid()) return {};
  return utils::GlobalID(m.SourceAddress());
}

// Opens the request: early, it leaves with the first write; otherwise now, as an empty write
// (which carries the pending header alone), bounded by `ctx`.
Task<Status> SendRequestNow(context::ContextPtr ctx, net::Conn& conn) {
  auto send = [&conn]() -> Task<Status> {
    auto written = co_await conn.Write({});
    if (!written) co_return Fail(written.error());
    co_return Status{};
  };
  co_return co_await RunHandshake(std::move(ctx), conn, "vmess request", send());
}

// The plain UDP command carries one destination for the whole stream: a datagram meant for
// another would silently reach the wrong host, so it is refused.
class singleRemotePacketConn final : public net::PacketConnWrapper {
 public:
  singleRemotePacketConn(std::unique_ptr<net::PacketConn> inner, net::Addr remote)
      : PacketConnWrapper(std::move(inner)), remote_(std::move(remote)) {}

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    if (to.String() != remote_.String()) return Refuse();
    return inner_->WriteTo(bytes, to);
  }

 private:
  static net::Awaitable<Result<size_t>> Refuse() { co_return Fail(ErrMismatchedRemote()); }

  net::Addr remote_;
};

}  // namespace

const Error& ErrMismatchedRemote() {
  static const Error& e =
      *new Error(Error::Sentinel("udp packet dropped due to mismatched remote address"));
  return e;
}

Vmess::Vmess(const BaseParams& params, VmessOption option)
    : StreamAdapter(params, std::move(option)) {}

Vmess::~Vmess() = default;

Status Vmess::Close() {
  return stream_->Close();
}

Task<Result<Vmess::Stepped>> Vmess::ProtocolStep(context::ContextPtr ctx,
                                                 std::unique_ptr<net::Conn> c,
                                                 const MetadataPtr& metadata) {
  // A layer that finishes its own handshake with the first payload (WebSocket early data)
  // takes the request header with it.
  const bool early = net::NeedHandshake(c.get());
  Stepped out;
  // The destination is a named local: a temporary inside a co_await does not outlive the
  // first suspension of the callee under GCC 12.
  net::SocksAddress destination;
  if (metadata->NetWork != constant::NetWork::UDP) {
    destination = TcpDestination(*metadata);
  } else if (option_.PacketAddr && !option_.XUDP) {
    destination = net::SocksAddress(vmess::kPacketAddrFqdn, vmess::kPacketAddrPort);
  } else {
    destination = metadata->AddrPort();
  }
  Result<std::unique_ptr<net::Conn>> opened = Fail("");
  if (metadata->NetWork != constant::NetWork::UDP) {
    opened = co_await client_->DialConn(std::move(c), destination, true);
  } else if (option_.XUDP) {
    opened = co_await client_->DialMuxStream(std::move(c), true);
  } else {
    opened = co_await client_->DialPacketStream(std::move(c), destination, true);
  }
  if (!opened) co_return Fail(opened.error());
  if (!early) {
    if (auto st = co_await SendRequestNow(ctx, **opened); !st) {
      (void)(*opened)->Close();
      co_return Fail(st.error());
    }
  }
  if (metadata->NetWork != constant::NetWork::UDP) {
    out.stream = std::move(*opened);
  } else if (option_.XUDP) {
    out.packet =
        vmess::NewXUDPConn(std::move(*opened), FlowGlobalID(*metadata), metadata->UDPAddr());
  } else if (option_.PacketAddr) {
    out.packet = vmess::NewPacketAddrConn(vmess::NewDatagramPacketConn(
        std::move(*opened),
        net::Addr::Domain(vmess::kPacketAddrFqdn, vmess::kPacketAddrPort, "udp")));
  } else {
    auto remote = metadata->UDPAddr();
    out.packet = packet::NewEnhancePacketConn(std::make_unique<singleRemotePacketConn>(
        vmess::NewDatagramPacketConn(std::move(*opened), remote), remote));
  }
  co_return out;
}

Task<Result<std::unique_ptr<net::Conn>>> Vmess::StreamConnContext(context::ContextPtr ctx,
                                                                  std::unique_ptr<net::Conn> c,
                                                                  MetadataPtr metadata) {
  auto layered = co_await stream_->Layer(ctx, std::move(c));
  if (!layered) co_return Fail(layered.error());
  auto tcp = std::make_shared<constant::Metadata>(*metadata);
  tcp->NetWork = constant::NetWork::TCP;
  auto stepped = co_await ProtocolStep(std::move(ctx), std::move(*layered), tcp);
  if (!stepped) co_return Fail(stepped.error());
  co_return std::move(stepped->stream);
}

Task<Result<Vmess::Stepped>> Vmess::DialStepped(context::ContextPtr ctx, MetadataPtr metadata) {
  auto raw = co_await stream_->Dial(ctx);
  if (!raw) co_return Fail(raw.error());
  auto layered = co_await stream_->Layer(ctx, std::move(*raw));
  if (!layered) co_return Fail(Error::Wrap(layered.error(), Addr() + " connect error"));
  auto stepped = co_await ProtocolStep(std::move(ctx), std::move(*layered), metadata);
  if (!stepped) co_return Fail(Error::Wrap(stepped.error(), Addr() + " connect error"));
  co_return std::move(*stepped);
}

Task<Result<std::unique_ptr<constant::Conn>>> Vmess::DialContext(context::ContextPtr ctx,
                                                                 MetadataPtr metadata) {
  auto tcp = std::make_shared<constant::Metadata>(*metadata);
  tcp->NetWork = constant::NetWork::TCP;
  auto stepped = co_await DialStepped(std::move(ctx), std::move(tcp));
  if (!stepped) co_return Fail(stepped.error());
  co_return NewConn(std::move(stepped->stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Vmess::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::UDP;
  auto stepped = co_await DialStepped(std::move(ctx), std::move(udp));
  if (!stepped) co_return Fail(stepped.error());
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(stepped->packet)), *this);
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& input) {
  VmessOption option = input;
  vmess::ClientOptions clientOptions;
  clientOptions.GlobalPadding = option.GlobalPadding;
  clientOptions.AuthenticatedLength = option.AuthenticatedLength;
  clientOptions.Now = [] { return ntp::Now(); };
  auto client = vmess::Client::New(option.UUID, Lower(option.Cipher), option.AlterID,
                                   std::move(clientOptions));
  if (!client) return Fail(client.error());

  if (option.PacketEncoding == "xudp") {
    option.XUDP = true;
  } else if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
  }
  if (option.XUDP) option.PacketAddr = false;

  const std::string addr = ServerAddr(option.Server, option.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Vmess, option.UDP);
  params.XUDP = option.XUDP;
  auto v = std::make_shared<Vmess>(params, option);
  v->client_ = std::move(*client);

  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  auto stream = V2rayStream::New(StreamOptionOf(option), addr, v->Dialer(), std::move(*reality),
                                 std::move(*ech));
  if (!stream) return Fail(stream.error());
  v->stream_ = std::move(*stream);
  return v;
}

}  // namespace tessik::outbound
