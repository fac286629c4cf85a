#include "component/profile/cachefile/fakeip_store.h"

#include <array>
#include <cstring>

#include "component/profile/cachefile/cache_file.h"

namespace tessik::cachefile {

namespace {

namespace ip = boost::asio::ip;

std::string AddrBytes(const IpAddr& addr) {
  if (!addr) return {};
  if (addr->is_v4()) {
    auto bytes = addr->to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  auto bytes = addr->to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

IpAddr AddrFromBytes(std::string_view bytes) {
  if (bytes.size() == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), b.size());
    return ip::address(ip::address_v4(b));
  }
  if (bytes.size() == 16) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), b.size());
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

}  // namespace

IpAddr FakeIpStore::GetByHost(std::string_view host) {
  auto value = cache_->Read(bucketName_, host);
  if (!value) return std::nullopt;
  return AddrFromBytes(*value);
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
