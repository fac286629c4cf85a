#include "transport/hysteria2/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "common/httpclient/http3.h"
#include "common/net/host_port.h"
#include "log/log.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/frag.h"
#include "transport/hysteria2/auth.h"
#include "transport/hysteria2/congestion.h"
#include "transport/hysteria2/options.h"
#include "transport/hysteria2/protocol.h"
#include "transport/hysteria2/pumped_stream.h"
#include "transport/hysteria2/salamander.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::transport::hysteria2 {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;

template <typename T>
T RandomBetween(T low, T high) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<T>(low, high)(rng);
}

using Inbox = sync::Channel<std::vector<uint8_t>>;

}  // namespace

// One QUIC connection with its HTTP/3 side (which closes the connection when it goes, so
// every stream and session holds the link) and the UDP sessions opened on it.
struct Client::Link {
  ConnPtr conn;
  std::shared_ptr<httpclient::Http3ClientConn> h3;
  bool udp = false;
  SessionInboxes<std::vector<uint8_t>> sessions;
};

// One UDP session as a packet connection. Reads take whole messages from the session's queue
// (which the connection's receive loop fills) and put fragments together; writes split what
// does not fit one datagram.
struct Client::Session final : public net::PacketConn {
  Session(std::shared_ptr<Link> link, uint32_t id, std::shared_ptr<Inbox> inbox,
          asio::any_io_executor home, uint32_t mtu)
      : link_(std::move(link)),
        id_(id),
        inbox_(std::move(inbox)),
        home_(std::move(home)),
        mtu_(mtu) {}
  ~Session() override { (void)Close(); }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      std::optional<std::vector<uint8_t>> bytes;
      const net::Deadline deadline = readDeadline_;
      if (deadline == net::kNoDeadline) {
        bytes = co_await inbox_->Receive();
      } else {
        if (net::Clock::now() >= deadline) co_return Fail(ErrTimeout());
        auto which = co_await (inbox_->Receive() || SleepUntil(deadline));
        if (which.index() == 1) co_return Fail(ErrTimeout());
        bytes = std::move(std::get<0>(which));
      }
      if (!bytes) co_return Fail(ErrNetClosing());
      auto message = UnpackUDPMessage(*bytes);
      if (!message) continue;
      auto whole = defragger_.Feed(*message);
      if (!whole) continue;
      auto from = net::SocksAddress::Parse(whole->Addr);
      if (!from) continue;
      const size_t n = std::min(buffer.size(), whole->Data.size());
      std::copy_n(whole->Data.begin(), n, buffer.begin());
      co_return net::ReadFromResult{n, from->ToAddr()};
    }
  }

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    if (closed_) co_return Fail(ErrNetClosing());
    UDPMessage m;
    m.SessionID = id_;
    m.MsgID = static_cast<uint16_t>(RandomBetween<uint32_t>(1, 0xFFFF));
    m.Addr = to.String();
    m.Data = bytes;
    auto send = [](std::shared_ptr<Link> link, UDPMessage m, size_t mtu) -> Task<Status> {
      size_t limit = std::min(mtu, link->conn->MaxDatagramPayload());
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto frags = hysteria::core::Fragment(m, limit);
        if (!frags) co_return Fail(frags.error());
        Status sent = hysteria::core::SendWhole(*link->conn, *frags);
        if (sent) co_return sent;
        // The path carries less than it did: split once more at what fits now.
        auto fits = quic::DatagramFitsOf(sent.error());
        if (!fits || *fits >= limit || frags->size() > 1) co_return sent;
        limit = *fits;
      }
      co_return Fail(hysteria::core::ErrDatagramTooLarge());
    };
    auto sent = co_await RunOn(home_, send(link_, std::move(m), mtu_));
    if (!sent) co_return Fail(sent.error());
    co_return bytes.size();
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    link_->sessions.End(id_, inbox_);
    return {};
  }
  net::Addr LocalAddr() const override { return link_->conn->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override {
    readDeadline_ = t;
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Link> link_;
  uint32_t id_;
  std::shared_ptr<Inbox> inbox_;
  asio::any_io_executor home_;
  uint32_t mtu_;
  hysteria::core::Defragger<UDPMessage> defragger_;
  net::Deadline readDeadline_ = net::kNoDeadline;
  bool closed_ = false;
};

std::shared_ptr<Client> Client::New(ClientOptions options) {
  if (!options.home) options.home = Workers::Default().Next();
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<SharedConn<Link>>(options_.home, 0)) {
  ApplyQuicDefaults(options_.quic);
  if (!options_.salamanderPassword.empty()) {
    ApplySalamander(options_.quic, options_.salamanderPassword);
  }
  if (options_.udpMTU == 0) options_.udpMTU = DefaultUDPMTU;
}

Client::~Client() {
  shared_->DropCurrent();
}

void Client::Close(const Error& err) {
  shared_->Close(err, err.Text());
}

void Client::Drop(const std::shared_ptr<Link>& link) {
  shared_->Drop(link);
}

Task<Result<std::shared_ptr<Client::Link>>> Client::Current(context::ContextPtr ctx) {
  auto self = shared_from_this();
  // Named: GCC 12 mishandles temporaries in the arguments of an awaited coroutine.
  SharedConn<Link>::Connect connect = [self](context::ContextPtr c) {
    return self->Connect(std::move(c));
  };
  SharedConn<Link>::Started started = [self](const std::shared_ptr<Link>& link) {
    Spawn(self->options_.home, Receive(self->shared_, link));
    if (!self->options_.serverPorts.empty()) {
      Spawn(self->options_.home, HopPorts(self->options_.serverPorts, self->options_.hopIntervalMin,
                                          self->options_.hopIntervalMax, link->conn));
    }
  };
  co_return co_await shared_->Current(std::move(ctx), std::move(connect), std::move(started));
}

Task<Result<std::shared_ptr<Client::Link>>> Client::Connect(context::ContextPtr ctx) {
  std::string address = options_.serverAddress;
  if (!options_.serverPorts.empty()) {
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    const uint16_t port =
        options_.serverPorts[RandomBetween<size_t>(0, options_.serverPorts.size() - 1)];
    address = net::JoinHostPort(split->host, std::to_string(port));
  }
  auto conn = co_await options_.dial(ctx, address, options_.quic);
  if (!conn) co_return Fail(conn.error());
  auto link = std::make_shared<Link>();
  link->conn = *conn;
  // Whatever fails from here on closes the connection, so that nothing is left half open.
  auto fail = [&link](const Error& err) -> Result<std::shared_ptr<Link>> {
    (void)link->conn->CloseWithError(0, err.Text());
    return Fail(err);
  };
  auto h3 = co_await httpclient::Http3ClientConn::New(link->conn);
  if (!h3) co_return fail(h3.error());
  link->h3 = *h3;

  auto bounded = context::WithTimeout(ctx, AuthTimeout);
  auto request =
      httpclient::NewRequest(bounded.ctx, "POST", fmt::format("https://{}{}", AuthHost, AuthPath));
  if (!request) {
    bounded.cancel();
    co_return fail(request.error());
  }
  (*request)->Header = AuthRequestHeader(options_.password, options_.receiveBps);
  auto response = co_await link->h3->RoundTrip(std::move(*request));
  bounded.cancel();
  if (!response) co_return fail(response.error());
  (*response)->Body->Close();
  auto reply = ParseAuthReply((*response)->StatusCode, (*response)->Header);
  if (!reply) co_return fail(reply.error());
  link->udp = reply->udp;
  auto choice = ClientCongestion(options_.sendBps, reply->rx);
  if (!choice) co_return fail(choice.error());
  if (choice->bbr) {
    if (options_.installBBR) options_.installBBR(*link->conn);
    log::Debugln("hysteria2 {}: congestion control BBR", address);
  } else {
    link->conn->SetCongestionControl(hysteria::congestion::NewBrutalSender(choice->bps));
    log::Debugln("hysteria2 {}: congestion control Brutal at {} bytes/s", address, choice->bps);
  }
  co_return link;
}

Task<void> Client::Receive(std::weak_ptr<SharedConn<Link>> shared, std::shared_ptr<Link> link) {
  return SharedConn<Link>::ReceiveDatagrams(
      std::move(shared), std::move(link), [](Link& l, std::vector<uint8_t> datagram) {
        if (datagram.size() < 4) return;
        const auto& d = datagram;
        const uint32_t id = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) |
                            (uint32_t{d[2]} << 8) | uint32_t{d[3]};
        if (auto inbox = l.sessions.Find(id)) (void)inbox->TrySend(std::move(datagram));
      });
}

