#include "tunnel/statistic/statistic.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/pool/drained_table.h"
#include "common/runtime.h"
#include "common/utils/json.h"
#include "common/worker_context.h"
#include "component/memory/memory.h"
#include "constant/metadata_json.h"
#include "constant/rule_type.h"

namespace tessik::statistic {

namespace {

void ChainJSON(nlohmann::ordered_json& j, const constant::Chain& chain) {
  if (chain.empty()) {
    j = nullptr;
    return;
  }
  j = nlohmann::ordered_json::array();
  for (const auto& s : chain) j.push_back(s);
}

void AppendChain(std::string& out, const constant::Chain& chain) {
  if (chain.empty()) {
    out += std::string_view("null");
    return;
  }
  out += '[';
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ',';
    utils::AppendQuotedJSON(out, chain[i]);
  }
  out += ']';
}

bool Proxied(const constant::Connection& conn) {
  const auto& chains = conn.Chains();
  return chains.empty() || chains.front() != "DIRECT";
}

// What both tracker kinds share: the record, the table entry and the counting.
struct TrackerCore {
  Manager* manager = nullptr;
  bool pushToManager = false;
  TrackerInfo* info = nullptr;  // entry's record
  TrackerPtr entry;
  bool closed = false;

  void Init(constant::Connection& conn, Manager& m, constant::MetadataPtr metadata,
            const constant::RulePtr& rule, int64_t up, int64_t down, bool push,
            std::function<void()> closer) {
    manager = &m;
    pushToManager = push;
    if (metadata == nullptr) metadata = std::make_shared<constant::Metadata>();
    metadata->RemoteDst = conn.RemoteDestination();
    entry = std::make_shared<Tracker>(std::move(closer), CurrentWorkerContext());
    info = &entry->Record();
    info->Start = std::chrono::system_clock::now();
    info->Metadata = std::move(metadata);
    info->Chain = conn.Chains();
    info->ProviderChain = conn.ProviderChains();
    info->UploadTotal.value.store(up);
    info->DownloadTotal.value.store(down);
    if (push) {
      if (up > 0) m.PushUploaded(up, Proxied(conn));
      if (down > 0) m.PushDownloaded(down, Proxied(conn));
    }
    if (rule != nullptr) {
      info->Rule = std::string(constant::String(rule->RuleType()));
      info->RulePayload = rule->Payload();
    }
    m.Join(entry);
  }
  void Up(const constant::Connection& conn, int64_t n) {
    if (n <= 0) return;
    info->UploadTotal.Add(n);
    if (pushToManager) manager->PushUploaded(n, Proxied(conn));
  }
  void Down(const constant::Connection& conn, int64_t n) {
    if (n <= 0) return;
    info->DownloadTotal.Add(n);
    if (pushToManager) manager->PushDownloaded(n, Proxied(conn));
  }
  void Leave() {
    if (closed) return;
    closed = true;
    manager->Leave(entry->ID());
    entry->Detach();
  }
};

// The tracker's own ending and everything both kinds pass to the wrapped connection as it is.
template <typename Base>
class Tracked : public Base {
 public:
  explicit Tracked(std::unique_ptr<Base> inner) : inner_(std::move(inner)) {}
  ~Tracked() override {
    if (!core_.closed) {
      core_.Leave();
      (void)inner_->Close();
    }
  }
  TrackerCore& Core() { return core_; }
  Base& Inner() { return *inner_; }

