// The greeting, the streams of logs, traffic, memory and connections (JSON lines over HTTP or
// WebSocket), closing connections, DNS queries and DNS over HTTPS, cache flushes, the
// dashboards' key-value store, restart and upgrade.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base64/base64.h"
#include "common/httpclient/message.h"
#include "common/net/websocket.h"
#include "common/observable/observable.h"
#include "common/sync/channel.h"
#include "common/utils/json.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"
#include "component/updater/core_update.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "constant/version.h"
#include "context/context.h"
#include "core/common.h"
#include "core/executor.h"
#include "core/route/call.h"
#include "core/route/route.h"
#include "dns/msg/msg.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"

extern char** environ;

namespace tessik::core::route {

namespace {

using nlohmann::ordered_json;
constexpr auto kDnsTimeout = std::chrono::seconds(5);

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// --- WebSocket ---

// The handshake's checks in order; an empty text passes.
struct HandshakeFailure {
  int status = 0;
  std::string message;
  bool versionHeader = false;
};

std::optional<HandshakeFailure> CheckHandshake(const httpserver::Request& r) {
  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  if (r.Method != "GET") return HandshakeFailure{405, "handshake error: bad HTTP request method"};
  if (r.ProtoMajor < 1 || (r.ProtoMajor == 1 && r.ProtoMinor < 1)) {
    return HandshakeFailure{505, "handshake error: bad HTTP protocol version"};
  }
  if (r.Host.empty()) return HandshakeFailure{400, "handshake error: bad Host header"};
  if (lower(r.Header.Get("Upgrade")) != "websocket") {
    return HandshakeFailure{400, "handshake error: bad Upgrade header"};
  }
  std::string connection = r.Header.Get("Connection");
  if (connection != "Upgrade" && lower(connection).find("upgrade") == std::string::npos) {
    return HandshakeFailure{400, "handshake error: bad Connection header"};
  }
  if (r.Header.Get("Sec-WebSocket-Key").size() != 24) {
    return HandshakeFailure{400, "handshake error: bad Sec-WebSocket-Key header"};
  }
  if (r.Header.Get("Sec-WebSocket-Version") != "13") {
    bool present = r.Header.Has("Sec-WebSocket-Version");
    return HandshakeFailure{present ? 426 : 400,
                            "handshake error: bad Sec-WebSocket-Version header", present};
  }
  return std::nullopt;
}

// Where a stream sends its lines. `Closed` fires when the client went away on its own (end
// of stream, a close frame), so a quiet stream does not outlive its client.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Task<Status> Send(std::string_view line) = 0;
  std::shared_ptr<sync::Channel<char>> wake = std::make_shared<sync::Channel<char>>(1);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// Reads what the client sends on a taken-over connection until it ends or sends a close
// frame (`websocket`), then marks the sink closed and wakes it.
Task<void> WatchClient(std::shared_ptr<net::Conn> conn, bool websocket,
                       std::shared_ptr<sync::Channel<char>> wake,
                       std::shared_ptr<std::atomic<bool>> closed,
                       std::shared_ptr<std::atomic<bool>> ownerGone) {
  std::vector<uint8_t> buffer(4096);
  std::string pending;
  while (!ownerGone->load()) {
    auto n = co_await conn->Read(buffer);
    if (!n || ownerGone->load()) break;
    if (!websocket) continue;
    pending.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // Client frames: opcode, masked length forms, a 4-byte key, the payload.
    bool closeSeen = false;
    while (pending.size() >= 2) {
      uint8_t opcode = static_cast<uint8_t>(pending[0]) & 0x0F;
      uint64_t length = static_cast<uint8_t>(pending[1]) & 0x7F;
      size_t head = 2;
      if (length == 126) {
        if (pending.size() < 4) break;
        length = (static_cast<uint64_t>(static_cast<uint8_t>(pending[2])) << 8) |
                 static_cast<uint8_t>(pending[3]);
        head = 4;
      } else if (length == 127) {
        if (pending.size() < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(pending[2 + i]);
        head = 10;
      }
      if (static_cast<uint8_t>(pending[1]) & 0x80) head += 4;
      if (opcode == 0x8) {
        closeSeen = true;
        break;
      }
      if (pending.size() < head || pending.size() - head < length) break;
      pending.erase(0, head + length);
    }
    if (closeSeen) break;
  }
  if (!ownerGone->load()) {
    closed->store(true);
    wake->TrySend('c');
  }
}

class WsSink final : public Sink {
 public:
  explicit WsSink(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  ~WsSink() override {
    ownerGone_->store(true);
    (void)conn_->Close();
  }
  void Watch(asio::any_io_executor executor) {
    Spawn(executor, WatchClient(conn_, true, wake, closed, ownerGone_));
  }
  Task<Status> Send(std::string_view line) override {
    std::string frame = wsFrameHeader(1, line.size());
    auto head = co_await conn_->Write(Bytes(frame));
    if (!head) co_return Fail(head.error());
    auto body = co_await conn_->Write(Bytes(line));
    if (!body) co_return Fail(body.error());
    co_return Status{};
  }

 private:
  // Shared with the client watcher, whose read may still be pending when the stream ends.
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<std::atomic<bool>> ownerGone_ = std::make_shared<std::atomic<bool>>(false);
};

// HTTP/1.1: the connection is taken over and the lines go out as chunks, so that the end of
// the client's side is seen even while nothing is sent.
class ChunkedSink final : public Sink {
 public:
  explicit ChunkedSink(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  ~ChunkedSink() override {
    ownerGone_->store(true);
    (void)conn_->Close();
  }
  void Watch(asio::any_io_executor executor) {
    Spawn(executor, WatchClient(conn_, false, wake, closed, ownerGone_));
  }
  Task<Status> WriteRaw(std::string_view bytes) {
    auto n = co_await conn_->Write(Bytes(bytes));
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }
  Task<Status> Send(std::string_view line) override {
    std::string chunk = fmt::format("{:x}\r\n", line.size());
    chunk.append(line);
    chunk += "\r\n";
    co_return co_await WriteRaw(chunk);
  }

 private:
  // Shared with the client watcher, whose read may still be pending when the stream ends.
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<std::atomic<bool>> ownerGone_ = std::make_shared<std::atomic<bool>>(false);
};

// HTTP/2: the response body of the stream, flushed line by line.
class WriterSink final : public Sink {
 public:
  explicit WriterSink(httpserver::ResponseWriter& w) : w_(w) {}
  Task<Status> Send(std::string_view line) override {
    auto n = co_await w_.Write(Bytes(line));
    if (!n) co_return Fail(n.error());
    co_return co_await w_.Flush();
  }

 private:
  httpserver::ResponseWriter& w_;
};

bool WantsWebSocket(const Call& call) {
  return call.r.Header.Get("Upgrade") == "websocket";
}

// Opens the stream's sink: the WebSocket handshake when asked for, else a JSON-lines
// response. Null when the request was already answered (a failed handshake).
Task<std::unique_ptr<Sink>> OpenSink(Call& call) {
  auto executor = co_await asio::this_coro::executor;
  if (WantsWebSocket(call)) {
    if (auto failure = CheckHandshake(call.r)) {
      if (failure->versionHeader) call.w.Header().Set("Sec-WebSocket-Version", "13");
      co_await replyPlain(call, failure->status, failure->message);
      co_return nullptr;
    }
    auto conn = call.w.Hijack();
    if (!conn) {
      co_await replyPlain(call, 500, "websocket: connection cannot be taken over");
      co_return nullptr;
    }
    (void)conn->SetDeadline(net::Deadline{});
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n";
    head += "Sec-WebSocket-Accept: " +
            net::GetWebSocketSecAccept(call.r.Header.Get("Sec-WebSocket-Key")) + "\r\n";
    head += "Upgrade: websocket\r\n\r\n";
    auto written = co_await conn->Write(Bytes(head));
    if (!written) {
      (void)conn->Close();
      co_return nullptr;
    }
    auto sink = std::make_unique<WsSink>(std::move(conn));
    sink->Watch(executor);
    co_return sink;
  }
  call.w.Header().Set("Content-Type", "application/json");
  if (call.r.ProtoMajor == 1) {
    // Taken over before anything was sent: the head is written here with the headers set so
    // far (CORS among them).
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, values] : call.w.Header()) {
      for (const auto& value : values) head += fmt::format("{}: {}\r\n", name, value);
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    auto conn = call.w.Hijack();
    if (conn) {
      (void)conn->SetDeadline(net::Deadline{});
      auto sink = std::make_unique<ChunkedSink>(std::move(conn));
      if (!co_await sink->WriteRaw(head)) co_return nullptr;
      sink->Watch(executor);
      co_return sink;
    }
  }
  (void)co_await call.w.WriteHeader(200);
  (void)co_await call.w.Flush();
  co_return std::make_unique<WriterSink>(call.w);
}

// Wakes the sink every `interval` until `stop` is set.
Task<void> Ticker(std::chrono::milliseconds interval, std::shared_ptr<sync::Channel<char>> wake,
                  std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    (void)co_await SleepFor(interval);
    if (stop->load()) break;
    wake->TrySend('t');
  }
}

// Runs `produce` at every tick (first after one interval, or at once with `now`) until a send
// fails or the client goes.
template <typename Produce>
Task<void> TickStream(Sink& sink, std::chrono::milliseconds interval, bool now, Produce produce) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Spawn(co_await asio::this_coro::executor, Ticker(interval, sink.wake, stop));
  if (now) sink.wake->TrySend('t');
  for (;;) {
    auto woke = co_await sink.wake->Receive();
    if (!woke || sink.closed->load()) break;
    std::string line = produce();
    line.push_back('\n');
    if (!co_await sink.Send(line)) break;
  }
  stop->store(true);
}

std::string Json(const ordered_json& j) {
  return utils::DumpJSON(j);
}

// --- handlers ---

Task<void> hello(Call& call) {
  co_await replyJSON(call, R"({"hello":"velmora"})");
}

Task<void> version(Call& call) {
  ordered_json j;
  j["vude"] = true;
  j["version"] = std::string(constant::EngineVersion);
  co_await replyJSON(call, Json(j));
}

Task<void> traffic(Call& call) {
  auto sink = co_await OpenSink(call);
  if (!sink) co_return;
  auto& manager = statistic::DefaultManager();
  co_await TickStream(*sink, std::chrono::seconds(1), false, [&manager] {
    auto [up, down] = manager.Now();
    auto [upTotal, downTotal] = manager.Total();
    ordered_json j;
    j["up"] = up;
    j["down"] = down;
    j["upTotal"] = upTotal;
    j["downTotal"] = downTotal;
    return Json(j);
  });
}

Task<void> memory(Call& call) {
  auto sink = co_await OpenSink(call);
  if (!sink) co_return;
  auto& manager = statistic::DefaultManager();
  bool first = true;
  co_await TickStream(*sink, std::chrono::seconds(1), false, [&manager, &first] {
    uint64_t inuse = manager.Memory();
    ordered_json j;
    j["inuse"] = first ? 0 : inuse;
    j["oslimit"] = 0;
    first = false;
    return Json(j);
  });
}

std::string_view LevelName(log::LogLevel level) {
  switch (level) {
    case log::LogLevel::DEBUG:
      return "debug";
    case log::LogLevel::INFO:
      return "info";
    case log::LogLevel::WARNING:
      return "warning";
    case log::LogLevel::ERROR:
      return "error";
    case log::LogLevel::SILENT:
      return "silent";
  }
  return "unknown";
}

// One log stream's own queue of events. Filled as each event is published, never waiting, so
// while the client is slow the stream holds up to kLogStreamQueue events (the subscription's
// own queue is smaller) and only what overflows is lost.
inline constexpr size_t kLogStreamQueue = 1024;

struct LogQueue {
  std::mutex mu;  // guards events; taken before the subscription's lock, never after
  std::deque<log::Event> events;
};

// Moves what the subscription holds into the stream's queue, in publication order.
void Forward(observable::Subscriber<log::Event>& sub, LogQueue& queue) {
  std::lock_guard lock(queue.mu);
  while (auto event = sub.TryPop()) {
    if (queue.events.size() < kLogStreamQueue) queue.events.push_back(std::move(*event));
  }
}

std::optional<log::Event> TakeLog(LogQueue& queue) {
  std::lock_guard lock(queue.mu);
  if (queue.events.empty()) return std::nullopt;
  auto event = std::move(queue.events.front());
  queue.events.pop_front();
  return event;
}

Task<void> getLogs(Call& call) {
  static const std::pair<std::string_view, log::LogLevel> kLevels[] = {
      {"debug", log::LogLevel::DEBUG},
      {"info", log::LogLevel::INFO},
      {"warning", log::LogLevel::WARNING},
      {"error", log::LogLevel::ERROR},
      {"silent", log::LogLevel::SILENT}};
  std::string levelText = call.Query("level");
  if (levelText.empty()) levelText = "info";
  std::optional<log::LogLevel> level;
  for (const auto& [name, value] : kLevels) {
    if (name == levelText) level = value;
  }
  if (!level) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  const bool structured = call.Query("format") == "structured";
  auto sink = co_await OpenSink(call);
  if (!sink) co_return;
  auto sub = log::Subscribe();
  auto wake = sink->wake;
  auto queue = std::make_shared<LogQueue>();
  std::weak_ptr<observable::Subscriber<log::Event>> weak = sub;
  sub->SetNotify([wake, queue, weak] {
    if (auto s = weak.lock()) Forward(*s, *queue);
    wake->TrySend('l');
  });
  // Events published before the hook was set.
  Forward(*sub, *queue);
  for (bool going = true; going;) {
    while (auto event = TakeLog(*queue)) {
      if (event->LogLevel < *level) continue;
      ordered_json j;
      std::string_view name = LevelName(event->LogLevel);
      if (structured) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        j["time"] = clock;
        j["level"] = name == "warning" ? "warn" : name;
        j["message"] = event->Payload;
        j["fields"] = ordered_json::array();
      } else {
        j["type"] = name;
        j["payload"] = event->Payload;
      }
      std::string line = Json(j);
      line.push_back('\n');
      if (!co_await sink->Send(line)) {
        going = false;
        break;
      }
    }
    if (!going || sub->Closed()) break;
    auto woke = co_await wake->Receive();
    if (!woke || sink->closed->load()) break;
  }
  sub->SetNotify(nullptr);
  log::UnSubscribe(sub);
}

std::string SnapshotJSON() {
  return statistic::SnapshotJSON(statistic::DefaultManager().GetSnapshot());
}

Task<void> getConnections(Call& call) {
  if (!WantsWebSocket(call)) {
    co_await replyJSON(call, SnapshotJSON());
    co_return;
  }
  int64_t interval = 1000;
  std::string text = call.Query("interval");
  if (!text.empty()) {
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    // A period of zero or less cannot drive a timer; it is as malformed as a non-number.
    if (errno != 0 || end != text.c_str() + text.size() || parsed <= 0) {
      co_await replyError(call, 400, "Body invalid");
      co_return;
    }
    interval = parsed;
  }
  auto sink = co_await OpenSink(call);
  if (!sink) co_return;
  co_await TickStream(*sink, std::chrono::milliseconds(interval), true, SnapshotJSON);
}

Task<void> closeAllConnections(Call& call) {
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& tracker) {
    tracker->Close();
    return true;
  });
  co_await replyNoContent(call);
}

