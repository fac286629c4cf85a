#include "transport/hysteria/core/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <unordered_map>

#include "common/net/host_port.h"
#include "common/sync/channel.h"
#include "log/log.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/protocol.h"
#include "transport/hysteria/transport/transport.h"
#include "transport/hysteria/utils/utils.h"
#include "transport/hysteria2/client.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::transport::hysteria::core {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;

uint16_t RandomMsgID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(1, 0xFFFF)(rng));
}

size_t RandomIndex(size_t size) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, size - 1)(rng);
}

struct Packet {
  std::vector<uint8_t> data;
  std::string from;  // "host:port"
};
using Inbox = sync::Channel<Packet>;

Error Rejected(const std::string& message) {
  return Errorf("connection rejected: {}", message);
}

// A TCP stream opened with fast open: the server's answer is read before the first payload.
class FastOpenConn final : public net::Conn {
 public:
  explicit FastOpenConn(std::unique_ptr<tuic::StreamConn> inner) : inner_(std::move(inner)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (!established_) {
      auto response = co_await ReadServerResponse(*inner_);
      if (!response) {
        (void)inner_->Close();
        co_return Fail(response.error());
      }
      if (!response->OK) {
        (void)inner_->Close();
        co_return Fail(Rejected(response->Message));
      }
      established_ = true;
    }
    co_return co_await inner_->Read(buffer);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    return inner_->Write(bytes);
  }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<tuic::StreamConn> inner_;
  bool established_ = false;
};

}  // namespace

const Error& ErrClosed() {
  static const Error& err = *new Error(Error::New("closed"));
  return err;
}

// One QUIC connection, its control stream (kept open, never used again) and the UDP sessions
// opened on it.
struct Client::Link {
  ConnPtr conn;
  std::shared_ptr<quic::Stream> control;
  hysteria2::SessionInboxes<Packet> sessions;
};

// One UDP session: a stream that holds it open and the datagrams the receive loop routes here.
struct Client::Session final : public net::PacketConn {
  Session(std::shared_ptr<Link> link, std::shared_ptr<quic::Stream> stream, uint32_t id,
          std::shared_ptr<Inbox> inbox, asio::any_io_executor home)
      : link_(std::move(link)),
        stream_(std::move(stream)),
        id_(id),
        inbox_(std::move(inbox)),
        home_(std::move(home)) {}
  ~Session() override { (void)Close(); }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      std::optional<Packet> packet;
      const net::Deadline deadline = readDeadline_;
      if (deadline == net::kNoDeadline) {
        packet = co_await inbox_->Receive();
      } else {
        if (net::Clock::now() >= deadline) co_return Fail(ErrTimeout());
        auto which = co_await (inbox_->Receive() || SleepUntil(deadline));
        if (which.index() == 1) co_return Fail(ErrTimeout());
        packet = std::move(std::get<0>(which));
      }
      if (!packet) co_return Fail(ErrClosed());
      auto from = net::SocksAddress::Parse(packet->from);
      if (!from) continue;
      const size_t n = std::min(buffer.size(), packet->data.size());
      std::copy_n(packet->data.begin(), n, buffer.begin());
      co_return net::ReadFromResult{n, from->ToAddr()};
    }
  }

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    if (closed_) co_return Fail(ErrClosed());
    auto dest = utils::SplitHostPort(to.String());
    if (!dest) co_return Fail(dest.error());
    udpMessage m;
    m.SessionID = id_;
    m.Host = dest->host;
    m.Port = dest->port;
    m.Data = bytes;
    auto send = [](ConnPtr conn, udpMessage m) -> Task<Status> {
      Status sent = conn->SendDatagram(m.Pack());
      if (sent) co_return sent;
      auto fits = quic::DatagramFitsOf(sent.error());
      if (!fits) co_return sent;
      m.MsgID = RandomMsgID();
      auto frags = fragUDPMessage(m, *fits);
      if (!frags) co_return Fail(frags.error());
      co_return SendWhole(*conn, *frags);
    };
    auto sent = co_await RunOn(home_, send(link_->conn, std::move(m)));
    if (!sent) co_return Fail(sent.error());
    co_return bytes.size();
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    link_->sessions.End(id_, inbox_);
    RunOnSoon(home_, [stream = stream_] {
      stream->CancelRead(0);
      (void)stream->Close();
    });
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
  std::shared_ptr<quic::Stream> stream_;
  uint32_t id_;
  std::shared_ptr<Inbox> inbox_;
  asio::any_io_executor home_;
  net::Deadline readDeadline_ = net::kNoDeadline;
  bool closed_ = false;
};

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (options.hopInterval.count() < 0) return Fail("hysteria: the hop interval is negative");
  if (options.hopInterval.count() == 0) options.hopInterval = std::chrono::seconds(10);
  if (!options.home) options.home = Workers::Default().Next();
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      shared_(std::make_shared<hysteria2::SharedConn<Link>>(options_.home, CloseOK)) {
  options_.quic.enableDatagrams = true;
  options_.quic.keepAlivePeriod = std::chrono::seconds(10);
}