Task<void> HopPorts(std::vector<uint16_t> ports, std::chrono::seconds low,
                    std::chrono::seconds high, ConnPtr conn) {
  for (;;) {
    const auto wait =
        std::chrono::seconds(RandomBetween<int64_t>(low.count(), std::max(low, high).count()));
    auto which = co_await (SleepFor(wait) || conn->Done());
    if (which.index() == 1 || conn->Closed()) co_return;
    const uint16_t port = ports[RandomBetween<size_t>(0, ports.size() - 1)];
    const net::Addr current = conn->RemoteAddr();
    conn->SetRemoteAddr(net::Addr::Udp(current.Ip(), port));
    log::Debugln("hysteria: hopped from {} to port {}", current.String(), port);
  }
}

Task<Result<std::unique_ptr<tuic::StreamConn>>> Client::OpenStream(context::ContextPtr ctx,
                                                                   std::string address) {
  auto link = co_await Current(ctx);
  if (!link) co_return Fail(link.error());
  auto request = EncodeTCPRequest(address, RandomBetween<size_t>(64, 511));
  if (!request) co_return Fail(request.error());
  auto stream = co_await context::RunWithContext(ctx, (*link)->conn->OpenStreamSync());
  if (!stream) {
    if ((*link)->conn->Closed()) Drop(*link);
    co_return Fail(stream.error());
  }
  const ConnPtr& conn = (*link)->conn;
  auto result =
      std::make_unique<tuic::StreamConn>(options_.home, std::move(*stream), conn->LocalAddr(),
                                         conn->RemoteAddr(), [held = *link] { (void)held; });
  auto exchange = [](tuic::StreamConn& s, std::vector<uint8_t> bytes) -> Task<Result<TCPResponse>> {
    if (auto written = co_await s.Write(bytes); !written) co_return Fail(written.error());
    co_return co_await ReadTCPResponse(s);
  };
  auto response = co_await context::RunWithContext(ctx, exchange(*result, std::move(*request)));
  if (!response) {
    result->Reset(0);
    co_return Fail(response.error());
  }
  if (!response->OK) {
    (void)result->Close();
    co_return Fail(Errorf("hysteria2: {} refused: {}", address, response->Message));
  }
  co_return result;
}

