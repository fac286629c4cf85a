#pragma once
// The fake-IP pool: each host name asked for in fake-IP mode gets an address from a configured
// range, and the address can later be turned back into the name. A `Pool` owns one range and
// a two-way store of name/address assignments, kept in memory (bounded, the least recently used
// forgotten first) or in the persistent cache file's fake-IP bucket.
//
// Addresses go out in ascending order from `first` (network + 4) to the last address minus 1,
// then again from `first`, each reuse evicting the name that held the address before. The
// network address, the gateway (network + 1), network + 2 and + 3, and the last address are
// never handed out.
//
// Thread-safe: every operation that reads or changes the allocation or the store holds the
// pool's mutex for its whole run (the store itself takes no suspension point). The DNS server
// answers from every worker at once and each answer holds the mutex for well under a
// microsecond, so a waiter spins briefly before it sleeps: putting a worker to sleep and waking
// it again cost more than the whole answer, and under load that made four workers answer fewer
// queries than one.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::fakeip {

// An address range: an address with a prefix length (host bits may be set).
struct IpNet {
  net::IpAddr addr;
  int bits = -1;

  bool IsValid() const;
  // True when `ip` (IPv4-mapped IPv6 read as IPv4) lies in the range.
  bool Contains(const net::IpAddr& ip) const;
  // "198.18.0.0/16"
  std::string String() const;
  // "198.18.0.0/16", "fc00::/18"; fails with a text naming the input.
  static Result<IpNet> Parse(std::string_view text);
};

// The cache file's fake-IP bucket (one per address family) as the pool uses it: both
// directions of every assignment, plus the pool's saved position under reserved names. Failed
// writes are the bucket's own business (logged there), never the pool's.
class FakeIpPersistence {
 public:
  virtual ~FakeIpPersistence() = default;
  virtual std::optional<net::IpAddr> GetByHost(std::string_view host) = 0;
  virtual void PutByHost(std::string_view host, const net::IpAddr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const net::IpAddr& ip) = 0;
  virtual void PutByIP(const net::IpAddr& ip, std::string_view host) = 0;
  // Removes the address's key and, when it held a name, that name's key.
  virtual void DelByIP(const net::IpAddr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  // Waits until every write made so far is durable (buckets that write behind).
  virtual void Sync() {}
};

// An unbounded in-process bucket (what persistent pools use until a cache file is plugged in,
// and what tests use to stand for the file across pool restarts).
std::shared_ptr<FakeIpPersistence> NewMemoryPersistence();

// Gives the process-wide bucket for an address family; called at most once per family.
using PersistenceProvider = std::function<std::shared_ptr<FakeIpPersistence>(bool ipv6)>;
// Installs the provider of persistent buckets; pools made afterwards ask it anew, pools already
// made keep theirs. Without one, the process cache file's "fakeip" and "fakeip6" buckets serve.
void SetPersistenceProvider(PersistenceProvider provider);

// The assignment store of a pool.
class store {
 public:
  virtual ~store() = default;
  virtual void CloneTo(store& other) = 0;
  virtual void DelByIP(const net::IpAddr& ip) = 0;
  virtual bool Exist(const net::IpAddr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  virtual std::optional<net::IpAddr> GetByHost(std::string_view host) = 0;
  virtual std::optional<std::string> GetByIP(const net::IpAddr& ip) = 0;
  // Takes the name as a string that a new entry may keep.
  virtual void PutByHost(std::string host, const net::IpAddr& ip) = 0;
  // Records both directions of a new assignment: the address is held by no name, the name
  // has no address.
  virtual void Assign(const net::IpAddr& ip, std::string host) = 0;
  virtual bool Persistent() const = 0;
  virtual void Sync() = 0;
};

struct LivePosition;

// A mutex whose waiters spin a little before they block (glibc's adaptive mutex; a plain one
// elsewhere). Meets Lockable.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex();
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  alignas(64) unsigned char storage_[64];
};

class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // "ipnet don't have valid ip" when the range is invalid or too small (IPv4 needs /29 or
  // wider). `size` bounds each memory cache; `persistence` selects the cache-file store.
  static Result<std::unique_ptr<Pool>> New(const IpNet& ipnet, int size, bool persistence);

  // The fake address of a name (letter case ignored), assigning the next one when it has none.
  net::IpAddr Lookup(std::string_view host);
  // The name assigned to an address.
  std::optional<std::string> LookBack(const net::IpAddr& ip);
  bool Exist(const net::IpAddr& ip);
  const net::IpAddr& Gateway() const { return gateway_; }
  const net::IpAddr& Broadcast() const { return last_; }
  const IpNet& IPNet() const { return ipnet_; }
  // Copies the other pool's memory assignments into this pool's store (a re-applied
  // configuration keeps the names it handed out).
  void CloneFrom(Pool& other);
  // Forgets every assignment and restarts the allocation; on a store error nothing changes.
  Status FlushFakeIP();
  // Saves the allocation position in the cache file (persistent pools only).
  void StoreState();

 private:
  Pool() = default;
  // Moves to the next address and frees it; caller holds mux_.
  net::IpAddr Next();
  void RestoreState();
  void Publish();  // caller holds mux_

  net::IpAddr gateway_;
  net::IpAddr first_;
  net::IpAddr last_;
  IpNet ipnet_;
  // Guards offset_, cycle_ and every use of store_.
  SpinningMutex mux_;
  net::IpAddr offset_;
  bool cycle_ = false;
  std::unique_ptr<store> store_;
  // Shared by the live persistent pools of one bucket; none for memory pools.
  std::shared_ptr<LivePosition> live_;
};

}  // namespace tessik::fakeip