Task<void> closeConnection(Call& call) {
  if (auto tracker = statistic::DefaultManager().Get(call.RawParam("id"))) tracker->Close();
  co_await replyNoContent(call);
}

ordered_json RecordsJSON(const std::vector<dnsmsg::RR>& records) {
  ordered_json list = ordered_json::array();
  for (const auto& rr : records) {
    std::string data = rr.DataString();
    std::erase(data, '\0');
    ordered_json one;
    one["name"] = std::string(rr.Name());
    one["type"] = rr.type;
    one["TTL"] = rr.ttl;
    one["data"] = data;
    list.push_back(std::move(one));
  }
  return list;
}

Task<void> queryDNS(Call& call) {
  auto resolver = resolver::ConfiguredResolver();
  if (!resolver) {
    co_await replyError(call, 500, "DNS section is disabled");
    co_return;
  }
  std::string name = call.Query("name");
  if (name.empty() || name.back() != '.') name.push_back('.');
  std::string typeText = call.Query("type");
  if (typeText.empty()) typeText = "A";
  // Type names are compared as written ("aaaa" is no type), although the table's own look-up
  // ignores case.
  auto qtype = dnsmsg::StringToType(typeText);
  if (!qtype || dnsmsg::TypeString(*qtype) != typeText) {
    co_await replyError(call, 400, "invalid query type");
    co_return;
  }
  dnsmsg::Msg query;
  query.SetQuestion(name, *qtype);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kDnsTimeout);
  auto reply = co_await resolver->ExchangeContext(ctx, query);
  cancel();
  if (!reply) {
    co_await replyError(call, 500, reply.error().Text());
    co_return;
  }
  ordered_json j;
  j["Status"] = reply->rcode;
  ordered_json questions = ordered_json::array();
  for (const auto& q : reply->question) {
    ordered_json one;
    one["Name"] = q.name;
    one["Qtype"] = q.qtype;
    one["Qclass"] = q.qclass;
    questions.push_back(std::move(one));
  }
  j["Question"] = std::move(questions);
  j["TC"] = reply->truncated;
  j["RD"] = reply->recursionDesired;
  j["RA"] = reply->recursionAvailable;
  j["AD"] = reply->authenticatedData;
  j["CD"] = reply->checkingDisabled;
  if (!reply->answer.empty()) j["Answer"] = RecordsJSON(reply->answer);
  if (!reply->ns.empty()) j["Authority"] = RecordsJSON(reply->ns);
  if (!reply->extra.empty()) j["Additional"] = RecordsJSON(reply->extra);
  co_await replyJSON(call, Json(j));
}

