#pragma once

// Events the core pushes (log lines, latency results, new connections, loaded providers) and
// the app's own "crash" event for a lost connection: the dispatcher hands each to the
// registered listeners; CoreObserver is the app's listener and writes what it hears into the
// providers.
//
// Threads: the event loop's thread.

#include <memory>
#include <span>
#include <vector>

#include "core/async.h"
#include "model/core_messages.h"
#include "model/post.h"
#include "model/state.h"
#include "model/view_states.h"

namespace tessik::app {

class CoreController;
class MessageLayer;

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const Log& log) = 0;
  virtual void onDelay(const Delay& delay) = 0;
  virtual void onRequest(const TrackerInfo& connection) = 0;
  virtual void onLoaded(const std::string& providerName) = 0;
  virtual void onCrash(const std::string& message) = 0;
};

class CoreEventDispatcher {
 public:
  // Events are delivered later on the event loop, one at a time, in the order added.
  void add(CoreEvent event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);
  // Once: nothing is added or delivered afterwards, not even events already queued.
  void close();
  bool closed() const { return closed_; }

 private:
  void dispatch(const CoreEvent& event);
  void deliverQueued();
  std::vector<CoreEventListener*> listeners_;
  // Added, not yet delivered: one turn of the event loop delivers all of them, so a busy core's
  // events (one per connection) wake the loop once per batch rather than once each.
  std::vector<CoreEvent> queued_;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The stored form of a latency result: 1 ms or more times 0.3, halves away from zero, and at
// least 1 (0 is the mark of a running test).
std::optional<Int> storedDelay(std::optional<Int> value);
// Stores one latency result in delayDataSourceProvider (no change: no news).
void applyDelay(state::Container& c, const Delay& delay);
// Stores many in one change, so the screens that follow the results redraw once, not once per
// node (no change: no news).
void applyDelays(state::Container& c, std::span<const Delay> delays);

// Whether a core error line is one of the configuration-file forms the app keeps quiet about.
bool isConfigFileError(const std::string& text);
// The "configuration file ... is empty" and "stat ... config.yaml: no such file" forms only.
bool isQuietLogError(const std::string& text);

// The app's masking of addresses, domains and URLs in log texts.
std::string maskLogText(const std::string& text);

// From now on the app's own log lines ("[APP] ...") are kept in logsProvider too, masked, beside
// the core's; they are still printed on standard error. A line may come from any thread: `post`
// brings it to the event loop.
void keepAppLogRecords(state::Container& c, Post post);

// The proxy groups of a getProxies reply, sorted for the proxies page.
std::vector<Group> computeGroupsFrom(const ComputeGroupsState& state);

// The group refresh after latency results and loaded providers; the app controller's
// `updateGroups`.
class GroupUpdater {
 public:
  GroupUpdater(state::Container& c, CoreController& core) : container_(c), core_(core) {}
  ~GroupUpdater() { *alive_ = false; }
  async::Future<void> updateGroups();
  // Debounced (tag updateGroups, 600 ms); a refresh due after this object is gone is dropped.
  void scheduleUpdateGroups();

 private:
  async::Future<std::vector<Group>> computeGroups();
  state::Container& container_;
  CoreController& core_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The app's listener: registers itself with the dispatcher while it lives.
class CoreObserver : public CoreEventListener {
 public:
  CoreObserver(state::Container& c, CoreController& core, CoreEventDispatcher& dispatcher,
               GroupUpdater& groups, MessageLayer* messages);
  ~CoreObserver() override;

  void onLog(const Log& log) override;
  void onDelay(const Delay& delay) override;
  void onRequest(const TrackerInfo& connection) override;
  void onLoaded(const std::string& providerName) override;
  void onCrash(const std::string& message) override;
  void flushRequests();

 private:
  async::Future<void> loaded(std::string name);
  state::Container& container_;
  CoreController& core_;
  CoreEventDispatcher& dispatcher_;
  GroupUpdater& groups_;
  MessageLayer* messages_;
  std::vector<TrackerInfo> buffer_;
  std::optional<std::uint64_t> flushTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

inline constexpr std::size_t kRequestFlushCount = 100;
inline constexpr std::int64_t kRequestFlushMs = 300;
inline constexpr std::int64_t kDelayQuietMs = 5000;

}  // namespace tessik::app
