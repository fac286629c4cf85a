#pragma once
// Traffic counters and the table of live connections. Every connection the tunnel relays is
// wrapped in a tracker that counts its bytes into its own record and (for the tunnel's own
// connections) into the shared manager, and is listed from its creation until its Close.
// Thread-safe: counters are atomics, the shared ones each on its own cache line; the table is
// split into shards by id, each under its own lock.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/uuid.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace tessik::statistic {

// A connection's own count. The worker that relays the connection is mostly the only one that
// adds to it, so it needs no cache line of its own; padded, every record would take an aligned
// allocation (a slow path of the allocator) and several times the room.
struct ConnCounter {
  std::atomic<int64_t> value{0};
  int64_t Load() const { return value.load(std::memory_order_relaxed); }
  void Add(int64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
};

// A count that every worker adds to.
struct alignas(64) Counter : ConnCounter {};

// One tracked connection as listed. Owned jointly by its tracker and the manager's table, so a
// listing never reads a record that a closing connection freed.
struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  ConnCounter UploadTotal;
  ConnCounter DownloadTotal;
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;
};
// {"id","metadata","upload","download","start","chains","providerChains","rule","rulePayload"}
void to_json(nlohmann::ordered_json& j, const TrackerInfo& info);
// Appends the object of to_json as utils::DumpJSON writes it, without building the document.
void AppendJSON(std::string& out, const TrackerInfo& info);

class Manager;

// The table's view of one tracked connection: its record and a way to close it from outside
// (closing all connections, or one by id). Close after the owner closed does nothing.
//
// `home`: the worker that runs the connection (null when it has none). Close from any other
// thread is carried out there, shortly after the call: see Close.
class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  // With a record of its own under a new id, in the tracker's allocation: one allocation for
  // every tracked connection.
  explicit Tracker(std::function<void()> closer, boost::asio::io_context* home = nullptr)
      : Tracker(utils::NewUUIDV4(), std::move(closer), home) {}
  // The same under a given id.
  Tracker(const utils::UUID& id, std::function<void()> closer,
          boost::asio::io_context* home = nullptr)
      : home_(home), closer_(std::move(closer)) {
    own_.UUID = id;
    own_.UUID.WriteTo(id_.data());
  }
  std::string_view ID() const { return {id_.data(), id_.size()}; }
  // The record, shared with the tracker's own count.
  std::shared_ptr<TrackerInfo> Info() const {
    return {shared_from_this(), const_cast<TrackerInfo*>(&own_)};
  }
  // The record itself, for its owner (valid while the tracker is).
  TrackerInfo& Record() { return own_; }
  void Close();
  // Called by the owning connection once it is closed.
  void Detach();

 private:
  void CloseHere();

  TrackerInfo own_;
  std::array<char, utils::UUID::kTextSize> id_;  // the table's key, formatted once in place
  boost::asio::io_context* home_;
  std::mutex mu_;  // guards closer_: the table's Close against the owner's Detach
  std::function<void()> closer_;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<std::shared_ptr<TrackerInfo>> Connections;
  uint64_t Memory = 0;
};
// {"downloadTotal","uploadTotal","connections" (null when none),"memory"}
void to_json(nlohmann::ordered_json& j, const Snapshot& s);
// utils::DumpJSON of to_json's document, written directly: the connection list is sent on
// every tick of every stream.
std::string SnapshotJSON(const Snapshot& s);

class Manager {
 public:
  Manager();
  ~Manager();

  // Called with every new tracker before it is listed; must not block for long.
  void SetJoinHook(std::function<void(const TrackerPtr&)> hook);
  void Join(const TrackerPtr& tracker);
  void Leave(std::string_view id);
  TrackerPtr Get(std::string_view id);
  void Range(const std::function<bool(const TrackerPtr&)>& visit);
  Snapshot GetSnapshot();
  void ResetStatistic();
  // Reads the resident memory of this process; the previous value when that fails.
  uint64_t Memory();

  std::pair<int64_t, int64_t> Now() const { return {uploadBlip_.Load(), downloadBlip_.Load()}; }
  std::pair<int64_t, int64_t> NowTraffic(bool onlyProxy) const;
  std::pair<int64_t, int64_t> Total() const { return {uploadTotal_.Load(), downloadTotal_.Load()}; }
  std::pair<int64_t, int64_t> TotalTraffic(bool onlyProxy) const;

  void PushUploaded(int64_t n, bool proxied);
  void PushDownloaded(int64_t n, bool proxied);

  // One step of the 1 s ticker: the bytes counted since the last step become the current rate.
  void Tick();
  // Starts the ticker on the default workers (once per manager).
  void StartTicker();

 private:
  // Every connection joins and leaves once, on whichever worker runs it; a listing visits the
  // shards in turn. Keyed by a view of the tracker's own id, which the entry keeps alive.
  // Ids are random hexadecimal text: a few of their bytes key them as well as all of them do,
  // at a fraction of the cost. Any other text (an id asked for from outside) is still a key,
  // only less evenly spread.
  struct IdHash {
    size_t operator()(std::string_view id) const noexcept;
  };
  struct Shard;
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view id);
  std::unique_ptr<Shard[]> connections_;
  // The join hook as joining reads it, without a lock or a copy: every connection of every
  // worker joins, and the hook is set about once per process. A replaced hook is kept (in
  // hooks_) while the manager lives, since a join may still be calling it.
  using JoinHook = std::function<void(const TrackerPtr&)>;
  std::atomic<const JoinHook*> joinHook_{nullptr};
  std::mutex hookMu_;  // guards hooks_
  std::vector<std::unique_ptr<const JoinHook>> hooks_;
  Counter uploadTemp_, uploadBlip_, uploadTotal_;
  Counter downloadTemp_, downloadBlip_, downloadTotal_;
  Counter proxyUploadTemp_, proxyUploadBlip_, proxyUploadTotal_;
  Counter proxyDownloadTemp_, proxyDownloadBlip_, proxyDownloadTotal_;
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  std::once_flag tickerOnce_;
};

// The process-wide manager (its ticker starts with it).
Manager& DefaultManager();

// Wraps `conn`: sets the metadata's RemoteDst, lists the connection in `manager` and counts its
// bytes (into the manager too when `pushToManager`; bytes count as proxied unless the adapter
// that carried the connection is exactly "DIRECT"). `uploadTotal`/`downloadTotal` are bytes
// already moved (early data), counted at once.
std::unique_ptr<constant::Conn> NewTCPTracker(std::unique_ptr<constant::Conn> conn,
                                              Manager& manager, constant::MetadataPtr metadata,
                                              const constant::RulePtr& rule, int64_t uploadTotal,
                                              int64_t downloadTotal, bool pushToManager);
std::unique_ptr<constant::PacketConn> NewUDPTracker(
    std::unique_ptr<constant::PacketConn> conn, Manager& manager, constant::MetadataPtr metadata,
    const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

// The record of a connection made by NewTCPTracker/NewUDPTracker; null for anything else.
std::shared_ptr<TrackerInfo> InfoOf(net::Layer* conn);

}  // namespace tessik::statistic
