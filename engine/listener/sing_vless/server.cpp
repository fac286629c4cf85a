#include "listener/sing_vless/server.h"

#include "common/net/first_write_conn.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/utils/uuid.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vision/vision.h"
#include "transport/vless/vless.h"
#include "transport/xhttp/xhttp.h"

namespace tessik::listener::sing_vless {

namespace {

// The client's stream with the response header (version 0, no addons) in front of the first
// bytes sent back; reads need no change, so a copy may read around it from the start.
class ServerConn final : public net::FirstWriteConn,
                         public net::ReadDeadlineNeed,
                         public net::Headroom {
 public:
  using FirstWriteConn::FirstWriteConn;
  bool ReaderReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return true; }
  // The response header's two bytes, until they went.
  size_t FrontHeadroom() const override { return FirstWriteDone() ? 0 : 2; }
  size_t RearHeadroom() const override { return 0; }

 private:
  Result<std::vector<uint8_t>> FirstMessage(std::span<const uint8_t> payload) const override {
    std::vector<uint8_t> out;
    out.reserve(2 + payload.size());
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  bool HeaderInFront(buf::IOBuffer& buffer) const override {
    if (buffer.HeadRoom() < 2) return false;
    auto header = buffer.ExtendHeader(2);
    header[0] = 0;
    header[1] = 0;
    return true;
  }
};

struct Request {
  std::array<uint8_t, 16> id{};
  vless::Addons addons;
  uint8_t command = 0;
  net::SocksAddress target;
};

Task<Result<Request>> ReadRequest(net::Conn& conn) {
  Request r;
  uint8_t head[18];
  if (auto st = co_await net::ReadFull(conn, head); !st) co_return Fail(st.error());
  if (head[0] != 0) co_return Fail(Errorf("unknown version: {}", head[0]));
  std::copy_n(head + 1, 16, r.id.begin());
  if (head[17] > 0) {
    std::vector<uint8_t> addons(head[17]);
    if (auto st = co_await net::ReadFull(conn, addons); !st) co_return Fail(st.error());
    auto decoded = vless::Addons::Unmarshal(addons);
    if (!decoded) co_return Fail(decoded.error());
    r.addons = std::move(*decoded);
  }
  if (auto st = co_await net::ReadFull(conn, std::span(&r.command, 1)); !st) {
    co_return Fail(st.error());
  }
  if (r.command == vless::CommandMux) co_return r;
  uint8_t portType[3];
  if (auto st = co_await net::ReadFull(conn, portType); !st) co_return Fail(st.error());
  const uint16_t port = static_cast<uint16_t>(portType[0] << 8 | portType[1]);
  switch (portType[2]) {
    case vless::AtypIPv4:
    case vless::AtypIPv6: {
      std::array<uint8_t, 16> ip{};
      const size_t n = portType[2] == vless::AtypIPv4 ? 4 : 16;
      if (auto st = co_await net::ReadFull(conn, std::span(ip).first(n)); !st) {
        co_return Fail(st.error());
      }
      r.target = net::SocksAddress(net::IpAddr::FromBytes(std::span(ip).first(n)), port);
      break;
    }
    case vless::AtypDomainName: {
      uint8_t length = 0;
      if (auto st = co_await net::ReadFull(conn, std::span(&length, 1)); !st) {
        co_return Fail(st.error());
      }
      std::string name(length, '\0');
      if (auto st = co_await net::ReadFull(
              conn, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size()));
          !st) {
        co_return Fail(st.error());
      }
      r.target = net::SocksAddress(std::move(name), port);
      break;
    }
    default:
      co_return Fail(Errorf("unknown address type: {}", portType[2]));
  }
  co_return r;
}

std::string FlowText(const std::string& flow) {
  return flow.empty() ? "none" : flow;
}

}  // namespace

void Service::UpdateUsers(const std::vector<config::VlessUser>& list) {
  std::map<std::array<uint8_t, 16>, User> next;
  for (const auto& u : list) {
    auto id = utils::UUIDMap(u.UUID);
    next[id.bytes] = User{u.Username, u.Flow};
  }
  users = std::move(next);
}

