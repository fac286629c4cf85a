#pragma once
// The cache file's fake-IP buckets as persistent pool stores.
//
// The cache file makes every write durable before it returns, which takes a disk sync. A pool
// writes while it holds its lock on the DNS serve path, so the bucket here writes behind: a
// write is visible to reads at once (through an in-memory overlay) and reaches the file in
// order on one writer thread of its own. `Sync` waits until everything written so far is in
// the file; flushing the bucket waits too and reports the file's error.
// Thread-safe.

#include <memory>

#include "component/fakeip/pool.h"

namespace tessik::cachefile {
class FakeIpStore;
}

namespace tessik::fakeip {

// A write-behind bucket over a cache file's fake-IP store.
std::shared_ptr<FakeIpPersistence> NewWriteBehindBucket(std::shared_ptr<FakeIpPersistence> durable);
// The durable bucket itself (every call goes straight to the file).
std::shared_ptr<FakeIpPersistence> NewCacheFileBucket(cachefile::FakeIpStore store);
// The process cache file's "fakeip" (IPv4) or "fakeip6" bucket, written behind.
std::shared_ptr<FakeIpPersistence> ProcessCacheFileBucket(bool ipv6);

}  // namespace tessik::fakeip
