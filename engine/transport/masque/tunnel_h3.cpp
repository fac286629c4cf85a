#include <atomic>
#include <charconv>

#include "common/run_on.h"
#include "common/sync/channel.h"
#include "component/quic/masque_h3.h"
#include "component/quic/quic.h"
#include "component/quic/wire.h"
#include "log/log.h"
#include "transport/masque/internal.h"
#include "transport/masque/masque.h"

namespace tessik::masque {

namespace {

namespace h3 = quic::h3dg;

constexpr uint64_t kContextIdPackets = 0;
// How long a refused tunnel waits for the server to take what was sent before it closes.
constexpr std::chrono::milliseconds kLingerLimit{1000};

// ICMP "fragmentation needed" (IPv4) or "packet too big" (ICMPv6) for a packet that does not fit
// in a datagram, addressed back to its sender; empty when the packet gives no sender.
uint16_t Checksum(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
  if (bytes.size() % 2) sum += uint32_t{bytes.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> TooBig(std::span<const uint8_t> packet, size_t mtu) {
  std::vector<uint8_t> out;
  if (packet[0] >> 4 == 4) {
    const size_t quote = std::min<size_t>(packet.size(), size_t{packet[0] & 0x0fu} * 4 + 8);
    out.resize(20 + 8 + quote);
    out[0] = 0x45;
    const uint16_t total = static_cast<uint16_t>(out.size());
    out[2] = static_cast<uint8_t>(total >> 8);
    out[3] = static_cast<uint8_t>(total);
    out[8] = 64;
    out[9] = 1;  // ICMP
    std::copy_n(packet.begin() + 16, 4, out.begin() + 12);
    std::copy_n(packet.begin() + 12, 4, out.begin() + 16);
    const uint16_t ipSum = Checksum(std::span<const uint8_t>(out).first(20));
    out[10] = static_cast<uint8_t>(ipSum >> 8);
    out[11] = static_cast<uint8_t>(ipSum);
    out[20] = 3;
    out[21] = 4;
    out[26] = static_cast<uint8_t>(mtu >> 8);
    out[27] = static_cast<uint8_t>(mtu);
    std::copy_n(packet.begin(), quote, out.begin() + 28);
    const uint16_t sum = Checksum(std::span<const uint8_t>(out).subspan(20));
    out[22] = static_cast<uint8_t>(sum >> 8);
    out[23] = static_cast<uint8_t>(sum);
    return out;
  }
  // IPv6: as much of the packet as keeps the answer within the minimum MTU.
  const size_t quote = std::min<size_t>(packet.size(), 1280 - 48);
  out.resize(40 + 8 + quote);
  out[0] = 0x60;
  const uint16_t payload = static_cast<uint16_t>(8 + quote);
  out[4] = static_cast<uint8_t>(payload >> 8);
  out[5] = static_cast<uint8_t>(payload);
  out[6] = 58;  // ICMPv6
  out[7] = 64;
  std::copy_n(packet.begin() + 24, 16, out.begin() + 8);
  std::copy_n(packet.begin() + 8, 16, out.begin() + 24);
  out[40] = 2;
  out[44] = static_cast<uint8_t>(mtu >> 24);
  out[45] = static_cast<uint8_t>(mtu >> 16);
  out[46] = static_cast<uint8_t>(mtu >> 8);
  out[47] = static_cast<uint8_t>(mtu);
  std::copy_n(packet.begin(), quote, out.begin() + 48);
  uint32_t pseudo = 0;
  for (size_t i = 8; i < 40; i += 2) pseudo += uint32_t{out[i]} << 8 | out[i + 1];
  pseudo += payload;
  pseudo += 58;
  const uint16_t sum = Checksum(std::span<const uint8_t>(out).subspan(40), pseudo);
  out[42] = static_cast<uint8_t>(sum >> 8);
  out[43] = static_cast<uint8_t>(sum);
  return out;
}

// The CONNECT-IP connection on one request stream: IP packets in datagrams of context 0; the
// capsules the server sends on the stream are read (and set aside) by a task of their own,
// which closes the tunnel when the stream ends.
class h3IpConn final : public IpConn, public std::enable_shared_from_this<h3IpConn> {
 public:
  explicit h3IpConn(std::unique_ptr<h3::RequestStream> stream)
      : stream_(std::move(stream)), executor_(stream_->Conn()->Executor()) {}
  ~h3IpConn() override = default;

  void Start() {
    Spawn(executor_,
          [self = shared_from_this()]() -> Task<void> { co_await self->ReadCapsules(); });
  }

  Task<Result<size_t>> ReadPacket(std::span<uint8_t> buffer) override {
    co_return co_await RunOn(executor_, ReadPacketHere(buffer));
  }

  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<const uint8_t> packet) override {
    co_return co_await RunOn(executor_, WritePacketHere(packet));
  }

  std::optional<size_t> TryReadPacket(std::span<uint8_t> buffer) override {
    while (!closed_.load()) {
      auto d = stream_->TryReceiveDatagram();
      if (!d) break;
      if (auto n = Take(*d, buffer)) return n;
    }
    return std::nullopt;
  }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    RunOnSoon(executor_, [self = shared_from_this()] { self->stream_->Close(); });
    return {};
  }

  asio::any_io_executor Executor() const override { return executor_; }

  // Capsules on the request stream (on the connection's worker).
  Task<Status> WriteCapsules(std::span<const uint8_t> capsules) {
    co_return co_await stream_->WriteData(capsules);
  }

  // Ends our side of the stream and waits, at most `limit`, for the server to end its own:
  // what we wrote then reached it before the connection closes (a close drops data in flight).
  Task<void> Linger(std::chrono::milliseconds limit) {
    if (!stream_->CloseWrite()) co_return;
    auto bounded = context::WithTimeout(context::Background(), limit);
    (void)co_await context::RunWithContext(bounded.ctx, [this]() -> Task<Result<bool>> {
      (void)co_await capsulesDone_.Receive();
      co_return true;
    }());
    bounded.cancel();
  }

 private:
  Task<Result<size_t>> ReadPacketHere(std::span<uint8_t> buffer) {
    for (;;) {
      if (closed_.load()) co_return Fail(ErrNetClosing());
      auto d = co_await stream_->ReceiveDatagram();
      if (!d) {
        // A tunnel whose receiving failed is closed: the next read reports it closed.
        const bool wasClosed = closed_.load();
        (void)Close();
        co_return Fail(wasClosed ? ErrNetClosing() : d.error());
      }
      if (auto n = Take(*d, buffer)) co_return *n;
    }
  }

  // The IP packet of a received datagram, copied into `buffer`; none when it is dropped.
  static std::optional<size_t> Take(std::span<const uint8_t> datagram, std::span<uint8_t> buffer) {
    quic::Reader r(datagram);
    uint64_t context = 0;
    if (!r.Varint(context) || context != kContextIdPackets) return std::nullopt;
    auto packet = r.Rest();
    if (auto st = CheckReceivedPacket(packet); !st) {
      log::Debugln("dropping proxied packet: {}", st.error().Text());
      return std::nullopt;
    }
    if (packet.size() > buffer.size()) return std::nullopt;
    std::copy(packet.begin(), packet.end(), buffer.begin());
    return packet.size();
  }

  Task<Result<std::vector<uint8_t>>> WritePacketHere(std::span<const uint8_t> packet) {
    if (closed_.load()) co_return Fail(ErrNetClosing());
    std::vector<uint8_t> out;
    out.reserve(packet.size() + 1);
    out.push_back(static_cast<uint8_t>(kContextIdPackets));
    out.insert(out.end(), packet.begin(), packet.end());
    if (auto st = ComposeDatagram(std::span<uint8_t>(out).subspan(1)); !st) {
      log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(),
                   st.error().Text());
      co_return std::vector<uint8_t>{};
    }
    auto sent = stream_->SendDatagram(out);
    if (sent) co_return std::vector<uint8_t>{};
    if (Is(sent.error(), quic::ErrDatagramTooLarge())) {
      // Tell the sender the largest packet that fits, as a router would.
      const size_t fits = quic::DatagramFitsOf(sent.error()).value_or(0);
      const size_t head = out.size() - packet.size() + quic::VarintSize(stream_->StreamId() / 4);
      const size_t mtu = fits > head ? fits - head : 0;
      if (mtu >= 68) co_return TooBig(packet, mtu);
      co_return std::vector<uint8_t>{};
    }
    if (closed_.load()) co_return Fail(ErrNetClosing());
    co_return Fail(sent.error());
  }

