#include "transport/tuic/types/server_handler.h"

#include "transport/hysteria2/pumped_stream.h"

namespace tessik::tuic {

bool ServerHandler::Decide(bool ok, std::string user) {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    user_ = std::move(user);
    authOk_.store(ok);
    decided_.CountDown();
  });
  return first;
}

void ServerHandler::HandleTimeout() {
  if (Decide(false, "")) {
    (void)conn_->CloseWithError(kCloseAuthTimeout, kReasonAuthTimeout);
  }
}

void ServerHandler::Settle() {
  (void)Decide(false, "");
}

Task<bool> ServerHandler::WaitAuth() {
  (void)co_await decided_.Wait();
  co_return authOk_.load();
}

Status ServerHandler::HandOnStream(const HandleTcpFn& handleTcp, std::unique_ptr<net::Conn> conn,
                                   socks5::Addr target, std::string user) const {
  return handleTcp(std::make_unique<transport::hysteria2::PumpedStream>(
                       std::move(conn), home_, transport::hysteria2::RelayWorkerBeside(home_)),
                   std::move(target), std::move(user));
}

net::Addr ServerHandler::SourceOf(uint32_t assocId) const {
  return net::NewCustomAddr("tuic", fmt::format("tuic-{}-{}", uuid_, assocId), conn_->RemoteAddr());
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace tessik::tuic
