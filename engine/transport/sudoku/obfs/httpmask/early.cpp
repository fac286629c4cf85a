#include "transport/sudoku/obfs/httpmask/early.h"

namespace tessik::sudoku::httpmask {

EarlyUserHash EarlyHandshakeUserHash(net::Layer* conn) {
  auto* early = net::LayerCast<HTTPMaskEarlyHandshakeUserHashConn>(conn);
  if (early == nullptr) return {};
  return {early->HTTPMaskEarlyHandshakeUserHash(), true};
}

Task<Result<std::unique_ptr<net::Conn>>> applyEarlyHandshakeOrUpgrade(
    std::unique_ptr<net::Conn> conn, const std::shared_ptr<ClientEarlyHandshake>& early,
    const TunnelUpgradeFunc& upgrade) {
  if (early && early->WrapConn && (!early->Ready || early->Ready())) {
    auto wrapped = early->WrapConn(std::move(conn));
    if (!wrapped) co_return Fail(wrapped.error());
    co_return std::move(*wrapped);
  }
  if (!upgrade) co_return std::move(conn);
  auto upgraded = co_await upgrade(std::move(conn));
  if (!upgraded) co_return Fail(upgraded.error());
  co_return std::move(*upgraded);
}

}  // namespace tessik::sudoku::httpmask
