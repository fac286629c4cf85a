#include "transport/kcptun/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "common/net/home_conn.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "log/log.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/session.h"
#include "transport/smux/smux.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::kcptun {

namespace {

constexpr auto kScavengeTick = std::chrono::seconds(5);
constexpr size_t kScavengerQueue = 128;

struct TimedSession {
  std::shared_ptr<smux::Session> session;
  Client::Clock::time_point expiryDate;
  std::string local;  // the KCP session's address, for the scavenger's log
};

}  // namespace

smux::Config MuxConfigOf(const Config& c) {
  smux::Config m;
  m.Version = c.SmuxVer;
  m.MaxReceiveBuffer = static_cast<size_t>(std::max(c.SmuxBuf, 0));
  m.MaxStreamBuffer = static_cast<size_t>(std::max(c.StreamBuf, 0));
  m.MaxFrameSize = static_cast<size_t>(std::max(c.FrameSize, 0));
  m.KeepAliveInterval = std::chrono::seconds(c.KeepAlive);
  m.KeepAliveTimeout = std::chrono::seconds(c.KeepAlive >= 30 ? 3 * c.KeepAlive : 30);
  return m;
}

struct Client::State : std::enable_shared_from_this<Client::State> {
  std::mutex homeMu;  // guards the one-time set-up below
  bool started = false;
  asio::any_io_executor home;
  uint16_t numconn = 1;
  std::vector<TimedSession> muxes;
  uint16_t rr = 0;
  sync::Mutex connMu;
  std::unique_ptr<sync::Channel<TimedSession>> chScavenger;
  std::unique_ptr<asio::steady_timer> tick;
  bool closed = false;

  struct Retired {
    std::shared_ptr<smux::Session> session;
    std::string local;
    Client::Clock::time_point closeAt;
  };
  std::list<Retired> retired;  // the scavenger's own

  // Takes replaced sessions from the queue until the client closes.
  Task<void> Scavenger(int ttl) {
    auto self = shared_from_this();
    while (!closed) {
      auto next = co_await chScavenger->Receive();
      if (!next) break;
      retired.push_back({next->session, next->local, next->expiryDate + std::chrono::seconds(ttl)});
    }
  }

  // Every five seconds: drops dead sessions and closes those whose time has come.
  Task<void> Ticker(Client::Now now) {
    auto self = shared_from_this();
    while (!closed) {
      tick->expires_after(kScavengeTick);
      (void)co_await tick->async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed) break;
      const auto at = now();
      for (auto it = retired.begin(); it != retired.end();) {
        if (it->session->IsClosed()) {
          log::Debugln("scavenger: session normally closed: {}", it->local);
          it = retired.erase(it);
        } else if (at >= it->closeAt) {
          log::Debugln("scavenger: session closed due to ttl: {}", it->local);
          (void)it->session->Close();
          it = retired.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

const Error& ErrClientClosed() {
  static const Error& e = *new Error(Error::Sentinel("kcptun: client closed"));
  return e;
}

Status CheckConn(int conn) {
  if (conn < 0 || (conn > 0 && conn % 65536 == 0)) {
    return Fail(Errorf("kcptun: conn {} leaves no usable session slot (1 to 65535)", conn));
  }
  return {};
}

std::shared_ptr<Client> Client::New(Config config, Now now) {
  return std::shared_ptr<Client>(new Client(std::move(config), std::move(now)));
}

Client::Client(Config config, Now now)
    : config_(std::move(config)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      state_(std::make_shared<State>()) {
  config_.FillDefaults();
  block_ = NewBlock(config_);
}

Client::~Client() {
  Close();
}

void Client::Close() {
  auto state = state_;
  std::lock_guard lock(state->homeMu);
  if (!state->started) {
    state->closed = true;
    return;
  }
  RunOnSoon(state->home, [state] {
    state->closed = true;
    if (state->chScavenger) state->chScavenger->Close();
    if (state->tick) state->tick->cancel();
  });
}

uint16_t Client::NextSlot() const {
  return static_cast<uint16_t>(state_->rr % state_->numconn);
}

Task<Result<std::unique_ptr<net::Conn>>> Client::OpenStream(context::ContextPtr ctx,
                                                            DialFunc dial) {
  auto here = co_await asio::this_coro::executor;
  asio::any_io_executor home;
  {
    std::lock_guard lock(state_->homeMu);
    if (!state_->started && !state_->closed) {
      state_->started = true;
      state_->home = here;
      state_->numconn = static_cast<uint16_t>(config_.Conn % 65536);
      if (state_->numconn == 0) state_->numconn = 1;
      state_->muxes.resize(state_->numconn);
      state_->chScavenger = std::make_unique<sync::Channel<TimedSession>>(kScavengerQueue);
      if (config_.AutoExpire > 0) {
        state_->tick = std::make_unique<asio::steady_timer>(here);
        auto state = state_;
        Spawn(here, [state, ttl = config_.ScavengeTTL]() -> Task<void> {
          co_await state->Scavenger(ttl);
        });
        Spawn(here, [state, now = now_]() -> Task<void> { co_await state->Ticker(now); });
      }
    }
    home = state_->home;
  }
  if (!home) co_return Fail(ErrClientClosed());
  auto self = shared_from_this();
  co_return co_await RunOn(home, self->OpenOnHome(std::move(ctx), std::move(dial)));
}

Task<Result<std::unique_ptr<net::Conn>>> Client::OpenOnHome(context::ContextPtr ctx,
                                                            DialFunc dial) {
  auto self = shared_from_this();
  auto state = state_;
  if (state->closed) co_return Fail(ErrClientClosed());
  std::shared_ptr<smux::Session> session;
  {
    auto guard = co_await state->connMu.Lock();
    if (!guard) co_return Fail(guard.error());
    if (state->closed) co_return Fail(ErrClientClosed());
    TimedSession& slot = state->muxes[state->rr % state->numconn];
    const auto now = now_();
    const bool expired = config_.AutoExpire > 0 && now > slot.expiryDate;
    if (!slot.session || slot.session->IsClosed() || expired) {
      slot.session.reset();
      auto dialed = co_await dial(ctx);
      if (!dialed) co_return Fail(dialed.error());
      auto kcp = co_await Session::Dial(std::move(dialed->conn), std::move(dialed->server), config_,
                                        block_);
      if (!kcp) co_return Fail(kcp.error());
      std::string local = (*kcp)->LocalAddr().String();
      std::unique_ptr<net::Conn> carrier = std::move(*kcp);
      auto mux = MuxConfigOf(config_);
      if (auto st = smux::VerifyConfig(mux); !st) {
        (void)carrier->Close();
        co_return Fail(st.error());
      }
      if (!config_.NoComp) carrier = std::make_unique<CompStream>(std::move(carrier));
      auto made = co_await smux::Session::Client(std::move(carrier), mux);
      if (!made) co_return Fail(made.error());
      ++made_;
      slot.session = std::move(*made);
      slot.expiryDate = now + std::chrono::seconds(config_.AutoExpire);
      slot.local = std::move(local);
      if (config_.AutoExpire > 0) {
        if (auto st = co_await state->chScavenger->Send(slot); !st)
          co_return Fail(ErrClientClosed());
      }
    }
    ++state->rr;
    session = slot.session;
  }
  auto stream = co_await session->OpenStream();
  if (!stream) co_return Fail(stream.error());
  co_return std::make_unique<net::HomeConn>(state->home, std::move(*stream));
}

}  // namespace tessik::kcptun
