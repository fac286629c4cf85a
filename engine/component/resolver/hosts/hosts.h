#pragma once
// The operating system's hosts file, read lazily into a cache: a look-up re-examines the
// file's modification time and size at most every 5 seconds and reads it again only when
// they (or the path) changed. A missing or unreadable file counts as empty.
// All functions may be called from any thread. Look-ups read the last reading without a lock;
// the one that finds it due re-examines the file under the package mutex, so callers on worker
// threads accept a short blocking read of a local file every 5 seconds at most.

#include <string>
#include <string_view>
#include <vector>

namespace tessik::resolver::hosts {

struct StaticHost {
  std::vector<std::string> addrs;  // canonical address texts, in file order
  std::string canonical;           // the first name of the entry's first line, absolute
};

// The file's entry for `name` (case-insensitive); empty results when there is none.
StaticHost LookupStaticHost(std::string_view name);

// The file read by look-ups: "/etc/hosts", or the Windows system directory's
// "/Drivers/etc/hosts". Changing it makes the next look-up read the new file.
void SetHostsPath(std::string path);
std::string HostsPath();

}  // namespace tessik::resolver::hosts
