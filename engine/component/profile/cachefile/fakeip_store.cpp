#include "component/profile/cachefile/fakeip_store.h"

#include "component/profile/cachefile/cache_file.h"

namespace tessik::cachefile {

namespace {

std::string AddrBytes(const IpAddr& addr) {
  auto bytes = addr.Bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::optional<IpAddr> FakeIpStore::GetByHost(std::string_view host) {
  auto value = cache_->Read(bucketName_, host);
  if (!value) return std::nullopt;
  IpAddr addr =
      IpAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(value->data()), value->size()));
  if (!addr.IsValid()) return std::nullopt;
  return addr;
}

void FakeIpStore::PutByHost(std::string_view host, const IpAddr& ip) {
  const std::string value = AddrBytes(ip);
  cache_->Write([&](Tx& tx) { return tx.Put(bucketName_, host, value); });
}

std::optional<std::string> FakeIpStore::GetByIP(const IpAddr& ip) {
  return cache_->Read(bucketName_, AddrBytes(ip));
}

void FakeIpStore::PutByIP(const IpAddr& ip, std::string_view host) {
  const std::string key = AddrBytes(ip);
  cache_->Write([&](Tx& tx) { return tx.Put(bucketName_, key, host); });
}

void FakeIpStore::DelByIP(const IpAddr& ip) {
  const std::string key = AddrBytes(ip);
  cache_->Write([&](Tx& tx) -> Status {
    auto host = tx.Get(bucketName_, key);
    if (!host) return Fail(host.error());
    if (auto st = tx.Delete(bucketName_, key); !st) return st;
    if (*host && !(*host)->empty()) return tx.Delete(bucketName_, **host);
    return {};
  });
}

Status FakeIpStore::FlushFakeIP() {
  return cache_->Update([&](Tx& tx) { return tx.DeleteBucket(bucketName_); });
}

Status FakeIpStore::Close() {
  return cache_->Close();
}

}  // namespace tessik::cachefile
