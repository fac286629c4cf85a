#include "core/hub.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/batch/batch.h"
#include "common/observable/observable.h"
#include "common/sync/channel.h"
#include "common/utils/json.h"
#include "common/utils/ranges.h"
#include "component/resolver/facade.h"
#include "config/raw_config.h"
#include "constant/path.h"
#include "constant/test_url.h"
#include "context/context.h"
#include "core/common.h"
#include "core/server.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace tessik::core {

namespace {

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

std::string Bool(bool value) {
  return std::string(value ? kTrue : kFalse);
}

// A text answer: the empty text on success, else the failure's text.
std::string TextAnswer(const Status& status) {
  return utils::QuoteJSON(status ? std::string() : status.error().Text());
}

// Starts `work` as a task of its own; the action's task returns at once. A failure nobody
// planned for is answered and logged, like one in the action's own task.
template <typename F>
void SeparateTask(ActionResult result, F work) {
  Spawn(ChannelExecutor(),
        [result = std::move(result), work = std::move(work)]() mutable -> Task<void> {
          std::exception_ptr failure;
          try {
            co_await work(result);
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure) AnswerFailure(result, failure);
        });
}

// --- latency tests ---

// At most 50 tests at once; the others wait in their own tasks for a place.
batch::Batch<bool>& DelayRunner() {
  static auto* const runner = new batch::Batch<bool>(
      batch::Batch<bool>::New(context::Background(), Workers::Default().Next(),
                              {batch::WithConcurrencyNum<bool>(50)})
          .first);
  return *runner;
}

// --- log forwarding ---

// Guards logSubscription; taken by startLog and stopLog only, never across a wait.
std::mutex logMu;
log::Subscription logSubscription;

// Forwards the subscription's events at or above the current level until it ends.
Task<void> ForwardLog(log::Subscription sub) {
  auto bell = std::make_shared<sync::Channel<char>>(1);
  sub->SetNotify([bell] { bell->TrySend('x'); });
  for (;;) {
    while (auto event = sub->TryPop()) {
      if (event->LogLevel < log::Level() || log::Level() == log::LogLevel::SILENT) continue;
      sendMessage(MessageType::Log, utils::HTMLSafeJSON(event->MarshalJSON()));
    }
    if (sub->Closed()) break;
    co_await bell->Receive();
  }
  sub->SetNotify(nullptr);
}

// --- proxies ---

bool IsGroup(constant::AdapterType type) {
  return type >= constant::AdapterType::Relay && type <= constant::AdapterType::LoadBalance;
}

// The external-provider table: replaced whole by "getExternalProviders" (under the run-lock)
// and read as one snapshot, so the actions that read it without the lock see either table.
std::atomic<std::shared_ptr<const ProviderTable>> providerTable{
    std::make_shared<const ProviderTable>()};

}  // namespace

void installHooks() {
  SetDelayHook([](const std::string& url, const std::string& name, uint16_t delay) {
    if (!Connected()) return;
    Delay d{url, name, delay == 0 ? -1 : static_cast<int32_t>(delay)};
    sendMessage(MessageType::Delay, Json(d));
  });
  statistic::DefaultManager().SetJoinHook([](const statistic::TrackerPtr& tracker) {
    if (!Connected()) return;
    // The record (about 700 bytes) is written into the line itself: one allocation, no copy.
    // The whole line stays under 1 KiB with the allocator's header, its limit for small
    // requests: a larger one first sweeps its caches of freed small blocks, on every connection.
    std::string line = messageHead(MessageType::Request, 900);
    statistic::AppendJSON(line, *tracker->Info());
    sendMessageLine(std::move(line));
  });
  SetProviderLoadedHook([](const std::string& name) {
    if (!Connected()) return;
    sendMessage(MessageType::Loaded, utils::QuoteJSON(name));
  });
}

// --- lifecycle and configuration ---

