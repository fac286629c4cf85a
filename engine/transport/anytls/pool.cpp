#include "transport/anytls/pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "common/run_on.h"
#include "log/log.h"

namespace tessik::anytls::session {

std::chrono::steady_clock::duration EffectiveIdleDuration(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::seconds(5)) return std::chrono::seconds(30);
  return d;
}

std::shared_ptr<Client> Client::New(DialOutFunc dialOut, std::shared_ptr<PaddingSlot> padding,
                                    std::chrono::steady_clock::duration checkInterval,
                                    std::chrono::steady_clock::duration idleTimeout,
                                    int minIdleSession, NowFunc now) {
  std::shared_ptr<Client> c(new Client());
  c->dialOut_ = std::move(dialOut);
  c->padding_ = std::move(padding);
  c->checkInterval_ = EffectiveIdleDuration(checkInterval);
  c->idleTimeout_ = EffectiveIdleDuration(idleTimeout);
  c->minIdleSession_ = minIdleSession;
  c->now_ = now ? std::move(now) : NowFunc([] { return std::chrono::steady_clock::now(); });
  // The routine holds the pool weakly: it ends after the round that finds the pool gone or
  // closed.
  std::weak_ptr<Client> weak = c;
  auto routine = [weak, interval = c->checkInterval_]() -> Task<void> {
    for (;;) {
      (void)co_await SleepFor(interval);
      auto pool = weak.lock();
      if (!pool || pool->die_.load()) co_return;
      try {
        pool->IdleCleanup();
      } catch (const std::exception& e) {
        log::Errorln("[BUG] {} {}", e.what(), "");
        co_return;
      }
    }
  };
  Spawn(Workers::Default().Next(), std::move(routine));
  return c;
}

Client::~Client() {
  (void)Close();
}

size_t Client::IdleCount() const {
  std::lock_guard lock(idleSessionLock_);
  return idleSession_.size();
}

size_t Client::SessionCount() const {
  std::lock_guard lock(sessionsLock_);
  return sessions_.size();
}

Task<Result<std::unique_ptr<Stream>>> Client::CreateStream(context::ContextPtr ctx) {
  if (die_.load()) co_return Fail(ErrClosedPipe());
  auto self = shared_from_this();
  const auto here = co_await asio::this_coro::executor;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(idleSessionLock_);
    // The newest idle session of this worker first, then the newest of any: a stream whose
    // session runs on another worker hops there and back for every write and every read.
    auto chosen = idleSession_.begin();
    for (auto it = chosen; it != idleSession_.end(); ++it) {
      if (SameWorker(it->second->Executor(), here)) {
        chosen = it;
        break;
      }
    }
    if (chosen != idleSession_.end()) {
      session = std::move(chosen->second);
      idleSession_.erase(chosen);
    }
  }
  if (!session) {
    auto made = co_await createSession(std::move(ctx));
    if (!made)
      co_return Fail(
          Error::WithCause("failed to create session: " + made.error().Text(), made.error()));
    session = std::move(*made);
  }
  auto stream = co_await session->OpenStream();
  if (!stream) {
    (void)session->Close();
    co_return Fail(
        Error::WithCause("failed to create stream: " + stream.error().Text(), stream.error()));
  }
  std::weak_ptr<Client> weak = self;
  std::weak_ptr<Session> weakSession = session;
  (*stream)->SetDieHook([weak, weakSession] {
    auto s = weakSession.lock();
    if (!s || s->IsClosed()) return;
    auto pool = weak.lock();
    if (!pool || pool->die_.load()) {
      asio::post(s->Executor(), [s] { (void)s->Close(); });
      return;
    }
    std::lock_guard lock(pool->idleSessionLock_);
    s->idleSince = pool->now_();
    pool->idleSession_.insert_or_assign(~s->seq, s);
  });
  co_return std::move(*stream);
}

Task<Result<std::shared_ptr<Session>>> Client::createSession(context::ContextPtr ctx) {
  auto conn = co_await dialOut_(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  auto executor = co_await asio::this_coro::executor;
  auto session = Session::NewClient(std::move(*conn), executor, padding_);
  session->seq = sessionCounter_.fetch_add(1) + 1;
  std::weak_ptr<Client> weak = shared_from_this();
  const uint64_t seq = session->seq;
  session->SetDieHook([weak, seq] {
    auto pool = weak.lock();
    if (!pool) return;
    std::shared_ptr<Session> dropped;
    {
      std::lock_guard lock(pool->idleSessionLock_);
      if (auto found = pool->idleSession_.find(~seq); found != pool->idleSession_.end()) {
        dropped = std::move(found->second);
        pool->idleSession_.erase(found);
      }
    }
    std::lock_guard lock(pool->sessionsLock_);
    if (auto found = pool->sessions_.find(seq); found != pool->sessions_.end()) {
      if (!dropped) dropped = std::move(found->second);
      pool->sessions_.erase(found);
    }
    // `dropped` goes after the locks are released.
  });
  {
    std::lock_guard lock(sessionsLock_);
    sessions_.emplace(seq, session);
  }
  co_await session->Run();
  co_return session;
}

void Client::IdleCleanup() {
  const auto expiry = now_() - idleTimeout_;
  std::vector<std::shared_ptr<Session>> toClose;
  {
    std::lock_guard lock(idleSessionLock_);
    int kept = 0;
    for (auto it = idleSession_.begin(); it != idleSession_.end();) {
      if (it->second->idleSince < expiry) {
        if (kept >= minIdleSession_) {
          toClose.push_back(std::move(it->second));
          it = idleSession_.erase(it);
          continue;
        }
        it->second->idleSince = now_();
      }
      ++kept;
      ++it;
    }
  }
  for (auto& s : toClose) (void)s->Close();
}

Status Client::Close() {
  die_.store(true);
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessionsLock_);
    sessions.swap(sessions_);
  }
  for (auto& [seq, s] : sessions) (void)s->Close();
  return {};
}

}  // namespace tessik::anytls::session
