#include "common/callback/callback.h"

namespace tessik::callback {

void firstWriteCallBackConn::AfterWrite(const std::optional<Error>& error) {
  if (written_) return;
  written_ = true;
  if (callback_) callback_(error);
}

net::Awaitable<Result<size_t>> firstWriteCallBackConn::Write(std::span<const uint8_t> bytes) {
  auto n = co_await inner_->Write(bytes);
  AfterWrite(n ? std::nullopt : std::optional<Error>(n.error()));
  co_return n;
}

net::Awaitable<Status> firstWriteCallBackConn::WriteBuffer(buf::IOBuffer buffer) {
  auto status = co_await inner_->WriteBuffer(std::move(buffer));
  AfterWrite(status ? std::nullopt : std::optional<Error>(status.error()));
  co_return status;
}

Status closeCallbackPacketConn::Close() {
  closeOnce_.Do([this] {
    if (closeFunc_) closeFunc_();
  });
  return inner_->Close();
}

std::unique_ptr<constant::Conn> NewFirstWriteCallBackConn(std::unique_ptr<constant::Conn> conn,
                                                          FirstWriteFunc callback) {
  return std::make_unique<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

std::unique_ptr<constant::Conn> NewCloseCallbackConn(std::unique_ptr<constant::Conn> conn,
                                                     CloseFunc close_func) {
  return std::make_unique<closeCallbackConn<>>(std::move(conn), std::move(close_func));
}

std::unique_ptr<constant::PacketConn> NewCloseCallbackPacketConn(
    std::unique_ptr<constant::PacketConn> conn, CloseFunc close_func) {
  return std::make_unique<closeCallbackPacketConn>(std::move(conn), std::move(close_func));
}

}  // namespace tessik::callback