Task<void> handleInitKorvex(utils::Value data, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  auto text = TextData(data);
  auto params = text ? DecodeInitParams(*text) : Result<InitParams>(Fail(text.error()));
  if (!params) {
    success(result, Bool(false));
    co_return;
  }
  SetAppVersion(params->Version);
  constant::path().SetHomeDir(params->HomeDir);
  SetInitialized(true);
  success(result, Bool(true));
}

void answerIsInit(const utils::Value&, ActionResult& result) {
  success(result, Bool(Initialized()));
}

Task<void> handleGetIsInit(utils::Value data, ActionResult result) {
  answerIsInit(data, result);
  co_return;
}

namespace {
void ForceGC() {
  log::Infoln("[APP] request force GC");
  FreeMemory();
}
}  // namespace

Task<void> handleForceGC(utils::Value, ActionResult result) {
  ForceGC();
  success(result, Bool(true));
  co_return;
}

Task<void> handleShutdown(utils::Value, ActionResult result) {
  StopListeners();
  ShutdownExecutor();
  ForceGC();
  SetInitialized(false);
  success(result, Bool(true));
  co_return;
}

Task<void> handleValidateConfig(utils::Value data, ActionResult result) {
  auto path = TextData(data);
  if (!path) {
    success(result, TextAnswer(Fail(path.error())));
    co_return;
  }
  auto job = [path = *path]() -> Status {
    if (!constant::path().IsSafePath(path)) return Fail(constant::path().ErrNotSafePath(path));
    // A missing or unreadable file counts as an empty document, which is valid.
    auto bytes = readFile(path);
    auto raw = config::UnmarshalRawConfig(bytes ? *bytes : std::string());
    if (!raw) return Fail(raw.error());
    return {};
  };
  Status outcome = co_await OffWorker(std::move(job));
  success(result, TextAnswer(outcome));
}

Task<void> handleGetConfig(utils::Value data, ActionResult result) {
  auto path = TextData(data);
  if (!path) {
    error(result, "{}");
    co_return;
  }
  auto job = [path = *path]() -> Result<std::string> {
    auto bytes = readFile(path);
    if (!bytes) return Fail(bytes.error());
    auto raw = config::UnmarshalRawConfig(*bytes);
    if (!raw) return Fail(raw.error());
    return config::RawConfigJSON(*raw);
  };
  Result<std::string> json = co_await OffWorker(std::move(job));
  if (!json) {
    // The app reads only the code; the failure is not a record with members of its own.
    error(result, "{}");
    co_return;
  }
  success(result, std::move(*json));
}

Task<void> handleSetupConfig(utils::Value data, ActionResult result) {
  if (!Initialized()) {
    success(result, utils::QuoteJSON("not initialized"));
    co_return;
  }
  SetupParams params = DefaultSetupParams();
  auto text = TextData(data);
  Status decoded = text ? DecodeSetupParams(*text, params) : Status(Fail(text.error()));
  if (!decoded) {
    log::Errorln("unmarshalRawConfig error {}", decoded.error().Text());
    (void)co_await applyConfig(DefaultSetupParams());
    success(result, TextAnswer(decoded));
    co_return;
  }
  Status applied = co_await applyConfig(std::move(params));
  success(result, TextAnswer(applied));
}

Task<void> handleUpdateConfig(utils::Value data, ActionResult result) {
  auto text = TextData(data);
  auto params = text ? DecodeUpdateParams(*text) : Result<UpdateParams>(Fail(text.error()));
  if (!params) {
    success(result, TextAnswer(Fail(params.error())));
    co_return;
  }
  auto guard = co_await RunLock().Lock();
  Status applied = co_await updateConfig(*params);
  success(result, TextAnswer(applied));
}

Task<void> handleStartListener(utils::Value, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  Running() = true;
  Status started = updateListeners();
  resolver::ResetConnection();
  // True only when every listener asked for runs; else the TUN's failure in words.
  if (!started) {
    success(result, utils::QuoteJSON(started.error().Text()));
    co_return;
  }
  success(result, Bool(true));
}

Task<void> handleStopListener(utils::Value, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  Running() = false;
  StopListeners();
  resolver::ResetConnection();
  success(result, Bool(true));
}