Task<Status> NewConnection(std::shared_ptr<const Service> service,
                           std::unique_ptr<net::Conn>& conn) {
  if (service->decryption) {
    // A failed handshake drops the connection: it was handed over.
    auto encrypted = co_await service->decryption->Handshake(std::move(conn));
    if (!encrypted) co_return Fail(encrypted.error());
    conn = std::move(*encrypted);
  }
  auto request = co_await ReadRequest(*conn);
  if (!request) co_return Fail(request.error());
  auto user = service->users.find(request->id);
  if (user == service->users.end()) {
    utils::UUID id;
    id.bytes = request->id;
    co_return Fail(Errorf("unknown UUID: {}", id.String()));
  }
  const std::string& flow = request->addons.Flow;
  const std::string& userFlow = user->second.flow;
  if (!flow.empty() && flow != userFlow) {
    co_return Fail(
        Error::New("flow mismatch: expected " + FlowText(userFlow) + ", but got " + flow));
  }
  if (!flow.empty() && flow != vless::XRV) co_return Fail(Errorf("unknown flow: {}", flow));
  if (!flow.empty() && request->command == vless::CommandUDP) {
    co_return Fail(Error::New(std::string(vless::XRV) + " flow does not support UDP"));
  }
  if (request->command != vless::CommandTCP && request->command != vless::CommandUDP &&
      request->command != vless::CommandMux) {
    co_return Fail(Errorf("unknown command: {}", request->command));
  }

  // Authenticated: the tunnel has the connection from here on, without the handshake deadline.
  (void)conn->SetDeadline(net::kNoDeadline);
  net::Conn* beneath = conn.get();
  std::unique_ptr<net::Conn> stream = std::make_unique<ServerConn>(std::move(conn));
  if (!flow.empty()) {
    utils::UUID id;
    id.bytes = request->id;
    auto vision = vision::NewConn(stream, beneath, id);
    if (!vision) {
      // The connection was handed over: close it here, and say so to the caller.
      (void)stream->Close();
      co_return Fail(Error::WithCause("initialize vision", vision.error()));
    }
    stream = std::move(*vision);
  }

  sing::ConnContext ctx;
  ctx.user = user->second.name;
  sing::Metadata metadata;
  metadata.protocol = "vless";
  metadata.source = stream->RemoteAddr().ToSocks();
  Status served;
  switch (request->command) {
    case vless::CommandUDP: {
      metadata.destination = request->target;
      auto packets = vless::NewPacketConn(std::move(stream), request->target.ToUdpAddr());
      served = co_await service->handler->NewPacketConnection(std::move(ctx), std::move(packets),
                                                              std::move(metadata));
      break;
    }
    case vless::CommandMux:
      metadata.destination = net::SocksAddress(std::string(sing::kVmessMuxMarker), 0);
      served = co_await service->handler->NewConnection(std::move(ctx), std::move(stream),
                                                        std::move(metadata));
      break;
    default:
      metadata.destination = request->target;
      served = co_await service->handler->NewConnection(std::move(ctx), std::move(stream),
                                                        std::move(metadata));
  }
  if (!served) service->handler->NewError(served.error());
  co_return Status{};
}

namespace {

// The XHTTP handler's settings: the server's keys; the client-only ones stay empty.
xhttp::Config XHTTPServerConfig(const config::XHTTPConfig& x) {
  xhttp::Config c;
  c.Path = x.Path;
  c.Host = x.Host;
  c.Mode = x.Mode;
  c.XPaddingBytes = x.XPaddingBytes;
  c.XPaddingObfsMode = x.XPaddingObfsMode;
  c.XPaddingKey = x.XPaddingKey;
  c.XPaddingHeader = x.XPaddingHeader;
  c.XPaddingPlacement = x.XPaddingPlacement;
  c.XPaddingMethod = x.XPaddingMethod;
  c.UplinkHTTPMethod = x.UplinkHTTPMethod;
  c.SessionPlacement = x.SessionPlacement;
  c.SessionKey = x.SessionKey;
  c.SeqPlacement = x.SeqPlacement;
  c.SeqKey = x.SeqKey;
  c.UplinkDataPlacement = x.UplinkDataPlacement;
  c.UplinkDataKey = x.UplinkDataKey;
  c.UplinkChunkSize = x.UplinkChunkSize;
  c.NoSSEHeader = x.NoSSEHeader;
  c.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
  c.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
  c.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  return c;
}

}  // namespace

Task<void> HandleConn(std::shared_ptr<const Service> service, std::unique_ptr<net::Conn> conn) {
  auto served = co_await NewConnection(std::move(service), conn);
  // A refusal gets no byte back.
  if (!served && conn) (void)conn->Close();
}

Listener::~Listener() {
  (void)Close();
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> addresses;
  stream::AppendAddrs(listeners_, false, addresses);
  return addresses;
}

Status Listener::Close() {
  if (decryption_) decryption_->Close();
  return stream::CloseEach(listeners_);
}

Result<std::unique_ptr<Listener>> Listener::New(const config::VlessServer& config, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-VLESS");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::VLESS,
      .Additions = std::move(additions),
      .MuxOption = config.MuxOption,
  });
  if (!handler) return Fail(handler.error());
  auto service = std::make_shared<Service>();
  service->handler = *handler;
  service->UpdateUsers(config.Users);

  auto decryptionLayer = vless::encryption::NewServer(config.Decryption);
  if (!decryptionLayer) return Fail(decryptionLayer.error());
  service->decryption = *decryptionLayer;
  const bool decryption = service->decryption != nullptr;
  if (auto st = stream::CheckRealityAlone(config.TLS()); !st) return Fail(st.error());
  const std::string& mode = config.XHTTPConfig.Mode;
  if (!mode.empty() && mode != "auto" && mode != "packet-up" && mode != "stream-up" &&
      mode != "stream-one") {
    return Fail("unsupported xhttp mode");
  }
  const bool pair = !config.Certificate.empty() && !config.PrivateKey.empty();
  const bool reality = !config.RealityConfig.PrivateKey.empty();
  if (!reality && !pair && !decryption) {
    return Fail("disallow using Vless without any certificates/reality/decryption config");
  }
  std::shared_ptr<const Service> served = std::move(service);
  std::optional<xhttp::Config> xhttpConfig;
  if (config.XHTTPConfig.On()) xhttpConfig = XHTTPServerConfig(config.XHTTPConfig);
  auto servers = stream::StartEach(
      config.Listen, config.TLS(), config.WsPath, config.GrpcServiceName, tunnel,
      [served](std::unique_ptr<net::Conn> conn) { return HandleConn(served, std::move(conn)); },
      xhttpConfig ? &*xhttpConfig : nullptr);
  if (!servers) return Fail(servers.error());
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  listener->decryption_ = std::move(*decryptionLayer);
  listener->listeners_ = std::move(*servers);
  return listener;
}

}  // namespace tessik::listener::sing_vless