Task<void> flushFakeIPPool(Call& call) {
  if (auto st = resolver::FlushFakeIP(); !st) {
    co_await replyError(call, 400, st.error().Text());
    co_return;
  }
  co_await replyNoContent(call);
}

Task<void> flushDnsCache(Call& call) {
  resolver::ClearCache();
  co_await replyNoContent(call);
}

// --- storage ---

constexpr size_t kStorageValueLimit = 1048576;

Task<void> getStorage(Call& call) {
  std::string key = call.Param("key");
  auto job = [key] { return cachefile::Cache().GetStorage(key); };
  std::optional<std::string> value = co_await OffWorker(std::move(job));
  call.w.Header().Set("Content-Type", "application/json");
  std::string body = value && !value->empty() ? *value : "null";
  call.w.Header().Set("Content-Length", std::to_string(body.size()));
  (void)co_await call.w.WriteHeader(200);
  (void)co_await call.w.Write(Bytes(body));
}

Task<void> setStorage(Call& call) {
  auto body = co_await readBody(call, kStorageValueLimit);
  if (!body) {
    co_await replyError(call, 400, body.error().Text());
    co_return;
  }
  // Too large is refused before the content is looked at: reading on would let one request
  // hold any amount of memory.
  if (!*body) {
    co_await replyError(call, 413, "payload exceeds 1MB limit");
    co_return;
  }
  if (!nlohmann::json::accept(**body)) {
    co_await replyError(call, 400, "Body invalid");
    co_return;
  }
  std::string key = call.Param("key");
  auto job = [key, value = std::move(**body)] {
    cachefile::Cache().SetStorage(key, value);
    return true;
  };
  (void)co_await OffWorker(std::move(job));
  co_await replyNoContent(call);
}

