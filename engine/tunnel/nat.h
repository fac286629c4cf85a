#pragma once
// The NAT table of UDP flows: one entry per client source address, holding the flow's packet
// sender, and the write-back proxy through which a flow's replies follow the client's newest
// packet. Both are shared by the listener tasks, the UDP workers and each flow's tasks, and
// are safe to use from any thread.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/xsync/map.h"
#include "constant/adapters.h"

namespace tessik::tunnel::nat {

class Table final : public constant::NatTable {
 public:
  bool AddForLocalConn(std::string_view local, std::string_view remote,
                       std::shared_ptr<net::PacketConn> conn) override;
  void Delete(std::string_view key) override;
  void DeleteForLocalConn(std::string_view local, std::string_view remote) override;
  void DeleteLockForLocalConn(std::string_view local, std::string_view key) override;
  std::shared_ptr<net::PacketConn> GetForLocalConn(std::string_view local,
                                                   std::string_view remote) override;
  SenderResult GetOrCreate(std::string_view key,
                           const std::function<constant::PacketSenderPtr()>& maker) override;
  // The same for a key held as a string: a flow already known costs no copy of its key.
  SenderResult GetOrCreate(const std::string& key,
                           const std::function<constant::PacketSenderPtr()>& maker);
  LockResult GetOrCreateLockForLocalConn(std::string_view local, std::string_view key) override;
  void RangeForLocalConn(
      std::string_view local,
      const std::function<bool(std::string_view, const std::shared_ptr<net::PacketConn>&)>& visit)
      override;

  // The sender of `key`, or null.
  constant::PacketSenderPtr Load(std::string_view key);
  int64_t Size() { return entries_.Size(); }

 private:
  struct Entry {
    constant::PacketSenderPtr sender;
    // Reply sockets of transparent-proxy inbounds and the locks that order their set-up;
    // no inbound of this engine registers any, so both stay empty.
    xsync::Map<std::string, std::shared_ptr<net::PacketConn>> localConns;
    xsync::Map<std::string, std::shared_ptr<sync::Latch>> localLocks;
    // A map builds its table on first use; flows that never register a socket skip that.
    std::atomic<bool> hasLocal{false};
  };
  std::shared_ptr<Entry> Find(std::string_view key);

  xsync::Map<std::string, std::shared_ptr<Entry>> entries_;
};

class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(std::shared_ptr<constant::PacketWriteBack> target)
      : target_(std::move(target)) {}
  void UpdateWriteBack(std::shared_ptr<constant::PacketWriteBack> target) override {
    target_.store(std::move(target));
  }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override;
  // As the client's packet's PacketBatchWriteBack where it offers one: the count sent, from the
  // front; none without it.
  size_t WriteBackBatch(std::span<const std::span<const uint8_t>> payloads, const net::Addr& from);

 private:
  std::atomic<std::shared_ptr<constant::PacketWriteBack>> target_;
};

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(
    std::shared_ptr<constant::PacketWriteBack> target);

}  // namespace tessik::tunnel::nat