Task<Result<std::unique_ptr<net::PacketConn>>> Client::OpenSession(context::ContextPtr ctx) {
  auto link = co_await Current(std::move(ctx));
  if (!link) co_return Fail(link.error());
  if (!(*link)->udp) co_return Fail("hysteria2: the server does not relay UDP");
  auto inbox = std::make_shared<Inbox>(SessionQueue);
  uint32_t id = 0;
  do {
    id = RandomBetween<uint32_t>(1, 0xFFFFFFFF);
  } while (!(*link)->sessions.TryAdd(id, inbox));
  co_return std::unique_ptr<net::PacketConn>(
      std::make_unique<Session>(*link, id, inbox, options_.home, options_.udpMTU));
}

Task<Result<std::unique_ptr<net::Conn>>> Client::DialTCP(context::ContextPtr ctx,
                                                         std::string address) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto stream = co_await RunOn(options_.home, OpenStream(std::move(ctx), std::move(address)));
  if (!stream) co_return Fail(stream.error());
  // The relay runs beside the connection's worker, not in turns with it: where it was dialled
  // from, else (dialled from the connection's worker) on another one that it moves to. Tasks
  // on the connection's worker move the stream's bytes, rather than sending each read and
  // write over. With no other worker the relay uses the stream as it is.
  const asio::any_io_executor relay =
      SameWorker(caller, options_.home) ? RelayWorkerBeside(options_.home) : caller;
  if (SameWorker(relay, options_.home)) co_return std::unique_ptr<net::Conn>(std::move(*stream));
  co_return std::unique_ptr<net::Conn>(
      std::make_unique<PumpedStream>(std::move(*stream), options_.home, relay));
}

Task<Result<std::unique_ptr<net::PacketConn>>> Client::ListenUDP(context::ContextPtr ctx) {
  co_return co_await RunOn(options_.home, OpenSession(std::move(ctx)));
}

}  // namespace tessik::transport::hysteria2
