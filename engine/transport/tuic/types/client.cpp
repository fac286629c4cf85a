#include "transport/tuic/types/client.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/packet/packet.h"
#include "common/net/stream_wrappers.h"
#include "constant/metadata.h"
#include "log/log.h"
#include "transport/hysteria2/pumped_stream.h"
#include "transport/tuic/types/association.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::tuic {

ClientCore::ClientCore(CoreSettings settings, DialFunc dial, asio::any_io_executor home)
    : settings_(std::move(settings)), dial_(std::move(dial)), home_(std::move(home)) {}

Task<Result<ConnPtr>> ClientCore::GetQuicConn(context::ContextPtr ctx) {
  // A connection that ended without anybody noticing (the server's idle time-out while no
  // stream was open) is not handed out again.
  auto current = [this]() -> ConnPtr {
    std::lock_guard lock(mu_);
    if (quicConn_ && quicConn_->Closed()) quicConn_.reset();
    return quicConn_;
  };
  if (auto conn = current()) co_return conn;
  auto guard = co_await dialMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (auto conn = current()) co_return conn;
  auto conn = co_await dial_(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  StartConnection(*conn);
  {
    std::lock_guard lock(mu_);
    quicConn_ = *conn;
  }
  co_return *conn;
}

Status ClientCore::TakeStream() {
  const int64_t now = openStreams_.fetch_add(1) + 1;
  if (now >= settings_.maxOpenStreams) {
    openStreams_.fetch_sub(1);
    return Fail(ErrTooManyOpenStreams());
  }
  return {};
}

void ClientCore::ReturnStream() {
  if (openStreams_.fetch_sub(1) == 1 && closed_.load()) ForceClose(nullptr, ErrClientClosed());
}

void ClientCore::ReleaseStreamLater(ConnPtr conn) {
  auto self = shared_from_this();
  Spawn(home_, [self, conn]() -> Task<void> {
    (void)co_await SleepFor(self->settings_.releaseDelay);
    if (self->openStreams_.fetch_sub(1) == 1 && self->closed_.load()) {
      self->ForceClose(conn, ErrClientClosed());
    }
  });
}

void ClientCore::DeferQuicConn(const ConnPtr& conn, const std::optional<Error>& err) {
  if (err && IsNetworkError(*err)) ForceClose(conn, err);
}

void ClientCore::ForceClose(ConnPtr conn, const std::optional<Error>& err) {
  std::unordered_map<uint32_t, std::shared_ptr<Inbox>> inboxes;
  {
    std::lock_guard lock(mu_);
    if (!conn) conn = quicConn_;
    if (conn && conn == quicConn_) quicConn_.reset();
    inboxes.swap(inboxes_);
  }
  if (conn) {
    std::string reason = err ? err->Text() : std::string();
    RunOnSoon(home_, [conn, reason] { (void)conn->CloseWithError(kCloseForced, reason); });
  }
  for (auto& [id, inbox] : inboxes) inbox->Close();
}

void ClientCore::MarkClosed() {
  closed_.store(true);
  if (openStreams_.load() == 0) ForceClose(nullptr, ErrClientClosed());
}

uint32_t ClientCore::AddAssociation(std::shared_ptr<Inbox> inbox,
                                    const std::function<uint32_t()>& draw) {
  std::lock_guard lock(mu_);
  for (;;) {
    const uint32_t id = draw();
    if (inboxes_.try_emplace(id, inbox).second) return id;
  }
}

void ClientCore::RemoveAssociation(uint32_t id) {
  std::lock_guard lock(mu_);
  inboxes_.erase(id);
}

std::shared_ptr<Inbox> ClientCore::FindAssociation(uint32_t id) {
  std::lock_guard lock(mu_);
  auto found = inboxes_.find(id);
  return found == inboxes_.end() ? nullptr : found->second;
}

void ClientCore::Deliver(uint32_t id, std::vector<uint8_t> bytes) {
  if (auto inbox = FindAssociation(id)) (void)inbox->TrySend(std::move(bytes));
}

void ClientCore::StartConnection(const ConnPtr& conn) {
  auto self = shared_from_this();
  Spawn(home_, [self, conn]() -> Task<void> { co_await self->SendAuthentication(conn); });
  if (settings_.udp && settings_.mode == UdpRelayMode::Quic) {
    Spawn(home_, [self, conn]() -> Task<void> {
      for (;;) {
        auto stream = co_await conn->AcceptUniStream();
        if (!stream) {
          self->DeferQuicConn(conn, stream.error());
          co_return;
        }
        std::shared_ptr<quic::Stream> shared = std::move(*stream);
        Spawn(self->home_,
              [self, conn, shared]() -> Task<void> { co_await self->OnUniStream(conn, shared); });
      }
    });
  }
  Spawn(home_, [self, conn]() -> Task<void> {
    for (;;) {
      auto datagram = co_await conn->ReceiveDatagram();
      if (!datagram) {
        self->DeferQuicConn(conn, datagram.error());
        co_return;
      }
      co_await self->OnDatagram(conn, std::move(*datagram));
    }
  });
}

Task<void> ClientCore::OnUniStream(ConnPtr conn, std::shared_ptr<quic::Stream> stream) {
  net::BufReader buffered(stream.get());
  BufReaderSource reader(buffered);
  auto received = co_await ReadPacketCommand(reader);
  if (!received) {
    if (!Is(received.error(), ErrEOF())) DeferQuicConn(conn, received.error());
  } else if (*received) {
    Deliver((*received)->assocId, std::move((*received)->encoded));
  }
  stream->CancelRead(0);
}

Task<void> ClientCore::OnDatagram(ConnPtr conn, std::vector<uint8_t> datagram) {
  SpanReader reader(datagram);
  auto received = co_await ReadPacketCommand(reader);
  if (!received) co_return DeferQuicConn(conn, received.error());
  // Fragments go to the association as they came; its reader puts them together.
  if (*received && settings_.udp && settings_.mode == UdpRelayMode::Native) {
    Deliver((*received)->assocId, std::move(datagram));
  }
}

Task<Result<std::unique_ptr<net::Conn>>> ClientCore::OpenRequestStream(
    context::ContextPtr ctx, const constant::Metadata& metadata,
    const std::function<void(const Address&, std::vector<uint8_t>&)>& connect) {
  auto conn = co_await GetQuicConn(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  if (auto st = TakeStream(); !st) co_return Fail(st.error());
  auto address = Address::FromMetadata(metadata);
  if (!address) {
    ReturnStream();
    co_return Fail(address.error());
  }
  std::vector<uint8_t> buffer;
  connect(*address, buffer);
  auto stream = (*conn)->OpenStream();
  if (!stream) {
    ReturnStream();
    DeferQuicConn(*conn, stream.error());
    co_return Fail(stream.error());
  }
  auto self = shared_from_this();
  ConnPtr held = *conn;
  auto result =
      std::make_unique<StreamConn>(home_, std::move(*stream), held->LocalAddr(), held->RemoteAddr(),
                                   [self, held] { self->ReleaseStreamLater(held); });
  if (auto written = co_await result->Write(buffer); !written) {
    (void)result->Close();
    DeferQuicConn(held, written.error());
    co_return Fail(written.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(result));
}

Task<Result<std::unique_ptr<net::PacketConn>>> ClientCore::OpenAssociation(
    context::ContextPtr ctx, const std::function<uint32_t()>& draw,
    const std::function<void(uint32_t, std::vector<uint8_t>&)>& dissociate,
    const std::function<std::unique_ptr<net::PacketConn>(AssociationParams)>& make) {
  auto conn = co_await GetQuicConn(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  if (auto st = TakeStream(); !st) co_return Fail(st.error());
  auto inbox = std::make_shared<Inbox>(kAssociationQueue);
  const uint32_t id = AddAssociation(inbox, draw);
  auto self = shared_from_this();
  ConnPtr held = *conn;
  AssociationParams params;
  params.id = id;
  params.conn = held;
  params.home = home_;
  params.inbox = inbox;
  params.mode = settings_.mode;
  params.maxUdpRelayPacketSize = settings_.maxUdpRelayPacketSize;
  params.deferQuicConn = [self](const ConnPtr& c, const std::optional<Error>& e) {
    self->DeferQuicConn(c, e);
  };
  params.closeDefer = [self, held, id] {
    self->RemoveAssociation(id);
    self->ReleaseStreamLater(held);
  };
  dissociate(id, params.dissociate);
  co_return make(std::move(params));
}

ClientHandle::ClientHandle(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {
  log::Debugln("New {} Client at {}", core_->Settings().name, static_cast<const void*>(this));
}

ClientHandle::~ClientHandle() {
  log::Debugln("Close {} Client at {}", core_->Settings().name, static_cast<const void*>(this));
  core_->ForceClose(nullptr, ErrClientClosed());
}

Task<Result<std::unique_ptr<net::Conn>>> ClientHandle::DialContext(context::ContextPtr ctx,
                                                                   constant::MetadataPtr metadata) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto conn = co_await RunOn(core_->Home(), core_->Dial(std::move(ctx), std::move(metadata)));
  if (!conn) co_return Fail(conn.error());
  // A relay on another worker than the connection's takes the stream's bytes from tasks
  // there that read ahead and write out queued blocks, so that both workers run at once
  // instead of taking turns for every block read.
  if (!SameWorker(caller, core_->Home())) {
    *conn = std::make_unique<transport::hysteria2::PumpedStream>(std::move(*conn), core_->Home(),
                                                                 caller);
  }
  co_return net::NewRefConn(std::move(*conn), shared_from_this());
}

Task<Result<std::unique_ptr<net::PacketConn>>> ClientHandle::ListenPacket(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  auto conn = co_await RunOn(core_->Home(), core_->Listen(std::move(ctx), std::move(metadata)));
  if (!conn) co_return Fail(conn.error());
  co_return std::unique_ptr<net::PacketConn>(
      packet::NewRefPacketConn(std::move(*conn), shared_from_this()));
}

}  // namespace tessik::tuic