Client::~Client() {
  shared_->DropCurrent();
}

Status Client::Close() {
  shared_->Close(ErrClosed(), "");
  return {};
}

void Client::Drop(const std::shared_ptr<Link>& link) {
  shared_->Drop(link);
}

Task<Result<std::shared_ptr<Client::Link>>> Client::Current(context::ContextPtr ctx) {
  auto self = shared_from_this();
  // Named: GCC 12 mishandles temporaries in the arguments of an awaited coroutine.
  hysteria2::SharedConn<Link>::Connect connect = [self](context::ContextPtr c) {
    return self->Connect(std::move(c));
  };
  hysteria2::SharedConn<Link>::Started started = [self](const std::shared_ptr<Link>& link) {
    Spawn(self->options_.home, Receive(self->shared_, link));
    if (!self->options_.serverPorts.empty()) {
      Spawn(self->options_.home,
            hysteria2::HopPorts(self->options_.serverPorts, self->options_.hopInterval,
                                self->options_.hopInterval, link->conn));
    }
  };
  co_return co_await shared_->Current(std::move(ctx), std::move(connect), std::move(started));
}

Task<Result<std::shared_ptr<Client::Link>>> Client::Connect(context::ContextPtr ctx) {
  if (auto ok = transport::CheckProtocol(options_.protocol); !ok) co_return Fail(ok.error());
  std::string address = options_.serverAddress;
  if (!options_.serverPorts.empty()) {
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    const uint16_t port = options_.serverPorts[RandomIndex(options_.serverPorts.size())];
    address = net::JoinHostPort(split->host, std::to_string(port));
  }
  quic::Config config = options_.quic;
  transport::ApplyObfs(config, options_.protocol, options_.obfuscator);
  auto conn = co_await options_.dial(ctx, address, std::move(config));
  if (!conn) co_return Fail(conn.error());
  auto link = std::make_shared<Link>();
  link->conn = *conn;
  auto fail = [&link](uint64_t code, std::string_view reason,
                      const Error& err) -> Result<std::shared_ptr<Link>> {
    (void)link->conn->CloseWithError(code, reason);
    return Fail(err);
  };

  // A mute server would otherwise hold the dial lock, and with it every dial and Close.
  auto bounded = context::WithTimeout(ctx, HelloTimeout);
  auto hello =
      [this](ConnPtr conn) -> Task<Result<std::pair<std::shared_ptr<quic::Stream>, ServerHello>>> {
    auto stream = co_await conn->OpenStreamSync();
    if (!stream) co_return Fail(stream.error());
    std::shared_ptr<quic::Stream> control = std::move(*stream);
    ClientHello h{.SendBPS = options_.sendBps, .RecvBPS = options_.recvBps, .Auth = options_.auth};
    if (auto w = co_await WriteClientHello(*control, std::move(h)); !w) co_return Fail(w.error());
    auto reply = co_await ReadServerHello(*control);
    if (!reply) co_return Fail(reply.error());
    co_return std::pair{control, std::move(*reply)};
  };
  auto exchanged = co_await context::RunWithContext(bounded.ctx, hello(link->conn));
  bounded.cancel();
  if (!exchanged) co_return fail(CloseProtocolError, "protocol error", exchanged.error());
  link->control = exchanged->first;
  const ServerHello& reply = exchanged->second;
  if (!reply.OK) {
    co_return fail(CloseAuthError, "auth error", Errorf("auth error: {}", reply.Message));
  }
  // A window of 0 bytes would never let a byte through.
  if (reply.RecvBPS == 0) {
    co_return fail(CloseProtocolError, "protocol error",
                   Error::New("hysteria: the server grants a send rate of 0"));
  }
  link->conn->SetCongestionControl(congestion::NewBrutalSender(reply.RecvBPS));
  log::Debugln("hysteria {}: congestion control Brutal at {} bytes/s", address, reply.RecvBPS);
  co_return link;
}

