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

struct UdpInput {
  std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
  DeFragger defragger;
  ReplyPath path;
};

class Handler final : public ServerHandler {
 public:
  Handler(std::shared_ptr<const ServerOption> option, ConnPtr conn, asio::any_io_executor home,
          std::string connUuid)
      : ServerHandler(std::move(conn), std::move(home), std::move(connUuid)),
        option_(std::move(option)) {}

  bool HandleMessageNow(std::vector<uint8_t>& datagram,
                        std::optional<Task<Status>>& handOver) override {
    SpanReader reader(datagram);
    auto head = ParseCommandHead(reader);
    if (!head || head->type != kPacket) return true;
    auto packet = ParsePacketWithHead(*head, reader, &datagram);
    if (!packet) return true;
    if (auto ready = Ready(std::move(*packet), UdpRelayMode::Native)) {
      handOver.emplace(HandOnPacket(option_->handleUdp, ready->path, ready->to,
                                    std::move(ready->data)));
    }
    return true;
  }

  Task<Status> HandleMessage(std::vector<uint8_t> datagram) override {
    SpanReader reader(datagram);
    auto head = ParseCommandHead(reader);
    if (!head) co_return Fail(head.error());
    if (head->type != kPacket) co_return Status{};
    auto packet = ParsePacketWithHead(*head, reader, &datagram);
    if (!packet) co_return Fail(packet.error());
    co_return co_await ParsePacket(std::move(*packet), UdpRelayMode::Native);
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
        co_return co_await ParsePacket(std::move(*packet), UdpRelayMode::Quic);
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
  Task<Status> ParsePacket(Packet packet, UdpRelayMode mode) {
    if (!AuthOk() && !co_await WaitAuth()) co_return Status{};
    auto ready = Ready(std::move(packet), mode);
    if (!ready) co_return Status{};
    co_return co_await HandOnPacket(option_->handleUdp, ready->path, ready->to,
                                    std::move(ready->data));
  }

  // A packet whole, with the reply path of its association.
  struct ReadyPacket {
    ReplyPath path;
    Address to;
    std::vector<uint8_t> data;
  };

  // The packet of an authenticated connection through its association's reassembly: the
  // whole packet it completes, if any.
  std::optional<ReadyPacket> Ready(Packet packet, UdpRelayMode mode) {
    std::shared_ptr<UdpInput> input;
    {
      std::lock_guard lock(mu_);
      auto& slot = inputs_[packet.assocId];
      if (!slot) slot = std::make_shared<UdpInput>();
      input = slot;
    }
    if (input->writeClosed->load()) return std::nullopt;
    auto whole = input->defragger.Feed(std::move(packet));
    if (!whole) return std::nullopt;
    ReadyPacket ready;
    {
      std::lock_guard lock(mu_);
      KeepReplyPath<Association>(input->path, whole->assocId, mode, option_->maxUdpRelayPacketSize,
                                 input->writeClosed);
      ready.path = input->path;
    }
    ready.to = std::move(whole->addr);
    ready.data = std::move(whole->data);
    return ready;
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
