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

  Task<Status> HandleMessage(std::vector<uint8_t> datagram) override {
    SpanReader reader(datagram);
    auto packet = v4::ParsePacket(reader);
    if (!packet) co_return Fail(packet.error());
    co_return co_await ParsePacket(std::move(*packet), UdpRelayMode::Native);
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
        co_return co_await ParsePacket(std::move(*packet), UdpRelayMode::Quic);
      }
      case kDissociate: {
        auto dissociate = co_await ReadDissociateWithHead(*head, reader);
        if (!dissociate) co_return Fail(dissociate.error());
        std::lock_guard lock(mu_);
        if (auto found = flags_.find(dissociate->assocId); found != flags_.end()) {
          found->second.writeClosed->store(true);
          flags_.erase(found);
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
    ReplyPath path;
    {
      std::lock_guard lock(mu_);
      auto& slot = flags_[packet.assocId];
      if (!slot.writeClosed) slot.writeClosed = std::make_shared<std::atomic<bool>>(false);
      if (slot.writeClosed->load()) co_return Status{};
      KeepReplyPath<Association>(slot.path, packet.assocId, mode, option_->maxUdpRelayPacketSize,
                                 slot.writeClosed);
      path = slot.path;
    }
    co_return co_await HandOnPacket(option_->handleUdp, path, packet.addr, std::move(packet.data));
  }

  std::shared_ptr<const ServerOption> option_;
  std::mutex mu_;
  struct Input {
    std::shared_ptr<std::atomic<bool>> writeClosed;
    ReplyPath path;
  };
  std::unordered_map<uint32_t, Input> flags_;
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option,
                                                ConnPtr conn, asio::any_io_executor home,
                                                std::string connUuid) {
  return std::make_unique<Handler>(std::move(option), std::move(conn), std::move(home),
                                   std::move(connUuid));
}

}  // namespace tessik::tuic::v4
