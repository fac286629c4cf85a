#pragma once

// The badges of the account menu, one holder for the whole run: the ticket-reply flag and the
// open-ticket and pending-order counts (-1 while not yet counted; a badge shows for 1 or
// more). The orders page, the ticket list and the panel's user statistics write them; the
// account centre's menu listens. A value tells its listeners only when it changes.
//
// Threads: the event loop's thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "model/record.h"

namespace tessik::app::panel {

// Listening to a badge until the handle goes (or the badge does).
class BadgeListening {
 public:
  BadgeListening() = default;
  explicit BadgeListening(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  BadgeListening(BadgeListening&& o) noexcept : cancel_(std::exchange(o.cancel_, {})) {}
  BadgeListening& operator=(BadgeListening&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::exchange(o.cancel_, {});
    }
    return *this;
  }
  ~BadgeListening() { cancel(); }
  void cancel() {
    if (auto c = std::exchange(cancel_, {})) c();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class BadgeValue {
 public:
  explicit BadgeValue(T initial) : s_(std::make_shared<State>()) { s_->value = initial; }
  BadgeValue(const BadgeValue&) = delete;
  BadgeValue& operator=(const BadgeValue&) = delete;

  const T& value() const { return s_->value; }
  void set(T v) {
    if (v == s_->value) return;
    s_->value = v;
    // A listener may stop listening, or stop another one, while it is told.
    auto state = s_;
    std::vector<int> ids;
    for (const auto& [id, f] : state->listeners) ids.push_back(id);
    for (int id : ids) {
      auto it = state->listeners.find(id);
      if (it == state->listeners.end()) continue;
      auto f = it->second;
      f(state->value);
    }
  }
  [[nodiscard]] BadgeListening listen(std::function<void(const T&)> listener) {
    const int id = s_->next++;
    s_->listeners.emplace(id, std::move(listener));
    return BadgeListening([weak = std::weak_ptr<State>(s_), id] {
      if (auto s = weak.lock()) s->listeners.erase(id);
    });
  }

 private:
  struct State {
    T value{};
    int next = 0;
    std::map<int, std::function<void(const T&)>> listeners;
  };
  std::shared_ptr<State> s_;
};

// A count as the session's callers use it: assigned like the integer, read as none while not
// yet counted.
class BadgeCount {
 public:
  explicit BadgeCount(BadgeValue<Int>& value) : v_(&value) {}
  BadgeCount(const BadgeCount&) = default;
  BadgeCount& operator=(const BadgeCount&) = delete;
  BadgeCount& operator=(Int n) {
    v_->set(n);
    return *this;
  }
  explicit operator bool() const { return v_->value() >= 0; }
  operator std::optional<Int>() const {
    return v_->value() >= 0 ? std::optional<Int>(v_->value()) : std::nullopt;
  }
  Int value() const { return v_->value(); }
  friend bool operator==(const BadgeCount& a, Int b) { return a.v_->value() == b; }
  friend std::ostream& operator<<(std::ostream& os, const BadgeCount& a) {
    return os << a.v_->value();
  }

 private:
  BadgeValue<Int>* v_;
};

class AccountBadges {
 public:
  BadgeValue<bool> ticketReplyFlag{false};
  BadgeValue<Int> openTicketCount{-1};
  BadgeValue<Int> pendingOrderCount{-1};

  // At logout and after a password change: false, -1, -1.
  void reset();
  // The panel's user statistics: the first number is the pending orders, the second the open
  // tickets, taken only while the ticket pages are offered.
  void publishUserStat(const std::vector<Int>& stat, bool ticketsShown);
};

}  // namespace tessik::app::panel
