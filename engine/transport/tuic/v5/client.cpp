#include "transport/tuic/v5/client.h"

#include <random>

#include "constant/metadata.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::tuic::v5 {

namespace {

uint32_t RandomBelow(uint32_t bound) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng);
}

Error TooLarge(size_t limit) {
  return Error::WithCause(fmt::format("quic: datagram too large, at most {} bytes", limit),
                          quic::ErrDatagramTooLarge());
}

}  // namespace

std::chrono::steady_clock::time_point DeFragger::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void DeFragger::Drop(std::map<uint16_t, Bag>::iterator it) {
  bytes_ -= it->second.bytes;
  bags_.erase(it);
}

std::optional<Packet> DeFragger::Feed(Packet p) {
  if (p.fragTotal < 2) return p;
  if (p.fragId >= p.fragTotal) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto now = Now();
  for (auto it = bags_.begin(); it != bags_.end();) {
    auto next = std::next(it);
    if (now - it->second.lastUse > kExpiry) Drop(it);
    it = next;
  }
  auto [it, fresh] = bags_.try_emplace(p.pktId);
  Bag& bag = it->second;
  bag.lastUse = now;
  if (bag.frags.size() != p.fragTotal) {
    bytes_ -= bag.bytes;
    bag = Bag{};
    bag.lastUse = now;
    bag.frags.resize(p.fragTotal);
  }
  if (bag.frags[p.fragId]) return std::nullopt;
  const size_t size = p.data.size();
  const uint8_t fragId = p.fragId;
  bag.frags[fragId] = std::move(p);
  bag.count++;
  bag.bytes += size;
  bytes_ += size;
  if (bag.count == bag.frags.size()) {
    Packet whole = std::move(*bag.frags[0]);
    for (size_t i = 1; i < bag.frags.size(); ++i) {
      whole.data.insert(whole.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
    }
    whole.fragTotal = 1;
    whole.fragId = 0;
    Drop(it);
    return whole;
  }
  // Over a bound: the packets used longest ago go first, never the one just fed.
  while (bags_.size() > kMaxPackets || bytes_ > kMaxBytes) {
    auto oldest = bags_.end();
    for (auto scan = bags_.begin(); scan != bags_.end(); ++scan) {
      if (scan == it) continue;
      if (oldest == bags_.end() || scan->second.lastUse < oldest->second.lastUse) oldest = scan;
    }
    if (oldest == bags_.end()) break;
    Drop(oldest);
  }
  return std::nullopt;
}

size_t DeFragger::HeldPackets() const {
  std::lock_guard lock(mu_);
  return bags_.size();
}

size_t DeFragger::HeldBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

Task<Status> FragWriteNative(const ConnPtr& conn, const Packet& p, size_t fragSize) {
  if (fragSize < 1) co_return Fail(TooLarge(0));
  const size_t total = (p.data.size() + fragSize - 1) / fragSize;
  if (total > 255) {
    co_return Fail(Error::WithCause(
        fmt::format("tuic: a payload of {} bytes needs more than 255 fragments of {} bytes",
                    p.data.size(), fragSize),
        quic::ErrDatagramTooLarge()));
  }
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < total; ++i) {
    Packet frag;
    frag.assocId = p.assocId;
    frag.pktId = p.pktId;
    frag.fragTotal = static_cast<uint8_t>(total);
    frag.fragId = static_cast<uint8_t>(i);
    frag.addr = i == 0 ? p.addr : Address::None();
    const size_t begin = i * fragSize;
    const size_t end = std::min(p.data.size(), begin + fragSize);
    frag.data.assign(p.data.begin() + static_cast<ptrdiff_t>(begin),
                     p.data.begin() + static_cast<ptrdiff_t>(end));
    buffer.clear();
    if (auto st = frag.AppendTo(buffer); !st) co_return Fail(st.error());
    if (auto st = conn->SendDatagram(buffer); !st) co_return Fail(st.error());
  }
  co_return Status{};
}

