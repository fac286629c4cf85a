#include "transport/tuic/v5/client.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <random>

#include "constant/metadata.h"

namespace tessik::tuic::v5 {

namespace {

uint32_t RandomBelow(uint32_t bound) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng);
}

// A datagram's bytes are built here and copied by SendDatagram before anything suspends, so
// that a packet's send allocates no buffer of its own.
std::vector<uint8_t>& SendScratch() {
  thread_local std::vector<uint8_t> scratch;
  scratch.clear();
  return scratch;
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
  spareOrder_.splice(spareOrder_.end(), order_, it->second.place);
  auto node = bags_.extract(it);
  auto& frags = node.mapped().frags;
  frags.clear();
  // A packet of many fragments (rare, and a peer's choice) leaves no large table behind.
  if (frags.capacity() > kSpareFrags) frags.shrink_to_fit();
  if (spare_.size() < kMaxPackets) spare_.push_back(std::move(node));
}

DeFragger::BagMap::iterator DeFragger::NewBag(uint16_t pktId) {
  BagMap::iterator it;
  if (spare_.empty()) {
    it = bags_.try_emplace(pktId).first;
  } else {
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = pktId;
    it = bags_.insert(std::move(node)).position;
  }
  Bag& bag = it->second;
  bag.count = 0;
  bag.bytes = 0;
  if (spareOrder_.empty()) {
    bag.place = order_.insert(order_.end(), pktId);
  } else {
    bag.place = spareOrder_.begin();
    *bag.place = pktId;
    order_.splice(order_.end(), spareOrder_, bag.place);
  }
  return it;
}

