#include "transport/tuic/v5/server.h"

#include <unordered_map>

namespace tessik::tuic::v5 {

std::string UuidText(const Uuid& u) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
      u[15]);
}

namespace {

struct UdpInput final : AssociationInput {
  using AssociationInput::AssociationInput;
  DeFragger defragger;  // the drain's alone
};

class Handler final : public ServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> option, ConnPtr conn, asio::any_io_executor home,
          std::string connUuid)
      : ServerHandler(std::move(conn), std::move(home), std::move(connUuid)),
        option_(std::move(option)) {}

  bool HandleMessageNow(std::vector<uint8_t>& datagram) override {
    // VER TYPE ASSOC_ID: the association is all the connection's worker looks for.
    if (datagram.size() < 4 || datagram[1] != kPacket) return true;
    if (auto input = InputOf(static_cast<uint16_t>(datagram[2] << 8 | datagram[3]))) {
      Enqueue(input, datagram, UdpRelayMode::Native);
    }
    return true;
  }

  Task<Status> HandleMessage(std::vector<uint8_t> datagram) override {
    SpanReader reader(datagram);
    auto head = ParseCommandHead(reader);
    if (!head) co_return Fail(head.error());
    if (head->type != kPacket) co_return Status{};
    auto packet = ParsePacketWithHead(*head, reader);
    if (!packet) co_return Fail(packet.error());
    if (!AuthOk() && !co_await WaitAuth()) co_return Status{};
    if (auto input = InputOf(packet->assocId)) Enqueue(input, datagram, UdpRelayMode::Native);
    co_return Status{};
  }

  Task<Status> HandleStream(std::unique_ptr<net::Conn> conn) override {
    auto* buffered = dynamic_cast<net::BufferedConn*>(conn.get());
    BufReaderSource reader(*buffered->Reader());
    auto connect = co_await ReadConnect(reader);
    if (!connect) co_return Fail(connect.error());
    if (!co_await WaitAuth()) co_return conn->Close();
    co_return HandOnStream(option_->handleTcp, std::move(conn), connect->addr.SocksAddr(), User());
  }

  Task<Status> HandleUniStream(net::BufReader& buffered) override {
    BufReaderSource reader(buffered);
    auto head = co_await ReadCommandHead(reader);
    if (!head) co_return Fail(head.error());
    switch (head->type) {
      case kAuthenticate: {
        auto auth = co_await ReadAuthenticateWithHead(*head, reader);
        if (!auth) co_return Fail(auth.error());
        bool accepted = false;
        if (auto user = option_->users.find(auth->uuid); user != option_->users.end()) {
          auto token = GenToken(*conn_, auth->uuid, user->second);
          if (!token) co_return Fail(token.error());
          accepted = ConstantTimeEqual(*token, auth->token);
        }
        if (Decide(accepted, UuidText(accepted ? auth->uuid : Uuid{})) && !accepted) {
          (void)conn_->CloseWithError(kCloseAuthFailed, kReasonAuthFailed);
        }
        co_return Status{};
      }
      case kPacket: {
        auto packet = co_await ReadPacketWithHead(*head, reader);
        if (!packet) co_return Fail(packet.error());
        if (!AuthOk() && !co_await WaitAuth()) co_return Status{};
        // Queued as a datagram would be: the association's packets go on in one place.
        std::vector<uint8_t> bytes;
        if (auto st = packet->AppendTo(bytes); !st) co_return Fail(st.error());
        if (auto input = InputOf(packet->assocId)) Enqueue(input, bytes, UdpRelayMode::Quic);
        co_return Status{};
      }
      case kDissociate: {
        auto dissociate = co_await ReadDissociateWithHead(*head, reader);
        if (!dissociate) co_return Fail(dissociate.error());
        std::lock_guard lock(mu_);
        if (auto found = inputs_.find(dissociate->assocId); found != inputs_.end()) {
          found->second->writeClosed->store(true);
          inputs_.erase(found);
        }
        co_return Status{};
      }
      default:
        co_return Status{};
    }
  }

 private:
  std::shared_ptr<UdpInput> InputOf(uint16_t assocId) {
    return ServerHandler::InputOf(mu_, inputs_, assocId);
  }

  std::optional<Task<Status>> Deliver(AssociationInput& base, AssociationInput::Item& item,
                                      AssociationInput::Item* next, bool& tookNext) override {
    auto& input = static_cast<UdpInput&>(base);
    SpanReader reader(item.bytes);
    auto head = ParseCommandHead(reader);
    if (!head) return std::nullopt;
    if (auto whole = WholeOfTwo(*head, reader, item.mode, next)) {
      tookNext = true;
      KeepReplyPath<Association>(input.path, whole->head.assocId, item.mode,
                                 option_->maxUdpRelayPacketSize, input.writeClosed);
      return HandOnPacket(option_->handleUdp, input.path, whole->head.addr,
                          std::move(whole->head.data), true);
    }
    auto packet = ParsePacketWithHead(*head, reader, &item.bytes);
    if (!packet) return std::nullopt;
    auto whole = input.defragger.Feed(std::move(*packet));
    if (!whole) return std::nullopt;
    KeepReplyPath<Association>(input.path, whole->assocId, item.mode,
                               option_->maxUdpRelayPacketSize, input.writeClosed);
    return HandOnPacket(option_->handleUdp, input.path, whole->addr, std::move(whole->data));
  }

  // The whole packet when the packet read from `reader` is the first of two fragments and
  // `next` the second: both payloads go into one buffer, without the reassembly's own copies
  // of each (whatever the reassembly holds of that packet id is left to its bounds).
  static std::optional<PacketView> WholeOfTwo(CommandHead head, SpanReader reader,
                                              UdpRelayMode mode, AssociationInput::Item* next) {
    if (next == nullptr || next->mode != mode) return std::nullopt;
    auto first = ParsePacketView(head, reader);
    if (!first || first->head.fragTotal != 2 || first->head.fragId != 0) return std::nullopt;
    SpanReader after(next->bytes);
    auto nextHead = ParseCommandHead(after);
    if (!nextHead) return std::nullopt;
    auto second = ParsePacketView(*nextHead, after);
    if (!second || second->head.fragTotal != 2 || second->head.fragId != 1 ||
        second->head.pktId != first->head.pktId || second->head.assocId != first->head.assocId) {
      return std::nullopt;
    }
    auto& data = first->head.data;
    data = TakePacketBuffer();
    data.reserve(first->payload.size() + second->payload.size());
    data.assign(first->payload.begin(), first->payload.end());
    data.insert(data.end(), second->payload.begin(), second->payload.end());
    first->head.fragTotal = 1;
    return std::move(*first);
  }

  std::shared_ptr<const ServerOption> option_;
  std::mutex mu_;
  std::unordered_map<uint16_t, std::shared_ptr<UdpInput>> inputs_;
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option,
                                                ConnPtr conn, asio::any_io_executor home,
                                                std::string connUuid) {
  return std::make_unique<Handler>(std::move(option), std::move(conn), std::move(home),
                                   std::move(connUuid));
}

}  // namespace tessik::tuic::v5