Task<void> Client::Receive(std::weak_ptr<hysteria2::SharedConn<Link>> shared,
                           std::shared_ptr<Link> link) {
  // Fragments wait here until their message is whole.
  auto defrag = std::make_shared<defragger>();
  return hysteria2::SharedConn<Link>::ReceiveDatagrams(
      std::move(shared), std::move(link), [defrag](Link& l, std::vector<uint8_t> datagram) {
        auto message = Unpack(datagram);
        if (!message) return;
        auto whole = defrag->Feed(*message);
        if (!whole) return;
        if (auto inbox = l.sessions.Find(whole->SessionID)) {
          (void)inbox->TrySend(Packet{{whole->Data.begin(), whole->Data.end()},
                                      net::JoinHostPort(whole->Host, std::to_string(whole->Port))});
        }
      });
}

Task<Result<std::shared_ptr<quic::Stream>>> Client::Open(context::ContextPtr ctx,
                                                         std::shared_ptr<Link>& link) {
  for (int attempt = 0;; ++attempt) {
    auto current = co_await Current(ctx);
    if (!current) co_return Fail(current.error());
    link = *current;
    auto stream = co_await context::RunWithContext(ctx, link->conn->OpenStreamSync());
    if (stream) co_return std::shared_ptr<quic::Stream>(std::move(*stream));
    // A failed connection is replaced once; a stream limit or a cancel is not its fault.
    if (!link->conn->Closed() || attempt == 1) co_return Fail(stream.error());
    Drop(link);
  }
}

Task<Result<std::unique_ptr<net::Conn>>> Client::OpenTCP(context::ContextPtr ctx, std::string host,
                                                         uint16_t port) {
  std::shared_ptr<Link> link;
  auto stream = co_await Open(ctx, link);
  if (!stream) co_return Fail(stream.error());
  const ConnPtr& conn = link->conn;
  auto result =
      std::make_unique<tuic::StreamConn>(options_.home, std::move(*stream), conn->LocalAddr(),
                                         conn->RemoteAddr(), [held = link] { (void)held; });
  ClientRequest request{.UDP = false, .Host = std::move(host), .Port = port};
  if (auto w = co_await context::RunWithContext(ctx, WriteClientRequest(*result, request)); !w) {
    (void)result->Close();
    co_return Fail(w.error());
  }
  if (options_.fastOpen) co_return std::unique_ptr<net::Conn>(new FastOpenConn(std::move(result)));
  auto response = co_await context::RunWithContext(ctx, ReadServerResponse(*result));
  if (!response) {
    (void)result->Close();
    co_return Fail(response.error());
  }
  if (!response->OK) {
    (void)result->Close();
    co_return Fail(Rejected(response->Message));
  }
  co_return std::unique_ptr<net::Conn>(std::move(result));
}

Task<Result<std::unique_ptr<net::PacketConn>>> Client::OpenUDP(context::ContextPtr ctx) {
  std::shared_ptr<Link> link;
  auto opened = co_await Open(ctx, link);
  if (!opened) co_return Fail(opened.error());
  std::shared_ptr<quic::Stream> stream = *opened;
  // Runs on the home worker (DialUDP), where the stream may be used directly.
  auto exchange = [](quic::Stream& s) -> Task<Result<ServerResponse>> {
    ClientRequest request{.UDP = true};
    if (auto w = co_await WriteClientRequest(s, std::move(request)); !w) {
      co_return Fail(w.error());
    }
    co_return co_await ReadServerResponse(s);
  };
  auto response = co_await context::RunWithContext(ctx, exchange(*stream));
  if (!response || !response->OK) {
    stream->CancelRead(0);
    (void)stream->Close();
    co_return Fail(response ? Rejected(response->Message) : response.error());
  }
  auto inbox = std::make_shared<Inbox>(UDPQueue);
  const uint32_t id = response->UDPSessionID;
  link->sessions.Replace(id, inbox);
  // The session lives as long as its stream: when the server ends it, reads fail "closed".
  Spawn(options_.home,
        [](std::shared_ptr<Link> link, std::shared_ptr<quic::Stream> stream, uint32_t id,
           std::shared_ptr<Inbox> inbox) -> Task<void> {
          std::vector<uint8_t> sink(1024);
          while (co_await stream->Read(sink)) {
          }
          link->sessions.End(id, inbox);
        }(link, stream, id, inbox));
  co_return std::unique_ptr<net::PacketConn>(
      std::make_unique<Session>(link, stream, id, inbox, options_.home));
}

Task<Result<std::unique_ptr<net::Conn>>> Client::DialTCP(context::ContextPtr ctx, std::string host,
                                                         uint16_t port) {
  co_return co_await RunOn(options_.home, OpenTCP(std::move(ctx), std::move(host), port));
}

Task<Result<std::unique_ptr<net::PacketConn>>> Client::DialUDP(context::ContextPtr ctx) {
  co_return co_await RunOn(options_.home, OpenUDP(std::move(ctx)));
}

}  // namespace tessik::transport::hysteria::core
