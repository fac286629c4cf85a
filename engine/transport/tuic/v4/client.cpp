#include "transport/tuic/v4/client.h"

#include <random>

#include "common/net/stream_wrappers.h"
#include "constant/metadata.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::tuic::v4 {

const Error& ErrConnectFailed() {
  static const Error& e = *new Error(Error::Sentinel("connect failed"));
  return e;
}

Status Association::CheckSize(size_t size) const {
  const size_t limit = P().mode == UdpRelayMode::Native ? P().maxUdpRelayPacketSize : 0xFFFF;
  if (size > limit) {
    return Fail(Error::WithCause(fmt::format("quic: datagram too large, at most {} bytes", limit),
                                 quic::ErrDatagramTooLarge()));
  }
  return {};
}

Task<Status> Association::Send(std::span<const uint8_t> payload, const Address& to) {
  Packet p;
  p.assocId = P().id;
  p.addr = to;
  p.data.assign(payload.begin(), payload.end());
  std::vector<uint8_t> buffer;
  if (auto st = p.AppendTo(buffer); !st) co_return Fail(st.error());
  co_return co_await SendEncoded(P().conn, buffer, P().mode == UdpRelayMode::Native);
}

Task<Result<std::pair<std::vector<uint8_t>, Address>>> Association::NextPacket() {
  for (;;) {
    auto bytes = co_await NextQueued();
    if (!bytes) co_return Fail(bytes.error());
    SpanReader reader(*bytes);
    auto packet = co_await ReadPacket(reader);
    if (packet) co_return std::pair{std::move(packet->data), std::move(packet->addr)};
  }
}

namespace {

class ClientImpl final : public ClientCore {
 public:
  ClientImpl(const ClientOption& option, bool udp, DialFunc dial, asio::any_io_executor home)
      : ClientCore(CoreSettings{.maxOpenStreams = std::max<int64_t>(1, option.maxOpenStreams),
                                .udp = udp,
                                .mode = option.udpRelayMode,
                                .releaseDelay = option.releaseDelay,
                                .name = "TuicV4"},
                   std::move(dial), std::move(home)),
        option_(option) {}