  Task<void> ReadCapsules() {
    auto* stream = stream_.get();
    CapsuleReader reader([stream](std::span<uint8_t> b) { return stream->ReadBody(b); });
    for (;;) {
      auto c = co_await reader.Next();
      if (!c) {
        if (!closed_.load()) log::Debugln("[Masque] capsule stream ended: {}", c.error().Text());
        break;
      }
      // Address assignments and the server's routes: the adapter's addresses are configured.
    }
    capsulesDone_.Close();
    (void)Close();
  }

  std::unique_ptr<h3::RequestStream> stream_;
  asio::any_io_executor executor_;
  std::atomic<bool> closed_{false};
  sync::Channel<bool> capsulesDone_{0};  // closed once the server's side of the stream ended
};

// Shares the connection with the tunnel's owner: the owner's Close reaches the tunnel.
class h3IpConnHandle final : public IpConn {
 public:
  explicit h3IpConnHandle(std::shared_ptr<h3IpConn> conn) : conn_(std::move(conn)) {}
  ~h3IpConnHandle() override { (void)conn_->Close(); }
  Status Close() override { return conn_->Close(); }
  Task<Result<size_t>> ReadPacket(std::span<uint8_t> buffer) override {
    return conn_->ReadPacket(buffer);
  }
  std::optional<size_t> TryReadPacket(std::span<uint8_t> buffer) override {
    return conn_->TryReadPacket(buffer);
  }
  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<const uint8_t> packet) override {
    return conn_->WritePacket(packet);
  }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  std::shared_ptr<h3IpConn> conn_;
};