Task<void> deleteStorage(Call& call) {
  std::string key = call.Param("key");
  auto job = [key] {
    cachefile::Cache().DeleteStorage(key);
    return true;
  };
  (void)co_await OffWorker(std::move(job));
  co_await replyNoContent(call);
}

// --- restart and upgrade ---

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("getting path: {}", ec.message()));
  return path.string();
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

[[noreturn]] void restartExecutable(const std::string& path) {
  executor::Shutdown();
  auto args = ProcessArguments();
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::string quoted;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i > 0) quoted += ' ';
    quoted += utils::QuoteJSON(rest[i]);
  }
  log::Infoln("restarting: {} [{}]", utils::QuoteJSON(path), quoted);
  std::vector<char*> argv;
  std::string argv0 = args.empty() ? path : args[0];
  argv.push_back(argv0.data());
  for (auto& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard input, output and error go to the new process: it must be able to bind the
  // controller's port and its own sockets again.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    log::Errorln("restarting: {}", std::strerror(err));
    std::fflush(nullptr);
    _exit(1);
  }
  std::fflush(nullptr);
  _exit(0);
}

Task<void> restart(Call& call) {
  auto path = ExecutablePath();
  if (!path) {
    co_await replyError(call, 500, path.error().Text());
    co_return;
  }
  co_await replyJSON(call, R"({"status":"ok"})");
  (void)co_await call.w.Flush();
  std::thread([path = *path] { restartExecutable(path); }).detach();
}