  Task<Result<std::unique_ptr<net::Conn>>> Dial(context::ContextPtr ctx,
                                                constant::MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<net::PacketConn>>> Listen(context::ContextPtr ctx,
                                                        constant::MetadataPtr metadata) override;

 protected:
  void StartConnection(const ConnPtr& conn) override;

 private:
  Task<void> SendAuthentication(ConnPtr conn);
  Task<void> OnUniStream(ConnPtr conn, std::shared_ptr<quic::Stream> stream);
  Task<void> OnDatagram(ConnPtr conn, std::vector<uint8_t> datagram);

  ClientOption option_;
};

Task<void> ClientImpl::SendAuthentication(ConnPtr conn) {
  std::optional<Error> failure;
  auto stream = conn->OpenUniStream();
  if (!stream) {
    failure = stream.error();
  } else {
    std::vector<uint8_t> buffer;
    Authenticate{option_.token}.AppendTo(buffer);
    if (auto written = co_await (*stream)->Write(buffer); !written) failure = written.error();
    (void)(*stream)->Close();
  }
  DeferQuicConn(conn, failure);
}

Task<void> ClientImpl::OnUniStream(ConnPtr conn, std::shared_ptr<quic::Stream> stream) {
  net::BufReader buffered(stream.get());
  BufReaderSource reader(buffered);
  std::optional<Error> failure;
  auto head = co_await ReadCommandHead(reader);
  if (!head) {
    failure = head.error();
  } else if (head->type == kPacket) {
    auto packet = co_await ReadPacketWithHead(*head, reader);
    if (!packet) {
      failure = packet.error();
    } else {
      std::vector<uint8_t> bytes;
      if (packet->AppendTo(bytes)) Deliver(packet->assocId, std::move(bytes));
    }
  }
  if (failure && !Is(*failure, ErrEOF())) DeferQuicConn(conn, failure);
  stream->CancelRead(0);
}

Task<void> ClientImpl::OnDatagram(ConnPtr conn, std::vector<uint8_t> datagram) {
  SpanReader reader(datagram);
  auto packet = co_await ReadPacket(reader);
  if (!packet) co_return DeferQuicConn(conn, packet.error());
  if (Settings().udp && Settings().mode == UdpRelayMode::Native) {
    Deliver(packet->assocId, std::move(datagram));
  }
}

void ClientImpl::StartConnection(const ConnPtr& conn) {
  auto self = std::static_pointer_cast<ClientImpl>(shared_from_this());
  Spawn(Home(), [self, conn]() -> Task<void> { co_await self->SendAuthentication(conn); });
  auto onStream = [self](ConnPtr c, std::shared_ptr<quic::Stream> s) -> Task<void> {
    co_await self->OnUniStream(std::move(c), std::move(s));
  };
  auto onDatagram = [self](ConnPtr c, std::vector<uint8_t> d) -> Task<void> {
    co_await self->OnDatagram(std::move(c), std::move(d));
  };
  RunReceivers(conn, Settings().udp && Settings().mode == UdpRelayMode::Quic, onStream, onDatagram);
}

// Reads the server's Response on `conn` (a BufferedConn), within the request time-out.
Task<Status> CheckResponse(net::Conn& conn, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) (void)conn.SetReadDeadline(net::DeadlineAfter(timeout));
  auto* buffered = dynamic_cast<net::BufferedConn*>(&conn);
  BufReaderSource reader(*buffered->Reader());
  auto response = co_await ReadResponse(reader);
  if (!response) {
    (void)conn.Close();
    co_return Fail(response.error());
  }
  if (response->IsFailed()) {
    (void)conn.Close();
    co_return Fail(ErrConnectFailed());
  }
  (void)conn.SetReadDeadline(net::kNoDeadline);
  co_return Status{};
}

Task<Result<std::unique_ptr<net::Conn>>> ClientImpl::Dial(context::ContextPtr ctx,
                                                          constant::MetadataPtr metadata) {
  auto conn = co_await GetQuicConn(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  if (auto st = TakeStream(); !st) co_return Fail(st.error());
  auto address = Address::FromMetadata(*metadata);
  if (!address) {
    ReturnStream();
    co_return Fail(address.error());
  }
  std::vector<uint8_t> buffer;
  Connect{*address}.AppendTo(buffer);
  auto stream = (*conn)->OpenStream();
  if (!stream) {
    ReturnStream();
    DeferQuicConn(*conn, stream.error());
    co_return Fail(stream.error());
  }
  auto self = shared_from_this();
  ConnPtr held = *conn;
  auto raw = std::make_unique<StreamConn>(Home(), std::move(*stream), held->LocalAddr(),
                                          held->RemoteAddr(),
                                          [self, held] { self->ReleaseStreamLater(held); });
  if (auto written = co_await raw->Write(buffer); !written) {
    (void)raw->Close();
    DeferQuicConn(held, written.error());
    co_return Fail(written.error());
  }
  auto result = net::NewBufferedConn(std::move(raw));
  const auto timeout = option_.requestTimeout;
  if (option_.fastOpen) {
    net::Conn* target = result.get();
    co_return net::NewEarlyConn(std::move(result), [target, timeout]() -> Task<Status> {
      co_return co_await CheckResponse(*target, timeout);
    });
  }
  if (auto st = co_await CheckResponse(*result, timeout); !st) co_return Fail(st.error());
  co_return std::move(result);
}

uint32_t RandomId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

Task<Result<std::unique_ptr<net::PacketConn>>> ClientImpl::Listen(context::ContextPtr ctx,
                                                                  constant::MetadataPtr) {
  auto conn = co_await GetQuicConn(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  if (auto st = TakeStream(); !st) co_return Fail(st.error());
  auto inbox = std::make_shared<Inbox>(kAssociationQueue);
  const uint32_t id = AddAssociation(inbox, RandomId);
  auto self = shared_from_this();
  ConnPtr held = *conn;
  tuic::Association::Params params;
  params.id = id;
  params.conn = held;
  params.home = Home();
  params.inbox = inbox;
  params.mode = option_.udpRelayMode;
  params.maxUdpRelayPacketSize = option_.maxUdpRelayPacketSize;
  params.deferQuicConn = [self](const ConnPtr& c, const std::optional<Error>& e) {
    self->DeferQuicConn(c, e);
  };
  params.closeDefer = [self, held, id] {
    self->RemoveAssociation(id);
    self->ReleaseStreamLater(held);
  };
  Dissociate{id}.AppendTo(params.dissociate);
  co_return std::unique_ptr<net::PacketConn>(std::make_unique<Association>(std::move(params)));
}

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOption& option, bool udp, DialFunc dial,
                                  asio::any_io_executor home) {
  return std::make_shared<ClientHandle>(
      std::make_shared<ClientImpl>(option, udp, std::move(dial), std::move(home)));
}

}  // namespace tessik::tuic::v4