  Status Close() override {
    core_.Leave();
    return inner_->Close();
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return inner_->Chains(); }
  const constant::Chain& ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 protected:
  std::unique_ptr<Base> inner_;
  TrackerCore core_;
};

// A copy may step around the tracker (so two plain sockets still splice); it then reports the
// bytes it moved through CountRead / CountWrite.
class TcpTracker final : public Tracked<constant::Conn>, public net::ByteCounter {
 public:
  using Tracked::Tracked;

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void CountRead(size_t n) override { core_.Down(*inner_, static_cast<int64_t>(n)); }
  void CountWrite(size_t n) override { core_.Up(*inner_, static_cast<int64_t>(n)); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto r = co_await inner_->Read(buffer);
    if (r) core_.Down(*inner_, static_cast<int64_t>(*r));
    co_return r;
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    auto r = co_await inner_->Write(bytes);
    if (r) core_.Up(*inner_, static_cast<int64_t>(*r));
    co_return r;
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    size_t before = buffer.Len();
    auto r = co_await inner_->ReadBuffer(buffer);
    if (buffer.Len() > before) core_.Down(*inner_, static_cast<int64_t>(buffer.Len() - before));
    co_return r;
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    auto n = static_cast<int64_t>(buffer.Len());
    auto r = co_await inner_->WriteBuffer(std::move(buffer));
    core_.Up(*inner_, n);
    co_return r;
  }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
};

// A flow's batched send and its batched read of replies may step around the tracker to the
// socket beneath; they then report the bytes they moved through CountWrite / CountRead.
class UdpTracker final : public Tracked<constant::PacketConn>, public net::ByteCounter {
 public:
  using Tracked::Tracked;

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void CountRead(size_t n) override { core_.Down(*inner_, static_cast<int64_t>(n)); }
  void CountWrite(size_t n) override { core_.Up(*inner_, static_cast<int64_t>(n)); }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    auto r = co_await inner_->ReadFrom(buffer);
    if (r) core_.Down(*inner_, static_cast<int64_t>(r->n));
    co_return r;
  }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r) core_.Down(*inner_, static_cast<int64_t>(r->data.Len()));
    co_return r;
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    auto r = co_await inner_->WriteTo(bytes, to);
    if (r) core_.Up(*inner_, static_cast<int64_t>(*r));
    co_return r;
  }
  Task<Status> ResolveUDP(context::ContextPtr ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
};

template <typename T, typename Base>
std::unique_ptr<Base> Track(std::unique_ptr<Base> conn, Manager& manager,
                            constant::MetadataPtr metadata, const constant::RulePtr& rule,
                            int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  auto t = std::make_unique<T>(std::move(conn));
  Base* raw = &t->Inner();
  // Closing from the table only closes the socket; the owner's task still ends the tracker.
  t->Core().Init(*raw, manager, std::move(metadata), rule, uploadTotal, downloadTotal,
                 pushToManager, [raw] { (void)raw->Close(); });
  return t;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TrackerInfo& info) {
  j = nlohmann::ordered_json::object();
  j["id"] = info.UUID.String();
  if (info.Metadata) {
    nlohmann::ordered_json m;
    to_json(m, *info.Metadata);
    j["metadata"] = std::move(m);
  } else {
    j["metadata"] = nullptr;
  }
  j["upload"] = info.UploadTotal.Load();
  j["download"] = info.DownloadTotal.Load();
  j["start"] = format::Rfc3339Nano(info.Start);
  ChainJSON(j["chains"], info.Chain);
  ChainJSON(j["providerChains"], info.ProviderChain);
  j["rule"] = info.Rule;
  j["rulePayload"] = info.RulePayload;
}

void AppendJSON(std::string& out, const TrackerInfo& info) {
  // Each connection's record goes to the app as it opens: the keys as views of known length,
  // the counts without a format string. The id and the time are plain ASCII: nothing in them
  // to escape.
  using namespace std::string_view_literals;
  out += R"({"id":")"sv;
  info.UUID.AppendTo(out);
  out += R"(","metadata":)"sv;
  if (info.Metadata) {
    constant::AppendJSON(out, *info.Metadata);
  } else {
    out += "null"sv;
  }
  const fmt::format_int upload(info.UploadTotal.Load());
  const fmt::format_int download(info.DownloadTotal.Load());
  out += R"(,"upload":)"sv;
  out.append(upload.data(), upload.size());
  out += R"(,"download":)"sv;
  out.append(download.data(), download.size());
  out += R"(,"start":")"sv;
  format::AppendRfc3339Nano(out, info.Start);
  out += R"(","chains":)"sv;
  AppendChain(out, info.Chain);
  out += R"(,"providerChains":)"sv;
  AppendChain(out, info.ProviderChain);
  out += R"(,"rule":)"sv;
  utils::AppendQuotedJSON(out, info.Rule);
  out += R"(,"rulePayload":)"sv;
  utils::AppendQuotedJSON(out, info.RulePayload);
  out += '}';
}