Task<void> upgradeCore(Call& call) {
  log::Infoln("start update");
  auto path = ExecutablePath();
  if (!path) {
    co_await replyError(call, 500, path.error().Text());
    co_return;
  }
  std::string channel = call.Query("channel");
  const bool force = call.Query("force") == "true";
  Status updated = co_await updater::DefaultCoreUpdater().Update(*path, channel, force);
  if (!updated) {
    log::Warnln("{}", updated.error().Text());
    co_await replyError(call, 500, updated.error().Text());
    co_return;
  }
  co_await replyJSON(call, R"({"status":"ok"})");
  (void)co_await call.w.Flush();
  std::thread([path = *path] { restartExecutable(path); }).detach();
}

Task<void> updateUI(Call& call) {
  auto ui = updater::DefaultUIUpdater();
  if (!ui) ui = std::make_shared<updater::UIUpdater>(updater::NewUiUpdater("", "", ""));
  if (auto st = co_await ui->DownloadUI(); !st) {
    log::Warnln("{}", st.error().Text());
    co_await replyError(call, 500, st.error().Text());
    co_return;
  }
  co_await replyJSON(call, R"({"status":"ok"})");
  (void)co_await call.w.Flush();
}

Task<void> updateGeoDatabases(Call& call) {
  if (auto st = co_await updater::UpdateGeoDatabases(); !st) {
    log::Errorln("[GEO] update GEO databases failed: {}", st.error().Text());
    co_await replyError(call, 500, st.error().Text());
    co_return;
  }
  co_await replyNoContent(call);
}

}  // namespace

