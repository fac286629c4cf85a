#pragma once

// The start gate: who may start and where the window opens. One instance per user (a second
// start hands its arguments to the first and ends), the lock file, the later starts served
// once the window exists, and the route the window opens with: the home route unless an area
// installed a decider (the sign-in road decides between home and the sign-in page).

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessik::app::shell {
class SingleInstance;
}

namespace tessik::app::root {

inline constexpr const char* kHomeRoute = "/home";

class StartGate {
 public:
  // Calls `go` with the route to open, at once or later.
  using RouteDecider = std::function<void(std::function<void(std::string route)> go)>;

  StartGate();
  ~StartGate();

  // False when this process must end: another instance took the arguments, or the lock in
  // `home` is held by a live process.
  bool admit(const std::vector<std::string>& args, const QString& home);
  // Runs on every later start; a start that came before this was set runs it at once.
  void setOnActivated(std::function<void()> show);
  void releaseLock();

  void setRouteDecider(RouteDecider decider) { decider_ = std::move(decider); }
  bool hasRouteDecider() const { return static_cast<bool>(decider_); }
  // Asks the decider, or goes home when there is none. A decider that answers twice opens
  // the first answer only.
  void decideRoute(std::function<void(std::string route)> go) const;

 private:
  std::unique_ptr<shell::SingleInstance> single_;
  // The descriptor whose kernel lock on the lock file is this instance's, or -1.
  int lockFd_ = -1;
  std::function<void()> onActivated_;
  bool activationPending_ = false;
  RouteDecider decider_;
};

}  // namespace tessik::app::root