Task<void> handleDelFile(utils::Value data, ActionResult result) {
  auto path = TextData(data);
  if (!path) {
    success(result, TextAnswer(Fail(path.error())));
    co_return;
  }
  SeparateTask(std::move(result), [path = *path](ActionResult& result) -> Task<void> {
    auto job = [path]() -> Status {
      // The core may run as root: it removes nothing outside the user's own directories.
      if (!IsSafeFilePath(path)) return Fail(constant::path().ErrNotSafePath(path));
      return RemovePath(constant::path().Resolve(path));
    };
    Status removed = co_await OffWorker(std::move(job));
    success(result, TextAnswer(removed));
  });
  co_return;
}

// --- log forwarding and crash ---

Task<void> handleStartLog(utils::Value, ActionResult result) {
  auto sub = log::Subscribe();
  log::Subscription old;
  {
    std::lock_guard lock(logMu);
    old = std::exchange(logSubscription, sub);
  }
  if (old) log::UnSubscribe(old);
  if (sub) Spawn(ChannelExecutor(), ForwardLog(sub));
  success(result, Bool(true));
  co_return;
}

Task<void> handleStopLog(utils::Value, ActionResult result) {
  log::Subscription old;
  {
    std::lock_guard lock(logMu);
    old = std::exchange(logSubscription, nullptr);
  }
  if (old) log::UnSubscribe(old);
  success(result, Bool(true));
  co_return;
}

Task<void> handleCrash(utils::Value, ActionResult result) {
  result.Data = Bool(true);
  result.Code = 0;
  sendThen(result.Json(), [] {
    std::fputs("handle invoke crash\n", stderr);
    std::fflush(nullptr);
    _exit(2);
  });
  co_return;
}

// --- queries and control ---

Task<void> handleGetProxies(utils::Value, ActionResult result) {
  std::vector<std::string> all;
  std::shared_ptr<const tunnel::NamedProxies> proxies;
  {
    auto guard = co_await RunLock().Lock();
    const auto names = ProxyNameList();
    proxies = tunnel::SharedAllProxies();
    bool hasGlobal = false;
    for (const auto& name : names) {
      if (name == "GLOBAL") hasGlobal = true;
      auto proxy = tunnel::FindNamed(*proxies, name);
      if (proxy && IsGroup(proxy->Type())) all.push_back(name);
    }
    if (!hasGlobal && tunnel::FindNamed(*proxies, "GLOBAL")) all.insert(all.begin(), "GLOBAL");
  }
  // Serialised after the lock is released: a long list must not hold up the other actions.
  // Written into the answer's own buffer: it is megabytes long with thousands of proxies.
  std::string out = result.Head(0);
  out += R"({"proxies":)";
  AppendProxyTable(out, *proxies, BrokenEntry::Skip);
  out += R"(,"all":[)";
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += ',';
    utils::AppendQuotedJSON(out, all[i]);
  }
  out += "]}";
  successWritten(std::move(out));
}

Task<void> handleChangeProxy(utils::Value data, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  SeparateTask(std::move(result),
               [data = std::move(data),
                guard = std::move(guard)](ActionResult& result) mutable -> Task<void> {
                 // The run-lock is held until this task ends, whatever way it ends.
                 auto held = std::move(guard);
                 auto text = TextData(data);
                 auto params = text ? DecodeChangeProxyParams(*text)
                                    : Result<ChangeProxyParams>(Fail(text.error()));
                 if (!params) {
                   success(result, TextAnswer(Fail(params.error())));
                   co_return;
                 }
                 auto proxies = tunnel::AllProxies();
                 auto it = proxies.find(params->GroupName);
                 if (it == proxies.end() || !it->second) {
                   success(result, utils::QuoteJSON("Not found group"));
                   co_return;
                 }
                 auto selectable = AsSelectable(it->second);
                 if (!selectable) {
                   success(result, utils::QuoteJSON("Group is not selectable"));
                   co_return;
                 }
                 if (params->ProxyName.empty()) {
                   selectable->ForceSet("");
                   success(result, utils::QuoteJSON(""));
                   co_return;
                 }
                 auto set = co_await selectable->Set(params->ProxyName);
                 success(result, TextAnswer(set));
               });
}

