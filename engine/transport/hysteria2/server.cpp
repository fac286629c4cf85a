#include "transport/hysteria2/server.h"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <random>
#include <unordered_map>

#include "common/httpserver/http3.h"
#include "common/net/stream_wrappers.h"
#include "log/log.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/frag.h"
#include "transport/hysteria2/options.h"
#include "transport/hysteria2/protocol.h"
#include "transport/hysteria2/pumped_stream.h"
#include "transport/hysteria2/salamander.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::transport::hysteria2 {

struct Server::State {
  ServerOptions options;
  asio::any_io_executor executor;
  std::unique_ptr<quic::Listener> listener;
};

namespace {

using boost::asio::experimental::awaitable_operators::operator||;
using ConnPtr = std::shared_ptr<quic::Connection>;

size_t RandomPaddingLength() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(64, 511)(rng);
}

uint16_t RandomMsgID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(1, 0xFFFF)(rng));
}

// Sends one message to the client, in fragments when it does not fit one datagram.
Status SendMessage(quic::Connection& conn, const UDPMessage& m, size_t mtu) {
  auto frags = hysteria::core::Fragment(m, std::min(mtu, conn.MaxDatagramPayload()));
  if (!frags) return Fail(frags.error());
  return hysteria::core::SendWhole(conn, *frags);
}

// One authenticated connection: its user, its UDP sessions and their reassembly.
struct Peer : std::enable_shared_from_this<Peer> {
  std::shared_ptr<Server::State> state;
  ConnPtr conn;
  std::string id;  // tells this connection's sessions apart from another's in the tunnel
  bool authenticated = false;
  std::string user;

  struct Session {
    hysteria::core::Defragger<UDPMessage> defragger;
    std::chrono::steady_clock::time_point lastActive;
  };
  std::unordered_map<uint32_t, Session> sessions;  // on the connection's worker only
  bool sweeping = false;

  net::Addr SourceOf(uint32_t session) const {
    return net::NewCustomAddr("hysteria2", fmt::format("hysteria2-{}-{}", id, session),
                              conn->RemoteAddr());
  }
};

// A packet handed to the tunnel; replies go back in its session while the connection lives.
class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerPacket(std::shared_ptr<Peer> peer, uint32_t session, std::vector<uint8_t> data)
      : peer_(std::move(peer)),
        session_(session),
        data_(std::move(data)),
        source_(peer_->SourceOf(session)),
        inAddr_(peer_->conn->LocalAddr()) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { data_ = {}; }
  net::Addr LocalAddr() const override { return source_; }
  net::Addr InAddr() const override { return inAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    UDPMessage m;
    m.SessionID = session_;
    m.MsgID = RandomMsgID();
    m.Addr = from.String();
    m.Data = payload;
    auto send = [](std::shared_ptr<Peer> peer, UDPMessage m) -> Task<Status> {
      co_return SendMessage(*peer->conn, m, peer->state->options.udpMTU);
    };
    auto sent = co_await RunOn(peer_->state->executor, send(peer_, std::move(m)));
    if (!sent) co_return Fail(sent.error());
    co_return payload.size();
  }

 private:
  std::shared_ptr<Peer> peer_;
  uint32_t session_;
  std::vector<uint8_t> data_;
  net::Addr source_;
  net::Addr inAddr_;
};

Task<void> Respond(httpserver::ResponseWriter& w, int status) {
  (void)co_await w.WriteHeader(status);
}

// The authentication, or the masquerade for whatever is none.
Task<void> ServeRequest(std::shared_ptr<Peer> peer, httpserver::ResponseWriter& w,
                        httpserver::Request& r) {
  const ServerOptions& options = peer->state->options;
  if (r.Method == "POST" && r.Host == AuthHost && r.Path() == AuthPath && options.users) {
    if (auto user = options.users->Match(r.Header.Get(HeaderAuth))) {
      const uint64_t rx = ClientRx(r.Header);
      auto choice = ServerCongestion(options.rates, rx);
      const std::string remote = peer->conn->RemoteAddr().String();
      if (!choice) {
        log::Debugln("hysteria2 {}: user {} announced no receive rate: BBR disabled by server",
                     remote, *user);
      } else {
        if (!peer->authenticated) {
          if (choice->bbr) {
            if (options.installBBR) options.installBBR(*peer->conn);
            log::Debugln("hysteria2 {}: user {} authenticated, congestion control BBR", remote,
                         *user);
          } else {
            peer->conn->SetCongestionControl(hysteria::congestion::NewBrutalSender(choice->bps));
            log::Debugln(
                "hysteria2 {}: user {} authenticated, congestion control Brutal at {} "
                "bytes/s",
                remote, *user, choice->bps);
          }
          peer->user = *user;
          peer->authenticated = true;
        }
        w.Header() = AuthReplyHeader(options.udp, ServerRxHeader(options.rates));
        co_return co_await Respond(w, StatusAuthOK);
      }
    }
  }
  if (options.masquerade) co_return co_await options.masquerade(w, r);
  co_return co_await Respond(w, 404);
}

// How long a stream may take to name its destination.
constexpr std::chrono::seconds kRequestTimeout{10};