std::string SnapshotJSON(const Snapshot& s) {
  std::string out;
  // About 900 bytes a connection: one allocation for a typical list.
  out.reserve(128 + s.Connections.size() * 1024);
  fmt::format_to(std::back_inserter(out), R"({{"downloadTotal":{},"uploadTotal":{},"connections":)",
                 s.DownloadTotal, s.UploadTotal);
  if (s.Connections.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < s.Connections.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSON(out, *s.Connections[i]);
    }
    out += ']';
  }
  fmt::format_to(std::back_inserter(out), R"(,"memory":{}}})", s.Memory);
  return out;
}

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j = nlohmann::ordered_json::object();
  j["downloadTotal"] = s.DownloadTotal;
  j["uploadTotal"] = s.UploadTotal;
  if (s.Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    auto& arr = j["connections"] = nlohmann::ordered_json::array();
    for (const auto& c : s.Connections) {
      nlohmann::ordered_json one;
      to_json(one, *c);
      arr.push_back(std::move(one));
    }
  }
  j["memory"] = s.Memory;
}

void Tracker::Close() {
  // A connection's sockets belong to the worker that relays it, which reads a descriptor's
  // number and then splices or sends on it. Closed from another thread in between, the number
  // could already be given to a new socket of some other connection, and those bytes would go
  // there. So the close runs on that worker, between two of its steps.
  if (home_ != nullptr && !home_->get_executor().running_in_this_thread()) {
    boost::asio::post(*home_, [self = shared_from_this()] { self->CloseHere(); });
    return;
  }
  CloseHere();
}

void Tracker::CloseHere() {
  // Under the lock, so the owner cannot free the connection meanwhile; the closer only closes
  // the socket, and the owner's own Close still runs in its task.
  std::lock_guard lock(mu_);
  if (closer_) closer_();
}

void Tracker::Detach() {
  std::lock_guard lock(mu_);
  closer_ = nullptr;
}

// Flat: a connection's entry takes no allocation of its own.
struct Manager::Shard {
  alignas(64) std::mutex mu;
  boost::unordered_flat_map<std::string_view, TrackerPtr, IdHash> entries;
};

Manager::Manager()
    : connections_(std::make_unique<Shard[]>(kShards)), pid_(static_cast<int32_t>(::getpid())) {}

Manager::~Manager() = default;

void Manager::SetJoinHook(std::function<void(const TrackerPtr&)> hook) {
  std::lock_guard lock(hookMu_);
  const JoinHook* next = nullptr;
  if (hook != nullptr) {
    hooks_.push_back(std::make_unique<const JoinHook>(std::move(hook)));
    next = hooks_.back().get();
  }
  joinHook_.store(next, std::memory_order_release);
}

size_t Manager::IdHash::operator()(std::string_view id) const noexcept {
  if (id.size() < 16) return std::hash<std::string_view>{}(id);
  uint64_t head = 0;
  uint64_t tail = 0;
  std::memcpy(&head, id.data(), sizeof head);
  std::memcpy(&tail, id.data() + id.size() - sizeof tail, sizeof tail);
  uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ id.size()) * 0xFF51AFD7ED558CCDull;
  return static_cast<size_t>(h ^ (h >> 32));
}

Manager::Shard& Manager::ShardOf(std::string_view id) {
  return connections_[(IdHash{}(id) >> 20) % kShards];
}

void Manager::Join(const TrackerPtr& tracker) {
  if (const JoinHook* hook = joinHook_.load(std::memory_order_acquire)) (*hook)(tracker);
  const std::string_view id = tracker->ID();
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  if (auto [it, fresh] = shard.entries.try_emplace(id, tracker); !fresh) {
    // The key must view the id of the tracker the entry holds.
    shard.entries.erase(it);
    shard.entries.emplace(id, tracker);
  }
}

void Manager::Leave(std::string_view id) {
  TrackerPtr gone;  // released after the lock
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.entries.find(id); it != shard.entries.end()) {
    gone = std::move(it->second);
    shard.entries.erase(it);
    pool::ShrinkDrained(shard.entries);
  }
}

