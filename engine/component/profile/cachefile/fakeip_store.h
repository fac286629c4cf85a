#pragma once
// The fake-IP pool's view of the cache file: host -> address and address -> host entries
// sharing one bucket ("fakeip" for IPv4 ranges, "fakeip6" for IPv6 ranges). An address is
// kept in its own family's width (4 or 16 bytes); an unset address as the empty string.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::cachefile {

class CacheFile;

using net::IpAddr;

class FakeIpStore {
 public:
  FakeIpStore(CacheFile* cache, std::string bucketName)
      : cache_(cache), bucketName_(std::move(bucketName)) {}

  // Found only for a stored value of 4 or 16 bytes.
  std::optional<IpAddr> GetByHost(std::string_view host);
  void PutByHost(std::string_view host, const IpAddr& ip);
  std::optional<std::string> GetByIP(const IpAddr& ip);
  void PutByIP(const IpAddr& ip, std::string_view host);
  // Removes the address's entry and the entry of the host it named, in one write.
  void DelByIP(const IpAddr& ip);
  // Drops the whole bucket; the error is returned, not logged.
  Status FlushFakeIP();
  Status Close();

  const std::string& BucketName() const { return bucketName_; }

 private:
  CacheFile* cache_;
  std::string bucketName_;
};

}  // namespace tessik::cachefile