Status Association::CheckSize(size_t size) const {
  if (size > 0xFFFF) return Fail(TooLarge(0xFFFF));
  return {};
}

Task<Status> Association::Send(std::span<const uint8_t> payload, const Address& to) {
  Packet p;
  p.assocId = static_cast<uint16_t>(P().id);
  p.pktId = static_cast<uint16_t>(RandomBelow(0x10000));
  p.addr = to;
  p.data.assign(payload.begin(), payload.end());
  if (P().mode == UdpRelayMode::Quic) {
    std::vector<uint8_t> buffer;
    if (auto st = p.AppendTo(buffer); !st) co_return Fail(st.error());
    co_return co_await SendEncoded(P().conn, buffer, false);
  }
  Status sent = {};
  if (payload.size() > P().maxUdpRelayPacketSize) {
    sent = co_await FragWriteNative(P().conn, p, P().maxUdpRelayPacketSize);
  } else {
    std::vector<uint8_t> buffer;
    if (auto st = p.AppendTo(buffer); !st) co_return Fail(st.error());
    sent = P().conn->SendDatagram(buffer);
  }
  if (!sent && Is(sent.error(), quic::ErrDatagramTooLarge())) {
    // The path carries less than the configured size now: fragment once more to what fits.
    if (auto fits = quic::DatagramFitsOf(sent.error()); fits && *fits > kPacketOverhead) {
      co_return co_await FragWriteNative(P().conn, p, *fits - kPacketOverhead);
    }
  }
  co_return sent;
}

Task<Result<std::pair<std::vector<uint8_t>, Address>>> Association::NextPacket() {
  for (;;) {
    auto bytes = co_await NextQueued();
    if (!bytes) co_return Fail(bytes.error());
    SpanReader reader(*bytes);
    auto packet = co_await ReadPacket(reader);
    if (!packet) continue;
    if (auto whole = defragger_.Feed(std::move(*packet))) {
      co_return std::pair{std::move(whole->data), std::move(whole->addr)};
    }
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
                                .name = "TuicV5"},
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
  } else if (auto token = GenToken(*conn, option_.uuid, option_.password); !token) {
    failure = token.error();
    (*stream)->CancelWrite(0);
  } else {
    std::vector<uint8_t> buffer;
    Authenticate{option_.uuid, *token}.AppendTo(buffer);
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
  auto head = co_await ReadCommandHead(reader);
  if (!head) co_return DeferQuicConn(conn, head.error());
  if (head->type != kPacket) co_return;
  auto packet = co_await ReadPacketWithHead(*head, reader);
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
  auto result = std::make_unique<StreamConn>(Home(), std::move(*stream), held->LocalAddr(),
                                             held->RemoteAddr(),
                                             [self, held] { self->ReleaseStreamLater(held); });
  if (auto written = co_await result->Write(buffer); !written) {
    (void)result->Close();
    DeferQuicConn(held, written.error());
    co_return Fail(written.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(result));
}

Task<Result<std::unique_ptr<net::PacketConn>>> ClientImpl::Listen(context::ContextPtr ctx,
                                                                  constant::MetadataPtr) {
  auto conn = co_await GetQuicConn(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  if (auto st = TakeStream(); !st) co_return Fail(st.error());
  auto inbox = std::make_shared<Inbox>(kAssociationQueue);
  const uint32_t id = AddAssociation(inbox, [] { return RandomBelow(65535); });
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
  Dissociate{static_cast<uint16_t>(id)}.AppendTo(params.dissociate);
  co_return std::unique_ptr<net::PacketConn>(std::make_unique<Association>(std::move(params)));
}

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOption& option, bool udp, DialFunc dial,
                                  asio::any_io_executor home) {
  return std::make_shared<ClientHandle>(
      std::make_shared<ClientImpl>(option, udp, std::move(dial), std::move(home)));
}

}  // namespace tessik::tuic::v5
