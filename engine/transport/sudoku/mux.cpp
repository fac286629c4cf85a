#include "transport/sudoku/mux.h"

#include <boost/asio/this_coro.hpp>

#include "common/format.h"
#include "common/net/home_conn.h"
#include "common/run_on.h"
#include "common/text/unicode.h"
#include "transport/sudoku/gathered_conn.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/protocol.h"

namespace tessik::sudoku {

Task<Result<std::unique_ptr<MultiplexClient>>> StartMultiplexClient(
    std::unique_ptr<net::Conn> conn) {
  if (!conn) co_return Fail(Error::New("nil conn"));
  if (auto st = co_await WriteKIPMessage(conn.get(), KIPTypeStartMux, {}); !st) {
    (void)conn->Close();
    co_return Fail(Error::Wrap(st.error(), "write mux start failed"));
  }
  // The start message keeps its two records; only the session's frames are gathered.
  auto sess = co_await multiplex::Session::NewClientSession(NewGatheredConn(std::move(conn)));
  if (!sess) co_return Fail(Error::Wrap(sess.error(), "start multiplex session failed"));
  co_return std::make_unique<MultiplexClient>(std::move(*sess), co_await asio::this_coro::executor);
}

Task<Result<std::unique_ptr<net::Conn>>> MultiplexClient::Dial(context::ContextPtr ctx,
                                                               std::string target) {
  if (IsClosed()) co_return Fail(Error::New("multiplex session is closed"));
  if (text::TrimSpace(target).empty()) co_return Fail(Error::New("target address cannot be empty"));
  auto address = EncodeAddress(target);
  if (!address) co_return Fail(Error::Wrap(address.error(), "encode target address failed"));
  if (ctx) {
    if (auto err = ctx->Err()) co_return Fail(*err);
  }
  auto here = co_await asio::this_coro::executor;
  auto stream = co_await RunOn(home_, sess_->OpenStream(*address));
  if (!stream) co_return Fail(stream.error());
  if (SameWorker(here, home_)) co_return std::move(*stream);
  co_return std::make_unique<net::HomeConn>(home_, std::move(*stream));
}

Status MultiplexClient::Close() {
  if (sess_) RunOnSoon(home_, [sess = sess_] { (void)sess->Close(); });
  return {};
}

bool MultiplexClient::IsClosed() const {
  return !sess_ || sess_->IsClosed();
}

Task<Result<std::unique_ptr<MultiplexServer>>> AcceptMultiplexServer(
    std::unique_ptr<net::Conn> conn) {
  if (!conn) co_return Fail(Error::New("nil conn"));
  auto sess = co_await multiplex::Session::NewServerSession(NewGatheredConn(std::move(conn)));
  if (!sess) co_return Fail(sess.error());
  co_return std::make_unique<MultiplexServer>(std::move(*sess));
}

Task<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Fail(Error::New("nil session"));
  auto accepted = co_await sess_->AcceptStream();
  if (!accepted) co_return Fail(accepted.error());
  auto target = DecodeAddressBytes(accepted->payload);
  if (!target) {
    (void)accepted->stream->Close();
    co_return Fail(target.error());
  }
  co_return Accepted{std::move(accepted->stream), std::move(*target)};
}

Status MultiplexServer::Close() {
  if (sess_) (void)sess_->Close();
  return {};
}

}  // namespace tessik::sudoku
