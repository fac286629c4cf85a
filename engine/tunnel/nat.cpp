#include "tunnel/nat.h"

#include "common/sync/latch.h"

namespace tessik::tunnel::nat {

std::shared_ptr<Table::Entry> Table::Find(std::string_view key) {
  auto [entry, ok] = entries_.Load(std::string(key));
  return ok ? entry : nullptr;
}

bool Table::AddForLocalConn(std::string_view local, std::string_view remote,
                            std::shared_ptr<net::PacketConn> conn) {
  auto entry = Find(local);
  if (entry == nullptr) return false;
  entry->hasLocal.store(true);
  entry->localConns.Store(std::string(remote), std::move(conn));
  return true;
}

void Table::Delete(std::string_view key) {
  (void)entries_.LoadAndDelete(std::string(key));
}

void Table::DeleteForLocalConn(std::string_view local, std::string_view remote) {
  auto entry = Find(local);
  if (entry != nullptr && entry->hasLocal.load()) {
    (void)entry->localConns.LoadAndDelete(std::string(remote));
  }
}

void Table::DeleteLockForLocalConn(std::string_view local, std::string_view key) {
  if (auto entry = Find(local)) (void)entry->localLocks.LoadAndDelete(std::string(key));
}

std::shared_ptr<net::PacketConn> Table::GetForLocalConn(std::string_view local,
                                                        std::string_view remote) {
  auto entry = Find(local);
  if (entry == nullptr || !entry->hasLocal.load()) return nullptr;
  return entry->localConns.Load(std::string(remote)).first;
}

constant::NatTable::SenderResult Table::GetOrCreate(
    std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) {
  // The maker runs under the chain's lock, so racing packets of a new flow make one sender.
  auto [entry, loaded] = entries_.LoadOrStoreFn(std::string(key), [&] {
    auto e = std::make_shared<Entry>();
    e->sender = maker();
    return e;
  });
  return {entry->sender, loaded};
}

constant::NatTable::SenderResult Table::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) {
  if (auto [entry, loaded] = entries_.Load(key); loaded) return {entry->sender, true};
  return GetOrCreate(std::string_view(key), maker);
}

constant::NatTable::LockResult Table::GetOrCreateLockForLocalConn(std::string_view local,
                                                                  std::string_view key) {
  auto entry = Find(local);
  if (entry == nullptr) return {};
  auto [lock, loaded] = entry->localLocks.LoadOrStoreFn(
      std::string(key), [] { return std::make_shared<sync::Latch>(1); });
  return {lock, loaded};
}

void Table::RangeForLocalConn(
    std::string_view local,
    const std::function<bool(std::string_view, const std::shared_ptr<net::PacketConn>&)>& visit) {
  auto entry = Find(local);
  if (entry == nullptr || !entry->hasLocal.load()) return;
  entry->localConns.Range(
      [&](const std::string& remote, const std::shared_ptr<net::PacketConn>& conn) {
        return visit(remote, conn);
      });
}

constant::PacketSenderPtr Table::Load(std::string_view key) {
  auto entry = Find(key);
  return entry == nullptr ? nullptr : entry->sender;
}

Task<Result<size_t>> WriteBackProxy::WriteBack(std::span<const uint8_t> payload,
                                               const net::Addr& from) {
  auto target = target_.load();
  if (target == nullptr) co_return Fail(ErrClosedPipe());
  co_return co_await target->WriteBack(payload, from);
}

size_t WriteBackProxy::WriteBackBatch(std::span<const std::span<const uint8_t>> payloads,
                                      const net::Addr& from) {
  auto target = target_.load();
  auto* packet = dynamic_cast<constant::PacketAdapter*>(target.get());
  if (packet == nullptr) return 0;
  auto* batch = dynamic_cast<constant::PacketBatchWriteBack*>(&packet->Packet());
  return batch == nullptr ? 0 : batch->WriteBackBatch(payloads, from);
}

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(
    std::shared_ptr<constant::PacketWriteBack> target) {
  return std::make_shared<WriteBackProxy>(std::move(target));
}

}  // namespace tessik::tunnel::nat
