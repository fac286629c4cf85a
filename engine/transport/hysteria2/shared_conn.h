#pragma once
// What the two Hysteria clients share about their one QUIC connection: it is opened at first
// use (one dial at a time) and shared by every stream and UDP session, replaced at the next use
// once it has closed, and given up with its sessions when dropped; the datagrams it receives go
// to their sessions by id.
//
// A `Link` (the client's record of one connection) has `conn` (the QUIC connection) and
// `sessions` (a `SessionInboxes`). The connection lives on the client's home worker, where it
// is closed; the locks are never held across a suspension.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "context/context.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::transport::hysteria2 {

// The UDP sessions of one connection by id, each with the queue its packets go to. The
// sessions own their queues; the table only finds them.
template <typename Item>
class SessionInboxes {
 public:
  using Inbox = sync::Channel<Item>;

  // False when `id` is taken by a live session.
  bool TryAdd(uint32_t id, const std::shared_ptr<Inbox>& inbox) {
    std::lock_guard lock(mu_);
    auto [it, added] = map_.try_emplace(id, inbox);
    if (added) return true;
    if (!it->second.expired()) return false;
    it->second = inbox;
    return true;
  }
  // Puts `inbox` under `id`, ending the session that had it.
  void Replace(uint32_t id, const std::shared_ptr<Inbox>& inbox) {
    std::shared_ptr<Inbox> old;
    {
      std::lock_guard lock(mu_);
      auto& slot = map_[id];
      old = slot.lock();
      slot = inbox;
    }
    if (old) old->Close();
  }
  std::shared_ptr<Inbox> Find(uint32_t id) {
    std::lock_guard lock(mu_);
    auto found = map_.find(id);
    return found == map_.end() ? nullptr : found->second.lock();
  }
  // Unregisters `inbox` when it is still the one under `id`, and closes it.
  void End(uint32_t id, const std::shared_ptr<Inbox>& inbox) {
    {
      std::lock_guard lock(mu_);
      auto found = map_.find(id);
      if (found != map_.end() && found->second.lock() == inbox) map_.erase(found);
    }
    inbox->Close();
  }
  void EndAll() {
    std::unordered_map<uint32_t, std::weak_ptr<Inbox>> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(map_);
    }
    for (auto& [id, weak] : ended) {
      if (auto inbox = weak.lock()) inbox->Close();
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint32_t, std::weak_ptr<Inbox>> map_;
};

template <typename Link>
class SharedConn : public std::enable_shared_from_this<SharedConn<Link>> {
 public:
  using LinkPtr = std::shared_ptr<Link>;
  using Connect = std::function<Task<Result<LinkPtr>>(context::ContextPtr)>;
  // Starts what runs beside a new link (its receive loop, its port hopping).
  using Started = std::function<void(const LinkPtr&)>;

  // `closeCode` closes every connection this drops.
  SharedConn(asio::any_io_executor home, uint64_t closeCode)
      : home_(std::move(home)), closeCode_(closeCode) {}

  // The live link, else a new one from `connect`; fails with the closing error once closed.
  Task<Result<LinkPtr>> Current(context::ContextPtr ctx, Connect connect, Started started) {
    if (auto link = Live(); !link || *link) co_return link;
    auto guard = co_await dialMu_.Lock();
    if (!guard) co_return Fail(guard.error());
    if (auto link = Live(); !link || *link) co_return link;
    auto link = co_await connect(std::move(ctx));
    if (!link) co_return Fail(link.error());
    std::optional<Error> closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      if (!closed) link_ = *link;
    }
    if (closed) {
      // Closed while the connection was being made: it goes at once.
      Drop(*link);
      co_return Fail(*closed);
    }
    started(*link);
    co_return *link;
  }

  // Forgets `link` when it is the current one, ends its sessions and closes its connection.
  void Drop(const LinkPtr& link) {
    {
      std::lock_guard lock(mu_);
      if (link_ == link) link_.reset();
    }
    link->sessions.EndAll();
    RunOnSoon(home_, [link, code = closeCode_] { (void)link->conn->CloseWithError(code, ""); });
  }
  // Drops the current link, if any (the client is going).
  void DropCurrent() {
    LinkPtr link;
    {
      std::lock_guard lock(mu_);
      link = std::move(link_);
    }
    if (link) Drop(link);
  }
  // Ends for good: every later use fails with `err`; the current connection closes with
  // `reason`. A second call does nothing.
  void Close(const Error& err, std::string reason) {
    LinkPtr link;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = err;
      link = std::move(link_);
    }
    if (!link) return;
    link->sessions.EndAll();
    RunOnSoon(home_, [link, code = closeCode_, reason = std::move(reason)] {
      (void)link->conn->CloseWithError(code, reason);
    });
  }

  // Hands each datagram of `link` to `route` (with the link) until its connection ends, then
  // drops the link; it outlives neither the connection nor, through the weak pointer, this.
  template <typename Route>
  static Task<void> ReceiveDatagrams(std::weak_ptr<SharedConn> self, LinkPtr link, Route route) {
    for (;;) {
      auto datagram = co_await link->conn->ReceiveDatagram();
      if (!datagram) break;
      route(*link, std::move(*datagram));
    }
    if (auto shared = self.lock()) {
      shared->Drop(link);
    } else {
      link->sessions.EndAll();
    }
  }

 private:
  // The current link when it is open (none when there is none), or the closing error.
  Result<LinkPtr> Live() {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(*closed_);
    if (link_ && link_->conn->Closed()) link_.reset();
    return link_;
  }

  asio::any_io_executor home_;
  uint64_t closeCode_;
  sync::Mutex dialMu_;
  std::mutex mu_;  // guards link_, closed_
  LinkPtr link_;
  std::optional<Error> closed_;
};

}  // namespace tessik::transport::hysteria2