TrackerPtr Manager::Get(std::string_view id) {
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(id);
  return it != shard.entries.end() ? it->second : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) {
  // Visit a copy: closing a connection from the visit removes it from the table.
  std::vector<TrackerPtr> all;
  for (size_t i = 0; i < kShards; ++i) {
    Shard& shard = connections_[i];
    std::lock_guard lock(shard.mu);
    for (const auto& [_, t] : shard.entries) all.push_back(t);
  }
  for (const auto& t : all) {
    if (!visit(t)) break;
  }
}

Snapshot Manager::GetSnapshot() {
  Snapshot s;
  s.DownloadTotal = downloadTotal_.Load();
  s.UploadTotal = uploadTotal_.Load();
  for (size_t i = 0; i < kShards; ++i) {
    Shard& shard = connections_[i];
    std::lock_guard lock(shard.mu);
    for (const auto& [_, t] : shard.entries) s.Connections.push_back(t->Info());
  }
  s.Memory = memory_.load();
  return s;
}

void Manager::ResetStatistic() {
  for (Counter* c : {&uploadTemp_, &uploadBlip_, &uploadTotal_, &downloadTemp_, &downloadBlip_,
                     &downloadTotal_, &proxyUploadTemp_, &proxyUploadBlip_, &proxyUploadTotal_,
                     &proxyDownloadTemp_, &proxyDownloadBlip_, &proxyDownloadTotal_}) {
    c->value.store(0);
  }
}

uint64_t Manager::Memory() {
  if (auto info = memory::GetMemoryInfo(pid_)) memory_.store(info->RSS);
  return memory_.load();
}

std::pair<int64_t, int64_t> Manager::NowTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadBlip_.Load(), proxyDownloadBlip_.Load()};
  return Now();
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadTotal_.Load(), proxyDownloadTotal_.Load()};
  return Total();
}

void Manager::PushUploaded(int64_t n, bool proxied) {
  uploadTemp_.Add(n);
  uploadTotal_.Add(n);
  if (proxied) {
    proxyUploadTemp_.Add(n);
    proxyUploadTotal_.Add(n);
  }
}

void Manager::PushDownloaded(int64_t n, bool proxied) {
  downloadTemp_.Add(n);
  downloadTotal_.Add(n);
  if (proxied) {
    proxyDownloadTemp_.Add(n);
    proxyDownloadTotal_.Add(n);
  }
}

void Manager::Tick() {
  for (auto [temp, blip] :
       {std::pair{&uploadTemp_, &uploadBlip_}, std::pair{&downloadTemp_, &downloadBlip_},
        std::pair{&proxyUploadTemp_, &proxyUploadBlip_},
        std::pair{&proxyDownloadTemp_, &proxyDownloadBlip_}}) {
    blip->value.store(temp->value.exchange(0));
  }
}

void Manager::StartTicker() {
  std::call_once(tickerOnce_, [this] {
    auto executor = Workers::Default().Next();
    auto tick = [this, executor]() -> Task<void> {
      asio::steady_timer timer(executor);
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        next += std::chrono::seconds(1);
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        Tick();
      }
    };
    Spawn(executor, tick);
  });
}

Manager& DefaultManager() {
  static Manager* manager = [] {
    auto* m = new Manager();
    m->StartTicker();
    return m;
  }();
  return *manager;
}

std::unique_ptr<constant::Conn> NewTCPTracker(std::unique_ptr<constant::Conn> conn,
                                              Manager& manager, constant::MetadataPtr metadata,
                                              const constant::RulePtr& rule, int64_t uploadTotal,
                                              int64_t downloadTotal, bool pushToManager) {
  return Track<TcpTracker>(std::move(conn), manager, std::move(metadata), rule, uploadTotal,
                           downloadTotal, pushToManager);
}

std::unique_ptr<constant::PacketConn> NewUDPTracker(
    std::unique_ptr<constant::PacketConn> conn, Manager& manager, constant::MetadataPtr metadata,
    const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  return Track<UdpTracker>(std::move(conn), manager, std::move(metadata), rule, uploadTotal,
                           downloadTotal, pushToManager);
}

std::shared_ptr<TrackerInfo> InfoOf(net::Layer* conn) {
  if (auto* t = dynamic_cast<TcpTracker*>(conn)) return t->Core().entry->Info();
  if (auto* u = dynamic_cast<UdpTracker*>(conn)) return u->Core().entry->Info();
  return nullptr;
}

}  // namespace tessik::statistic