Task<void> handleAsyncTestDelay(utils::Value data, ActionResult result) {
  auto text = TextData(data);
  // The whole text is the runner's key; an undecodable argument is answered by the job.
  std::string key = text ? *text : std::string();
  DelayRunner().Launch(
      key, [text = std::move(text), result = std::move(result)]() mutable -> Task<Result<bool>> {
        auto params =
            text ? DecodeTestDelayParams(*text) : Result<TestDelayParams>(Fail(text.error()));
        if (!params) {
          success(result, utils::QuoteJSON(""));
          co_return true;
        }
        auto expected = utils::NewUnsignedRanges<uint16_t>("");
        if (!expected) {
          success(result, utils::QuoteJSON(""));
          co_return true;
        }
        auto [ctx, cancel] =
            context::WithTimeout(context::Background(), std::chrono::milliseconds(params->Timeout));
        Delay delay{"", params->ProxyName, -1};
        auto proxies = tunnel::AllProxies();
        if (auto it = proxies.find(params->ProxyName); it != proxies.end() && it->second) {
          delay.Url = params->TestUrl.empty() ? constant::DefaultTestURL() : params->TestUrl;
          auto measured = co_await it->second->URLTest(ctx, delay.Url, *expected);
          if (measured && *measured != 0) delay.Value = *measured;
        }
        cancel();
        success(result, utils::QuoteJSON(Json(delay)));
        co_return true;
      });
  co_return;
}

namespace {
void AnswerTraffic(const utils::Value& data, ActionResult& result, bool total) {
  auto onlyProxy = BoolData(data);
  if (!onlyProxy) {
    success(result, TextAnswer(Fail(onlyProxy.error())));
    return;
  }
  auto& manager = statistic::DefaultManager();
  auto [up, down] = total ? manager.TotalTraffic(*onlyProxy) : manager.NowTraffic(*onlyProxy);
  success(result, utils::QuoteJSON(TrafficJson(up, down)));
}
}  // namespace

void answerTraffic(const utils::Value& data, ActionResult& result) {
  AnswerTraffic(data, result, false);
}

void answerTotalTraffic(const utils::Value& data, ActionResult& result) {
  AnswerTraffic(data, result, true);
}

Task<void> handleGetTraffic(utils::Value data, ActionResult result) {
  answerTraffic(data, result);
  co_return;
}

Task<void> handleGetTotalTraffic(utils::Value data, ActionResult result) {
  answerTotalTraffic(data, result);
  co_return;
}

Task<void> handleResetTraffic(utils::Value, ActionResult result) {
  statistic::DefaultManager().ResetStatistic();
  success(result, Bool(true));
  co_return;
}

Task<void> handleGetConnections(utils::Value, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  auto snapshot = statistic::DefaultManager().GetSnapshot();
  success(result, utils::QuoteJSON(statistic::SnapshotJSON(snapshot)));
}

Task<void> handleCloseConnections(utils::Value, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& tracker) {
    tracker->Close();
    return true;
  });
  success(result, Bool(true));
}

Task<void> handleCloseConnection(utils::Value data, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  auto id = TextData(data);
  auto tracker = id ? statistic::DefaultManager().Get(*id) : nullptr;
  if (!tracker) {
    success(result, Bool(false));
    co_return;
  }
  tracker->Close();
  success(result, Bool(true));
}

Task<void> handleResetConnections(utils::Value, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  resolver::ResetConnection();
  success(result, Bool(true));
}

Task<void> handleGetExternalProviders(utils::Value, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  auto table = std::make_shared<const ProviderTable>(getExternalProvidersRaw());
  providerTable.store(table);
  std::string out = "[";
  bool first = true;
  // The table is a map: its order is the ascending byte order of the names.
  for (const auto& [name, provider] : *table) {
    auto record = toExternalProvider(*provider);
    if (!record) continue;
    if (!first) out += ',';
    first = false;
    out += Json(*record);
  }
  out += ']';
  success(result, utils::QuoteJSON(out));
}

