#include "core/core_events.h"

#include <malloc.h>

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "core/core_controller.h"
#include "core/debouncer.h"
#include "core/message_layer.h"
#include "model/app_log.h"
#include "model/date_time.h"
#include "model/providers.h"

namespace tessik::app {

using namespace providers;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool has(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

bool isPrivateIpv4(const QString& address) {
  const auto parts = address.split('.');
  if (parts.size() != 4) return false;
  const int a = parts[0].toInt(), b = parts[1].toInt();
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

// ---- dispatcher ----------------------------------------------------------------------------

void CoreEventDispatcher::add(CoreEvent event) {
  if (closed_) return;
  queued_.push_back(std::move(event));
  if (queued_.size() > 1) return;
  std::weak_ptr<bool> alive = alive_;
  async::postToEventLoop([this, alive] {
    if (!alive.expired()) deliverQueued();
  });
}

void CoreEventDispatcher::deliverQueued() {
  // Events added while these are delivered wait for the next turn, as they did one by one.
  const auto events = std::exchange(queued_, {});
  for (const auto& event : events) {
    if (closed_) return;
    dispatch(event);
  }
}

void CoreEventDispatcher::addListener(CoreEventListener* listener) {
  if (!closed_) listeners_.push_back(listener);
}

void CoreEventDispatcher::removeListener(CoreEventListener* listener) {
  std::erase(listeners_, listener);
}

void CoreEventDispatcher::close() {
  if (closed_) return;
  closed_ = true;
  listeners_.clear();
  queued_.clear();
}

void CoreEventDispatcher::dispatch(const CoreEvent& event) {
  const auto listeners = listeners_;
  for (auto* listener : listeners) {
    if (closed_) return;
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
    // One listener's failure is its own; the next still hears the event.
    try {
      switch (event.type) {
        case CoreEventType::log:
          listener->onLog(fromJson<Log>(event.data));
          break;
        case CoreEventType::delay:
          listener->onDelay(fromJson<Delay>(event.data));
          break;
        case CoreEventType::request:
          listener->onRequest(fromJson<TrackerInfo>(event.data));
          break;
        case CoreEventType::loaded:
          listener->onLoaded(readValue<std::string>(event.data));
          break;
        case CoreEventType::crash:
          listener->onCrash(readValue<std::string>(event.data));
          break;
      }
    } catch (const std::exception& e) {
      logApp(std::string("core event not handled: ") + e.what(), AppLogLevel::debug);
    }
  }
}

// ---- latency results -----------------------------------------------------------------------

std::optional<Int> storedDelay(std::optional<Int> value) {
  if (!value || *value < 1) return value;
  // Never below 1: 0 marks a test still running, and a node that answered in 1 ms (on a near
  // network) would show as being tested for good.
  return std::max<Int>(1, std::llround(static_cast<double>(*value) * 0.3));
}

void applyDelay(state::Container& c, const Delay& delay) {
  applyDelays(c, std::span<const Delay>(&delay, 1));
}

void applyDelays(state::Container& c, std::span<const Delay> delays) {
  DelayMap next = c.read(delayDataSourceProvider);
  // The results of one test share a URL: its inner map is taken out once, not per node.
  std::string url;
  OrderedMap<std::string, std::optional<Int>> inner;
  bool taken = false, changed = false;
  const auto putBack = [&] {
    if (taken) next.insertOrAssign(url, std::move(inner));
  };
  for (const Delay& delay : delays) {
    if (!taken || delay.url != url) {
      putBack();
      url = delay.url;
      const auto* existing = next.find(url);
      inner = existing ? *existing : OrderedMap<std::string, std::optional<Int>>{};
      taken = existing != nullptr;
    }
    const auto stored = storedDelay(delay.value);
    if (const auto* value = inner.find(delay.name); value && valueEquals(*value, stored)) continue;
    inner.insertOrAssign(delay.name, stored);
    taken = changed = true;
  }
  putBack();
  if (changed) c.set(delayDataSourceProvider, std::move(next));
}

// ---- log texts -----------------------------------------------------------------------------

bool isQuietLogError(const std::string& text) {
  const std::string s = lower(text);
  const bool emptyFile = has(s, "configuration file") && has(s, "is empty");
  const bool missing = has(s, "stat ") && has(s, "no such file") &&
                       (has(s, "config.yaml") || has(s, ".config/velmora"));
  return emptyFile || missing;
}

bool isConfigFileError(const std::string& text) {
  const std::string s = lower(text);
  if (isQuietLogError(text)) return true;
  if ((has(s, "yaml:") && has(s, "unmarshal")) ||
      (has(s, "cannot unmarshal") && has(s, "into config.rawconfig")) ||
      has(s, "unmarshalrawconfig error")) {
    return true;
  }
  return has(s, "createfile") || (has(s, "cannot find the file") && has(s, "system cannot find")) ||
         (has(s, "the system cannot find") && has(s, "file specified"));
}

std::string maskLogText(const std::string& text) {
  static const QRegularExpression url(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)"));
  static const QRegularExpression ipv4(QStringLiteral(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"));
  static const QRegularExpression domain(
      QStringLiteral(R"(\b(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}\b)"));
  QString s = QString::fromStdString(text);
  s.replace(url, QStringLiteral("***"));
  QString out;
  qsizetype last = 0;
  auto it = ipv4.globalMatch(s);
  while (it.hasNext()) {
    const auto m = it.next();
    out += s.mid(last, m.capturedStart() - last);
    out += isPrivateIpv4(m.captured()) ? m.captured() : QStringLiteral("*.*.*.*");
    last = m.capturedEnd();
  }
  out += s.mid(last);
  out.replace(domain, QStringLiteral("***"));
  return out.toStdString();
}

// ---- groups --------------------------------------------------------------------------------

namespace {

// Below this many proxies a reply is small enough to leave to the allocator.
constexpr std::size_t kReturnMemoryAfterProxies = 1000;

struct DelayKey {
  int cls;
  Int value;
};

DelayKey classify(Int v) {
  if (v >= 1) return {0, v};
  if (v == 0) return {1, 0};
  return {2, v};
}

}  // namespace

std::vector<Group> computeGroupsFrom(const ComputeGroupsState& state) {
  const ProxiesSortType sort = state.sortType;
  const DelayMap& delays = state.delayMap;
  const std::string& testUrl = state.defaultTestUrl;
  const OrderedMap<std::string, std::string>& selected = state.selectedMap;
  std::vector<Group> groups = groupsOf(state.proxiesData);
  if (sort == ProxiesSortType::none) return groups;
  // Resolves a member through nested groups to the proxy that carries its traffic.
  std::unordered_map<std::string, const Group*> groupByName;
  for (const auto& g : groups) groupByName.emplace(g.name, &g);
  auto delayOf = [&](const Group& outer, const Proxy& member) -> Int {
    std::string name = member.name;
    std::optional<std::string> innerUrl;
    for (int depth = 0; depth < 16; ++depth) {
      auto g = groupByName.find(name);
      if (g == groupByName.end()) break;
      if (g->second->testUrl && !g->second->testUrl->empty()) innerUrl = g->second->testUrl;
      const std::string* chosen = selected.find(name);
      std::optional<std::string> next =
          chosen && !chosen->empty() ? std::optional(*chosen) : g->second->now;
      if (!next || next->empty()) break;
      name = *next;
    }
    std::string url;
    if (innerUrl && !innerUrl->empty()) {
      url = *innerUrl;
    } else if (outer.testUrl && !outer.testUrl->empty()) {
      url = *outer.testUrl;
    } else {
      url = testUrl;
    }
    const auto* inner = delays.find(url);
    if (!inner) return 0;
    const auto* v = inner->find(name);
    return v && *v ? **v : 0;
  };
  for (auto& g : groups) {
    if (sort == ProxiesSortType::name) {
      std::stable_sort(g.all.begin(), g.all.end(),
                       [](const Proxy& a, const Proxy& b) { return a.name < b.name; });
    } else {
      std::vector<std::pair<DelayKey, Proxy>> keyed;
      for (auto& p : g.all) keyed.push_back({classify(delayOf(g, p)), p});
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.cls != b.first.cls) return a.first.cls < b.first.cls;
        return a.first.value < b.first.value;
      });
      g.all.clear();
      for (auto& [k, p] : keyed) g.all.push_back(std::move(p));
    }
  }
  return groups;
}

async::Future<std::vector<Group>> GroupUpdater::computeGroups() {
  ComputeGroupsState state;
  state.sortType = container_.read(proxiesStyleSettingProvider).sortType;
  state.delayMap = container_.read(delayDataSourceProvider);
  state.defaultTestUrl = container_.read(appSettingProvider).testUrl;
  if (auto profile = container_.read(currentProfileProvider))
    state.selectedMap = profile->selectedMap;
  auto call = core_.getProxies();
  state.proxiesData = co_await std::move(call);
  // Named first: GCC 12 destroys a temporary closure inside a co_await expression twice.
  std::function<std::vector<Group>()> work = [state = std::move(state)]() mutable {
    auto groups = computeGroupsFrom(state);
    // The reply is not kept once its groups are built. Thousands of parsed entries leave
    // their memory free but resident, scattered between live blocks: handed back to the
    // system here, so the app does not stay that much larger after every update.
    const bool large = state.proxiesData.proxies.size() >= kReturnMemoryAfterProxies;
    state.proxiesData = ProxiesData{};
    if (large) ::malloc_trim(0);
    return groups;
  };
  auto computed = async::runInBackground<std::vector<Group>>(std::move(work));
  co_return co_await std::move(computed);
}

async::Future<void> GroupUpdater::updateGroups() {
  try {
    std::vector<Group> groups;
    for (int attempt = 0; attempt < 3; ++attempt) {
      groups = co_await computeGroups();
      if (!groups.empty()) break;
    }
    container_.set(groupsProvider, std::move(groups));
  } catch (const std::exception& e) {
    logApp(std::string("updateGroups error: ") + e.what(), AppLogLevel::info);
    container_.set(groupsProvider, std::vector<Group>{});
  }
}

void GroupUpdater::scheduleUpdateGroups() {
  // The debouncer outlives this object; its call must not.
  std::weak_ptr<bool> alive = alive_;
  Debouncer::instance().call(FunctionTag::updateGroups, [this, alive] {
    if (!alive.expired()) updateGroups().ignoreFailure();
  });
}

// ---- the app's listener --------------------------------------------------------------------

void keepAppLogRecords(state::Container& c, Post post) {
  setAppLogSink([&c, post = std::move(post)](AppLogLevel level, std::string_view text) {
    std::string line = "[APP] ";
    line += text;
    std::fprintf(stderr, "%s\n", line.c_str());
    const LogLevel kept = level == AppLogLevel::debug     ? LogLevel::debug
                          : level == AppLogLevel::warning ? LogLevel::warning
                          : level == AppLogLevel::error   ? LogLevel::error
                                                          : LogLevel::info;
    Log log{kept, maskLogText(line), localTimestampText(DateTime::now())};
    post([&c, log = std::move(log)] {
      c.update(logsProvider, [&](const BoundedList<Log>& list) { return list.added(log); });
    });
  });
}

CoreObserver::CoreObserver(state::Container& c, CoreController& core,
                           CoreEventDispatcher& dispatcher, GroupUpdater& groups,
                           MessageLayer* messages)
    : container_(c), core_(core), dispatcher_(dispatcher), groups_(groups), messages_(messages) {
  dispatcher_.addListener(this);
}

CoreObserver::~CoreObserver() {
  *alive_ = false;
  dispatcher_.removeListener(this);
  if (flushTimer_) container_.read(timersProvider)->cancel(*flushTimer_);
  buffer_.clear();
}

void CoreObserver::onLog(const Log& log) {
  Log masked = log;
  masked.payload = maskLogText(log.payload);
  container_.update(logsProvider, [&](const BoundedList<Log>& list) { return list.added(masked); });
  // The masking takes "config.yaml" for a domain; the quiet forms are recognised in the text
  // as the core wrote it too.
  const bool quiet = isQuietLogError(masked.payload) || isQuietLogError(log.payload);
  if (log.logLevel == LogLevel::error && !quiet && messages_) {
    if (!masked.payload.empty()) messages_->showToast(masked.payload);
  }
}

void CoreObserver::onDelay(const Delay& delay) {
  applyDelay(container_, delay);
  GroupUpdater* groups = &groups_;
  std::weak_ptr<bool> alive = alive_;
  Debouncer::instance().call(
      FunctionTag::updateDelay,
      [groups, alive] {
        if (!alive.expired()) groups->scheduleUpdateGroups();
      },
      kDelayQuietMs);
}

void CoreObserver::onRequest(const TrackerInfo& connection) {
  buffer_.push_back(connection);
  auto timers = container_.read(timersProvider);
  if (buffer_.size() < kRequestFlushCount) {
    if (!flushTimer_) {
      flushTimer_ = timers->start(kRequestFlushMs, [this] {
        flushTimer_.reset();
        flushRequests();
      });
    }
    return;
  }
  if (flushTimer_) timers->cancel(*std::exchange(flushTimer_, std::nullopt));
  flushRequests();
}

void CoreObserver::flushRequests() {
  if (buffer_.empty()) return;
  auto taken = std::move(buffer_);
  buffer_.clear();
  container_.update(requestsProvider, [&](const BoundedList<TrackerInfo>& list) {
    auto next = list;
    for (auto& t : taken) next.add(std::move(t));
    return next;
  });
}

async::Future<void> CoreObserver::loaded(std::string name) {
  std::weak_ptr<bool> alive = alive_;
  auto provider = co_await core_.getExternalProvider(name);
  if (alive.expired()) co_return;
  if (provider) {
    container_.update(providersProvider, [&](const std::vector<ExternalProvider>& list) {
      auto next = list;
      for (auto& p : next) {
        if (p.name == provider->name) p = *provider;
      }
      return next;
    });
  }
  GroupUpdater* groups = &groups_;
  Debouncer::instance().call(
      FunctionTag::loadedProvider,
      [groups, alive] {
        if (!alive.expired()) groups->scheduleUpdateGroups();
      },
      kDelayQuietMs);
}

void CoreObserver::onLoaded(const std::string& providerName) {
  loaded(providerName).ignoreFailure();
}

void CoreObserver::onCrash(const std::string& message) {
  if (container_.read(coreStatusProvider) != CoreStatus::connected) return;
  container_.set(coreStatusProvider, CoreStatus::disconnected);
  if (messages_ && messages_->isForeground()) messages_->showToast(message);
  core_.stop(false).ignoreFailure();
}

}  // namespace tessik::app