// A stream that opened with 0x401: its request, our answer, then the proxied bytes.
Task<void> ServeStream(std::shared_ptr<Peer> peer, std::shared_ptr<quic::Stream> stream,
                       std::vector<uint8_t> head) {
  const ConnPtr& conn = peer->conn;
  std::unique_ptr<net::Conn> c = std::make_unique<tuic::StreamConn>(
      peer->state->executor, std::move(stream), conn->LocalAddr(), conn->RemoteAddr(), nullptr);
  if (!head.empty()) c = net::NewCachedConn(std::move(c), std::move(head));
  (void)c->SetReadDeadline(net::Clock::now() + kRequestTimeout);
  auto target = co_await ReadTCPRequest(*c);
  (void)c->SetReadDeadline(net::kNoDeadline);
  if (!target) {
    (void)c->Close();
    co_return;
  }
  const auto addr = socks5::ParseAddr(*target);
  auto response = addr.size() == 0
                      ? EncodeTCPResponse(false, "invalid address", RandomPaddingLength())
                      : EncodeTCPResponse(true, "", RandomPaddingLength());
  if (!response) co_return;
  if (auto written = co_await c->Write(*response); !written || addr.size() == 0) {
    (void)c->Close();
    co_return;
  }
  // The relay runs on another worker, beside this connection's rather than in turns with it.
  const auto& home = peer->state->executor;
  peer->state->options.handleTcp(
      std::make_unique<PumpedStream>(std::move(c), home, RelayWorkerBeside(home)), addr,
      peer->user);
}

Task<void> ServeDatagrams(std::shared_ptr<Peer> peer) {
  const ServerOptions& options = peer->state->options;
  for (;;) {
    auto datagram = co_await peer->conn->ReceiveDatagram();
    if (!datagram) co_return;
    if (!peer->authenticated || !options.udp) continue;
    auto message = UnpackUDPMessage(*datagram);
    if (!message) continue;
    auto& session = peer->sessions[message->SessionID];
    session.lastActive = std::chrono::steady_clock::now();
    auto whole = session.defragger.Feed(*message);
    if (!whole) continue;
    auto target = socks5::ParseAddr(whole->Addr);
    if (target.size() == 0) continue;
    std::vector<uint8_t> data(whole->Data.begin(), whole->Data.end());
    co_await options.handleUdp(
        target, std::make_unique<ServerPacket>(peer, message->SessionID, std::move(data)),
        peer->user);
  }
}

// Forgets the sessions that carried nothing for the idle time-out.
Task<void> SweepSessions(std::shared_ptr<Peer> peer) {
  const auto timeout = peer->state->options.udpIdleTimeout;
  const auto period =
      std::max<std::chrono::steady_clock::duration>(timeout / 10, std::chrono::seconds(1));
  for (;;) {
    auto which = co_await (SleepFor(period) || peer->conn->Done());
    if (which.index() == 1) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(peer->sessions,
                  [&](const auto& entry) { return now - entry.second.lastActive > timeout; });
  }
}

std::string RandomID() {
  uint8_t bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "0";
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Task<void> Handle(std::shared_ptr<Server::State> state, ConnPtr conn) {
  auto peer = std::make_shared<Peer>();
  peer->state = state;
  peer->conn = conn;
  peer->id = RandomID();
  const auto executor = state->executor;
  httpserver::Http3ServerOptions h3;
  h3.MaxIncomingStreams = state->options.quic.maxIncomingStreams;
  std::weak_ptr<Peer> weak = peer;
  h3.StreamHijacker = [weak, executor](uint64_t type, std::shared_ptr<quic::Stream>& stream,
                                       std::span<const uint8_t> rest) {
    if (type != TCPRequestID) return false;
    auto peer = weak.lock();
    if (!peer || !peer->authenticated) {
      // Proxying before the authentication: no answer at all.
      stream->CancelRead(0);
      stream->CancelWrite(0);
      return true;
    }
    Spawn(executor, ServeStream(peer, stream, std::vector<uint8_t>(rest.begin(), rest.end())));
    return true;
  };
  Spawn(executor, ServeDatagrams(peer));
  Spawn(executor, SweepSessions(peer));
  httpserver::Handler handler = [weak](httpserver::ResponseWriter& w,
                                       httpserver::Request& r) -> Task<void> {
    auto peer = weak.lock();
    if (!peer) co_return;
    co_await ServeRequest(peer, w, r);
  };
  co_await httpserver::ServeHttp3(conn, std::move(handler), std::move(h3));
  (void)peer;
}

Task<Status> ServeLoop(std::shared_ptr<Server::State> state) {
  for (;;) {
    auto conn = co_await state->listener->Accept();
    if (!conn) co_return Fail(conn.error());
    Spawn(state->executor, Handle(state, *conn));
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(ServerOptions options, asio::any_io_executor executor,
                                            std::unique_ptr<net::PacketConn> conn) {
  ApplyQuicDefaults(options.quic);
  options.quic.maxIncomingStreams = uint64_t{1} << 60;
  if (options.udpMTU == 0) options.udpMTU = DefaultUDPMTU;
  if (!options.salamanderPassword.empty()) {
    ApplySalamander(options.quic, options.salamanderPassword);
  }
  auto listener = quic::Listener::Listen(executor, std::move(conn), options.tls, options.quic);
  if (!listener) return Fail(listener.error());
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->listener = std::move(*listener);
  state->options = std::move(options);
  auto server = std::unique_ptr<Server>(new Server());
  server->state_ = std::move(state);
  return server;
}

Server::~Server() {
  (void)Close();
}

Task<Status> Server::Serve() {
  return ServeLoop(state_);
}

Status Server::Close() {
  return state_->listener->Close();
}

net::Addr Server::Addr() const {
  return state_->listener->Addr();
}

}  // namespace tessik::transport::hysteria2