std::string wsFrameHeader(uint8_t opcode, uint64_t length) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (length <= 125) {
    head.push_back(static_cast<char>(length));
  } else if (length <= 65535) {
    head.push_back(static_cast<char>(126));
    head.push_back(static_cast<char>(length >> 8));
    head.push_back(static_cast<char>(length & 0xFF));
  } else {
    head.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      head.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  return head;
}

Task<void> dohHandler(Call& call) {
  auto resolverPtr = resolver::ConfiguredResolver();
  if (!resolverPtr) {
    co_await replyPlain(call, 500, "DNS section is disabled");
    co_return;
  }
  std::vector<uint8_t> query;
  if (call.r.Method == "GET") {
    auto decoded = base64::Decode(call.Query("dns"), base64::RawURLEncoding);
    if (!decoded) {
      co_await replyPlain(call, 500, decoded.error().Text());
      co_return;
    }
    query = std::move(*decoded);
  } else if (call.r.Method == "POST") {
    if (call.Header("Content-Type") != "application/dns-message") {
      co_await replyPlain(call, 500, "invalid content-type");
      co_return;
    }
    auto body = co_await readBody(call, 65535);
    if (!body || !*body) {
      std::string message = body ? "http: request body too large" : body.error().Text();
      co_await replyPlain(call, 500, message);
      co_return;
    }
    query.assign((*body)->begin(), (*body)->end());
  } else {
    co_await replyPlain(call, 405, "method not allowed");
    co_return;
  }
  std::vector<uint8_t> buffer(resolver::kRelayPacketSize);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kDnsTimeout);
  auto reply = co_await resolver::RelayDnsPacket(ctx, query, buffer, resolver::kRelayPacketSize);
  cancel();
  if (!reply) {
    co_await replyPlain(call, 500, reply.error().Text());
    co_return;
  }
  call.w.Header().Set("Content-Type", "application/dns-message");
  call.w.Header().Set("Content-Length", std::to_string(reply->bytes.size()));
  (void)co_await call.w.WriteHeader(200);
  (void)co_await call.w.Write(reply->bytes);
}

std::vector<RouteDef> streamRoutes() {
  return {
      {"GET", "/", hello},
      {"GET", "/logs", getLogs},
      {"GET", "/traffic", traffic},
      {"GET", "/memory", memory},
      {"GET", "/version", version},
      {"POST", "/configs/geo", updateGeoDatabases},
      {"GET", "/connections", getConnections},
      {"DELETE", "/connections", closeAllConnections},
      {"DELETE", "/connections/{id}", closeConnection},
      {"POST", "/cache/fakeip/flush", flushFakeIPPool},
      {"POST", "/cache/dns/flush", flushDnsCache},
      {"GET", "/dns/query", queryDNS},
      {"GET", "/storage/{key}", getStorage},
      {"PUT", "/storage/{key}", setStorage},
      {"DELETE", "/storage/{key}", deleteStorage},
      {"POST", "/restart", restart},
      {"POST", "/upgrade", upgradeCore},
      {"POST", "/upgrade/ui", updateUI},
      {"POST", "/upgrade/geo", updateGeoDatabases},
  };
}

}  // namespace tessik::core::route
