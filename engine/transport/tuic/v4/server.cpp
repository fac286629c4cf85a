#include "transport/tuic/v4/server.h"

#include <unordered_map>

namespace tessik::tuic::v4 {

namespace {

class Handler final : public ServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> option, ConnPtr conn, asio::any_io_executor home,
          std::string connUuid)
      : ServerHandler(std::move(conn), std::move(home), std::move(connUuid)),
        option_(std::move(option)) {}

  bool HandleMessageNow(std::vector<uint8_t>& datagram) override {
    // VER TYPE ASSOC_ID: the association is all the connection's worker looks for.
    if (datagram.size() < 6 || datagram[1] != kPacket) return true;
    const uint32_t id = uint32_t{datagram[2]} << 24 | uint32_t{datagram[3]} << 16 |
                        uint32_t{datagram[4]} << 8 | datagram[5];
    if (auto input = InputOf(id)) Enqueue(input, datagram, UdpRelayMode::Native);
    return true;
  }

  Task<Status> HandleMessage(std::vector<uint8_t> datagram) override {
    SpanReader reader(datagram);
    auto packet = v4::ParsePacket(reader);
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
    // The Response says the request was taken over, not that the destination answered, so
    // it goes out before the stream is handed on.
    net::Conn* stream = conn.get();
    std::unique_ptr<net::Conn> held = std::move(conn);
    std::vector<uint8_t> reply;
    Response{kResponseSucceeded}.AppendTo(reply);
    if (auto written = co_await stream->Write(reply); !written) {
      (void)stream->Close();
      co_return Fail(written.error());
    }
    if (auto st = HandOnStream(option_->handleTcp, std::move(held), connect->addr.SocksAddr(), "");
        !st) {
      co_return Fail(st.error());
    }
    co_return Status{};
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
        for (const auto& token : option_->tokens) accepted |= ConstantTimeEqual(token, auth->tkn);
        if (Decide(accepted, "") && !accepted) {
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
  std::shared_ptr<AssociationInput> InputOf(uint32_t assocId) {
    return ServerHandler::InputOf(mu_, inputs_, assocId);
  }

  std::optional<Task<Status>> Deliver(AssociationInput& input, AssociationInput::Item& item,
                                      AssociationInput::Item* /*next*/,
                                      bool& /*tookNext*/) override {
    SpanReader reader(item.bytes);
    auto packet = v4::ParsePacket(reader);
    if (!packet) return std::nullopt;
    KeepReplyPath<Association>(input.path, packet->assocId, item.mode,
                               option_->maxUdpRelayPacketSize, input.writeClosed);
    return HandOnPacket(option_->handleUdp, input.path, packet->addr, std::move(packet->data));
  }

  std::shared_ptr<const ServerOption> option_;
  std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<AssociationInput>> inputs_;
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option,
                                                ConnPtr conn, asio::any_io_executor home,
                                                std::string connUuid) {
  return std::make_unique<Handler>(std::move(option), std::move(conn), std::move(home),
                                   std::move(connUuid));
}

}  // namespace tessik::tuic::v4
