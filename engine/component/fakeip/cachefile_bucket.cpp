#include "component/fakeip/cachefile_bucket.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "component/profile/cachefile/cache_file.h"
#include "component/profile/cachefile/fakeip_store.h"

namespace tessik::fakeip {

namespace {

class CacheFileBucket final : public FakeIpPersistence {
 public:
  explicit CacheFileBucket(cachefile::FakeIpStore store) : store_(std::move(store)) {}
  std::optional<net::IpAddr> GetByHost(std::string_view host) override {
    return store_.GetByHost(host);
  }
  void PutByHost(std::string_view host, const net::IpAddr& ip) override {
    store_.PutByHost(host, ip);
  }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override { return store_.GetByIP(ip); }
  void PutByIP(const net::IpAddr& ip, std::string_view host) override { store_.PutByIP(ip, host); }
  void DelByIP(const net::IpAddr& ip) override { store_.DelByIP(ip); }
  Status FlushFakeIP() override { return store_.FlushFakeIP(); }

 private:
  cachefile::FakeIpStore store_;
};

class WriteBehindBucket final : public FakeIpPersistence {
 public:
  explicit WriteBehindBucket(std::shared_ptr<FakeIpPersistence> durable)
      : durable_(std::move(durable)), writer_([this] { Run(); }) {}

  ~WriteBehindBucket() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }

  std::optional<net::IpAddr> GetByHost(std::string_view host) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = hosts_.find(std::string(host)); it != hosts_.end()) return it->second.value;
    }
    return durable_->GetByHost(host);
  }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = ips_.find(ip); it != ips_.end()) return it->second.value;
    }
    return durable_->GetByIP(ip);
  }
  void PutByHost(std::string_view host, const net::IpAddr& ip) override {
    std::lock_guard lock(mu_);
    uint64_t seq = ++seq_;
    hosts_[std::string(host)] = {ip, seq};
    queue_.push_back({Op::kPutHost, std::string(host), ip, seq});
    wake_.notify_one();
  }
  void PutByIP(const net::IpAddr& ip, std::string_view host) override {
    std::lock_guard lock(mu_);
    uint64_t seq = ++seq_;
    ips_[ip] = {std::string(host), seq};
    queue_.push_back({Op::kPutIP, std::string(host), ip, seq});
    wake_.notify_one();
  }
  void DelByIP(const net::IpAddr& ip) override {
    // The name the address holds now, as reads see it; the file will hold the same once the
    // writes before this one are done, so the file's own two-way delete agrees.
    std::optional<std::string> host = GetByIP(ip);
    std::lock_guard lock(mu_);
    uint64_t seq = ++seq_;
    ips_[ip] = {std::nullopt, seq};
    if (host) hosts_[*host] = {std::nullopt, seq};
    queue_.push_back({Op::kDelIP, host.value_or(""), ip, seq});
    wake_.notify_one();
  }
  Status FlushFakeIP() override {
    Sync();
    std::lock_guard writing(writeMu_);
    return durable_->FlushFakeIP();
  }
  void Sync() override {
    std::unique_lock lock(mu_);
    uint64_t target = seq_;
    done_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  enum class Op { kPutHost, kPutIP, kDelIP };
  struct Item {
    Op op;
    std::string host;
    net::IpAddr ip;
    uint64_t seq;
  };
  template <typename V>
  struct Pending {
    std::optional<V> value;  // none: deleted
    uint64_t seq = 0;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        std::lock_guard writing(writeMu_);
        switch (item.op) {
          case Op::kPutHost:
            durable_->PutByHost(item.host, item.ip);
            break;
          case Op::kPutIP:
            durable_->PutByIP(item.ip, item.host);
            break;
          case Op::kDelIP:
            durable_->DelByIP(item.ip);
            break;
        }
      }
      lock.lock();
      // An overlay entry leaves once the file holds it, unless a later write replaced it.
      if (item.op == Op::kPutHost || item.op == Op::kDelIP) {
        if (auto it = hosts_.find(item.host); it != hosts_.end() && it->second.seq == item.seq) {
          hosts_.erase(it);
        }
      }
      if (item.op == Op::kPutIP || item.op == Op::kDelIP) {
        if (auto it = ips_.find(item.ip); it != ips_.end() && it->second.seq == item.seq) {
          ips_.erase(it);
        }
      }
      written_ = item.seq;
      done_.notify_all();
    }
  }

  std::shared_ptr<FakeIpPersistence> durable_;
  // Guards the overlay, the queue and the counters; never held while the file is written.
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::unordered_map<std::string, Pending<net::IpAddr>> hosts_;
  std::unordered_map<net::IpAddr, Pending<std::string>, net::IpAddrHash> ips_;
  std::deque<Item> queue_;
  uint64_t seq_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  // Serialises the writer's file writes with a flush of the whole bucket.
  std::mutex writeMu_;
  std::thread writer_;
};

}  // namespace

std::shared_ptr<FakeIpPersistence> NewWriteBehindBucket(
    std::shared_ptr<FakeIpPersistence> durable) {
  return std::make_shared<WriteBehindBucket>(std::move(durable));
}

std::shared_ptr<FakeIpPersistence> NewCacheFileBucket(cachefile::FakeIpStore store) {
  return std::make_shared<CacheFileBucket>(std::move(store));
}

std::shared_ptr<FakeIpPersistence> ProcessCacheFileBucket(bool ipv6) {
  auto& file = cachefile::Cache();
  return NewWriteBehindBucket(NewCacheFileBucket(ipv6 ? file.FakeIpStore6() : file.FakeIpStore()));
}

}  // namespace tessik::fakeip