struct RequestResult {
  std::unique_ptr<h3::RequestStream> stream;
  int status = 0;
};

// Steps up to the response head; the session stays open either way.
Task<Result<RequestResult>> OpenRequest(context::ContextPtr ctx,
                                        std::shared_ptr<h3::Session> session, std::string uri) {
  auto url = detail::ParseTemplate(uri);
  if (!url) co_return Fail(url.error());
  auto settings = co_await context::RunWithContext(ctx, session->PeerSettings());
  if (!settings) co_return Fail(settings.error());
  if (h3::FindSetting(*settings, h3::setting::H3Datagram).value_or(0) != 1) {
    co_return Fail("connect-ip: server didn't enable datagrams");
  }
  auto stream = co_await context::RunWithContext(ctx, session->OpenRequest());
  if (!stream) {
    co_return Fail(Error::WithCause(
        "connect-ip: failed to open request stream: " + stream.error().Text(), stream.error()));
  }
  std::string path = url->RequestURI();
  h3::Fields fields;
  fields.emplace_back(":method", "CONNECT");
  fields.emplace_back(":protocol", std::string(kConnectIpProtocol));
  fields.emplace_back(":scheme", url->Scheme.empty() ? "https" : url->Scheme);
  fields.emplace_back(":authority", url->Host);
  fields.emplace_back(":path", path);
  fields.emplace_back("capsule-protocol", "?1");
  if (auto st = co_await (*stream)->WriteHeaders(fields); !st) {
    co_return Fail(
        Error::WithCause("connect-ip: failed to send request: " + st.error().Text(), st.error()));
  }
  auto head = co_await context::RunWithContext(ctx, (*stream)->ReadHeaders());
  if (!head) {
    co_return Fail(Error::WithCause("connect-ip: failed to read response: " + head.error().Text(),
                                    head.error()));
  }
  const std::string* statusText = h3::FindField(*head, ":status");
  int status = 0;
  if (statusText == nullptr ||
      std::from_chars(statusText->data(), statusText->data() + statusText->size(), status).ec !=
          std::errc{}) {
    co_return Fail(Error::WithCause("connect-ip: failed to read response: no status",
                                    Error::New("no status")));
  }
  if (status < 200 || status > 299) {
    co_return Fail(Errorf("connect-ip: server responded with {}", status));
  }
  RequestResult out;
  out.stream = std::move(*stream);
  out.status = status;
  co_return out;
}

Task<Result<H3Tunnel>> ConnectTunnelHere(context::ContextPtr ctx,
                                         std::shared_ptr<quic::Connection> conn, std::string uri) {
  // Named first: GCC 12 copies a braced temporary argument of a coroutine bitwise.
  h3::SettingList local;
  local.emplace_back(h3::setting::H3Datagram, 1);
  local.emplace_back(kSettingService, 1);
  auto session = co_await h3::Session::Start(conn, std::move(local));
  if (!session) {
    if (detail::AccessDenied(session.error())) co_return Fail(ErrLoginFailed());
    co_return Fail(Errorf("failed to dial connect-ip: {}", session.error().Text()));
  }
  auto request = co_await OpenRequest(ctx, *session, std::move(uri));
  if (!request) {
    (*session)->Close(h3::error::NoError, "");
    if (detail::AccessDenied(request.error())) co_return Fail(ErrLoginFailed());
    co_return Fail(
        Error::WithCause("failed to dial connect-ip: " + request.error().Text(), request.error()));
  }
  const int status = request->status;
  auto ip = std::make_shared<h3IpConn>(std::move(request->stream));
  ip->Start();
  std::vector<uint8_t> routes;
  AppendCapsule(routes, capsule::RouteAdvertisement, AllRoutesAdvertisement());
  auto advertised = co_await ip->WriteCapsules(routes);
  if (!advertised) {
    (void)ip->Close();
    (*session)->Close(h3::error::NoError, "");
    co_return Fail(advertised.error());
  }
  if (status != 200) {
    co_await ip->Linger(kLingerLimit);
    (void)ip->Close();
    (*session)->Close(h3::error::NoError, "");
    co_return Fail(Errorf("failed to dial connect-ip: {}", detail::StatusLine(status)));
  }
  H3Tunnel out;
  out.transport = std::move(*session);
  out.conn = std::make_unique<h3IpConnHandle>(std::move(ip));
  co_return out;
}

}  // namespace

Task<Result<H3Tunnel>> ConnectTunnel(context::ContextPtr ctx,
                                     std::shared_ptr<quic::Connection> conn, std::string uri) {
  auto executor = conn->Executor();
  co_return co_await RunOn(executor,
                           ConnectTunnelHere(std::move(ctx), std::move(conn), std::move(uri)));
}

}  // namespace tessik::masque