std::optional<Packet> DeFragger::Feed(Packet p) {
  if (p.fragTotal < 2) return p;
  if (p.fragId >= p.fragTotal) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto now = Now();
  const uint64_t fed = ++fed_;
  while (!order_.empty()) {
    auto stale = bags_.find(order_.front());
    if (now - stale->second.lastUse <= kExpiry && fed - stale->second.lastFed <= kStaleAfter) {
      break;
    }
    Drop(stale);
  }
  auto it = bags_.find(p.pktId);
  if (it == bags_.end()) {
    it = NewBag(p.pktId);
  } else {
    order_.splice(order_.end(), order_, it->second.place);
  }
  Bag& bag = it->second;
  bag.lastUse = now;
  bag.lastFed = fed;
  const Packet* held = bag.frags.size() == p.fragTotal && bag.frags[p.fragId]
                           ? &*bag.frags[p.fragId]
                           : nullptr;
  if (held && std::ranges::equal(held->data, p.data)) return std::nullopt;  // a duplicate
  if (bag.frags.size() != p.fragTotal || held) {
    bytes_ -= bag.bytes;
    bag.frags.assign(p.fragTotal, std::nullopt);
    bag.count = 0;
    bag.bytes = 0;
  }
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
  // Over a bound: the packets used longest ago go first, never the one just fed (the last).
  while ((bags_.size() > kMaxPackets || bytes_ > kMaxBytes) && order_.size() > 1) {
    Drop(bags_.find(order_.front()));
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
  return FragWriteNative(conn, p, p.data, fragSize);
}

namespace {

// The bytes of `total` fragments of a payload of `size`: the address rides in the first only.
size_t FragmentsLen(const Packet& head, size_t size, size_t total) {
  return size + total * 10 + head.addr.BytesLen(true) +
         (total - 1) * Address::None().BytesLen(true);
}

// FragWriteNative without a coroutine of its own: nothing in it waits, and a coroutine frame
// was an allocation for every fragmented packet.
Status WriteFragments(const ConnPtr& conn, const Packet& head, std::span<const uint8_t> payload,
                      size_t fragSize) {
  if (fragSize < 1) return Fail(TooLarge(0));
  const size_t total = (payload.size() + fragSize - 1) / fragSize;
  if (total > 255) {
    return Fail(Error::WithCause(
        fmt::format("tuic: a payload of {} bytes needs more than 255 fragments of {} bytes",
                    payload.size(), fragSize),
        quic::ErrDatagramTooLarge()));
  }
  // Every fragment back to back, then sent together: one lost makes the others useless, so
  // they are queued only when they all fit. Under a flood the queue is full for most packets:
  // their room is known before a byte of them is built.
  const size_t size = FragmentsLen(head, payload.size(), total);
  if (!conn->DatagramRoom(size)) return Status{};  // lost as a whole
  std::vector<uint8_t>& buffer = SendScratch();
  buffer.reserve(size);
  std::array<uint32_t, 255> ends{};
  Packet frag;
  frag.assocId = head.assocId;
  frag.pktId = head.pktId;
  frag.fragTotal = static_cast<uint8_t>(total);
  for (size_t i = 0; i < total; ++i) {
    frag.fragId = static_cast<uint8_t>(i);
    frag.addr = i == 0 ? head.addr : Address::None();
    const size_t begin = i * fragSize;
    const size_t end = std::min(payload.size(), begin + fragSize);
    if (auto st = AppendPacket(buffer, frag, payload.subspan(begin, end - begin)); !st) {
      return Fail(st.error());
    }
    ends[i] = static_cast<uint32_t>(buffer.size());
  }
  assert(buffer.size() == size);  // the room asked for is the room used
  size_t at = 0;
  for (size_t i = 0; i < total; ++i) {
    if (auto st = conn->SendDatagram(std::span(buffer).subspan(at, ends[i] - at)); !st) {
      return Fail(st.error());
    }
    at = ends[i];
  }
  return Status{};
}

}  // namespace

Task<Status> FragWriteNative(const ConnPtr& conn, const Packet& head,
                             std::span<const uint8_t> payload, size_t fragSize) {
  co_return WriteFragments(conn, head, payload, fragSize);
}

Status Association::CheckSize(size_t size) const {
  if (size > 0xFFFF) return Fail(TooLarge(0xFFFF));
  return {};
}

Task<Status> Association::Send(const Params& params, std::span<const uint8_t> payload,
                               const Address& to) {
  if (params.mode != UdpRelayMode::Quic) co_return SendNative(params, payload, to);
  Packet p;
  p.assocId = static_cast<uint16_t>(params.id);
  p.pktId = static_cast<uint16_t>(RandomBelow(0x10000));
  p.addr = to;
  std::vector<uint8_t> buffer;
  if (auto st = AppendPacket(buffer, p, payload); !st) co_return Fail(st.error());
  co_return co_await SendEncoded(params.conn, buffer, false);
}

Status Association::SendNative(const Params& params, std::span<const uint8_t> payload,
                               const Address& to) {
  // The payload stays where it is (the caller awaits the send): only its copy into the
  // datagram's buffer is made.
  Packet p;
  p.assocId = static_cast<uint16_t>(params.id);
  p.pktId = static_cast<uint16_t>(RandomBelow(0x10000));
  p.addr = to;
  Status sent = {};
  if (payload.size() > params.maxUdpRelayPacketSize) {
    sent = WriteFragments(params.conn, p, payload, params.maxUdpRelayPacketSize);
  } else {
    std::vector<uint8_t>& buffer = SendScratch();
    buffer.reserve(p.BytesLen() + payload.size());
    if (auto st = AppendPacket(buffer, p, payload); !st) return Fail(st.error());
    sent = params.conn->SendDatagram(buffer);
  }
  if (!sent && Is(sent.error(), quic::ErrDatagramTooLarge())) {
    // The path carries less than the configured size now: fragment once more to what fits.
    if (auto fits = quic::DatagramFitsOf(sent.error()); fits && *fits > kPacketOverhead) {
      return WriteFragments(params.conn, p, payload, *fits - kPacketOverhead);
    }
  }
  return sent;
}

Task<Result<std::pair<std::vector<uint8_t>, Address>>> Association::NextPacket() {
  for (;;) {
    auto bytes = co_await NextQueued();
    if (!bytes) co_return Fail(bytes.error());
    SpanReader reader(*bytes);
    auto packet = v5::ParsePacket(reader);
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
                                .maxUdpRelayPacketSize = option.maxUdpRelayPacketSize,
                                .name = "TuicV5"},
                   std::move(dial), std::move(home)),
        option_(option) {}

  Task<Result<std::unique_ptr<net::Conn>>> Dial(context::ContextPtr ctx,
                                                constant::MetadataPtr metadata) override {
    auto connect = [](const Address& a, std::vector<uint8_t>& out) { Connect{a}.AppendTo(out); };
    co_return co_await OpenRequestStream(std::move(ctx), *metadata, connect);
  }

  Task<Result<std::unique_ptr<net::PacketConn>>> Listen(context::ContextPtr ctx,
                                                        constant::MetadataPtr) override {
    auto draw = [] { return RandomBelow(65535); };
    auto dissociate = [](uint32_t id, std::vector<uint8_t>& out) {
      Dissociate{static_cast<uint16_t>(id)}.AppendTo(out);
    };
    auto make = [](AssociationParams params) -> std::unique_ptr<net::PacketConn> {
      return std::make_unique<Association>(std::move(params));
    };
    co_return co_await OpenAssociation(std::move(ctx), draw, dissociate, make);
  }

 protected:
  Task<void> SendAuthentication(ConnPtr conn) override {
    std::optional<Error> failure;
    auto stream = conn->OpenUniStream();
    // The token comes from the exporter, so after the handshake: the streams of a 0-RTT
    // connection go first, and the server holds them until this Authenticate.
    Status handshake = co_await conn->HandshakeComplete();
    if (!stream) {
      failure = stream.error();
    } else if (!handshake) {
      failure = handshake.error();
      (*stream)->CancelWrite(0);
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

  Task<Result<std::optional<Received>>> ReadPacketCommand(Reader& reader) override {
    return ReadReceivedPacket(reader, kPacket, &ReadPacketWithHead);
  }

 private:
  ClientOption option_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOption& option, bool udp, DialFunc dial,
                                  asio::any_io_executor home) {
  return std::make_shared<ClientHandle>(
      std::make_shared<ClientImpl>(option, udp, std::move(dial), std::move(home)));
}

}  // namespace tessik::tuic::v5