Task<void> handleGetExternalProvider(utils::Value data, ActionResult result) {
  auto guard = co_await RunLock().Lock();
  auto name = TextData(data);
  const auto table = providerTable.load();
  auto it = name ? table->find(*name) : table->end();
  if (it == table->end()) {
    success(result, utils::QuoteJSON(""));
    co_return;
  }
  auto record = toExternalProvider(*it->second);
  success(result, utils::QuoteJSON(record ? Json(*record) : std::string()));
}

Task<void> handleUpdateExternalProvider(utils::Value data, ActionResult result) {
  auto name = TextData(data);
  if (!name) {
    success(result, TextAnswer(Fail(name.error())));
    co_return;
  }
  SeparateTask(std::move(result), [name = *name](ActionResult& result) -> Task<void> {
    const auto table = providerTable.load();
    auto it = table->find(name);
    if (it == table->end()) {
      success(result, utils::QuoteJSON("external provider is not exist"));
      co_return;
    }
    Status updated = co_await it->second->Update();
    success(result, TextAnswer(updated));
  });
  co_return;
}

Task<void> handleSideLoadExternalProvider(utils::Value data, ActionResult result) {
  auto text = TextData(data);
  auto object = text ? DecodeTextObject(*text)
                     : Result<std::map<std::string, std::string>>(Fail(text.error()));
  if (!object) {
    success(result, TextAnswer(Fail(object.error())));
    co_return;
  }
  SeparateTask(
      std::move(result), [object = std::move(*object)](ActionResult& result) mutable -> Task<void> {
        auto guard = co_await RunLock().Lock();
        const auto table = providerTable.load();
        auto it = table->find(object["providerName"]);
        if (it == table->end()) {
          success(result, utils::QuoteJSON("external provider is not exist"));
          co_return;
        }
        Status loaded = co_await sideUpdateExternalProvider(it->second, std::move(object["data"]));
        success(result, TextAnswer(loaded));
      });
}

Task<void> handleUpdateGeoData(utils::Value data, ActionResult result) {
  auto text = TextData(data);
  auto object = text ? DecodeTextObject(*text)
                     : Result<std::map<std::string, std::string>>(Fail(text.error()));
  if (!object) {
    success(result, TextAnswer(Fail(object.error())));
    co_return;
  }
  SeparateTask(std::move(result),
               [object = std::move(*object)](ActionResult& result) mutable -> Task<void> {
                 const std::string& name = object["geo-name"];
                 // Downloads are written where the user asked; the core may run as root, so only
                 // into the user's own directories.
                 if (!IsSafeFilePath(name)) {
                   success(result, TextAnswer(Fail(constant::path().ErrNotSafePath(name))));
                   co_return;
                 }
                 Status updated =
                     co_await UpdateGeoDatabase(object["geo-type"], constant::path().Resolve(name));
                 success(result, TextAnswer(updated));
               });
}

Task<void> handleGetCountryCode(utils::Value data, ActionResult result) {
  auto text = TextData(data);
  SeparateTask(std::move(result),
               [ip = text ? *text : std::string()](ActionResult& result) -> Task<void> {
                 auto guard = co_await RunLock().Lock();
                 // The first look-up opens the database file.
                 auto job = [ip] { return CountryCode(ip); };
                 const std::string code = co_await OffWorker(std::move(job));
                 success(result, utils::QuoteJSON(code));
               });
  co_return;
}

Task<void> handleGetMemory(utils::Value, ActionResult result) {
  SeparateTask(std::move(result), [](ActionResult& result) -> Task<void> {
    auto job = [] { return statistic::DefaultManager().Memory(); };
    const uint64_t memory = co_await OffWorker(std::move(job));
    success(result, utils::QuoteJSON(std::to_string(memory)));
  });
  co_return;
}

}  // namespace tessik::core
