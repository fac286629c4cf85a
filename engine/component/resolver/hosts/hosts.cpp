#include "component/resolver/hosts/hosts.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/net/addr.h"
#include "common/text/unicode.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tessik::resolver::hosts {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr size_t kMaxLine = 65536;

std::string DefaultPath() {
#ifdef _WIN32
  char dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::string(dir, n) + "/Drivers/etc/hosts";
#endif
  return "/etc/hosts";
}

struct Entry {
  std::vector<std::string> addrs;
  std::string canonical;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameMap = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;

// What one reading of the file gave; never changed once published, so look-ups on every
// worker read it without a lock.
struct Snapshot {
  NameMap byName;
};

// Guards everything in Cache; taken to re-examine the file (once per kCacheMaxAge by one
// look-up), to change the path and to pick up a newly published snapshot.
std::mutex mu;
struct Cache {
  std::string path = DefaultPath();
  Clock::time_point expire{};
  std::string cachedPath;
  std::filesystem::file_time_type mtime{};
  uintmax_t size = 0;
  std::shared_ptr<const Snapshot> current = std::make_shared<Snapshot>();
};
Cache& TheCache() {
  static Cache cache;
  return cache;
}
// `Cache::expire` for look-ups that do not hold the lock: every look-up of every worker would
// otherwise queue on the one lock.
std::atomic<Clock::rep> gExpire{Clock::time_point{}.time_since_epoch().count()};
// Counts the snapshots published; a thread keeps the one it last saw until this moves.
std::atomic<uint64_t> gVersion{1};
struct Seen {
  uint64_t version = 0;
  std::shared_ptr<const Snapshot> snapshot;
};
thread_local Seen tSeen;

// A name with a dot gets a final dot; a name without one stays as it is.
std::string Absolute(std::string name) {
  if (name.find('.') != std::string::npos && name.back() != '.') name += '.';
  return name;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
           line[i] != '\n') {
      ++i;
    }
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

void ParseLine(std::string_view line, NameMap& byName) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  const auto fields = Fields(line);
  if (fields.size() < 2) return;
  const auto addr = net::IpAddr::Parse(fields[0]);
  if (!addr) return;
  const std::string addrText = addr->String();
  const std::string canonical = Absolute(text::AsciiToLower(fields[1]));
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string key = Absolute(text::AsciiToLower(fields[i]));
    auto [it, fresh] = byName.try_emplace(key);
    if (fresh) it->second.canonical = canonical;
    it->second.addrs.push_back(addrText);
  }
}

// Reads the file into `byName`; false when it could not be opened for a reason other than a
// missing file or a refused permission (the old cache then stays).
bool ReadFile(const std::string& path, NameMap& byName) {
  std::FILE* raw = std::fopen(path.c_str(), "rb");
  if (raw == nullptr) return errno == ENOENT || errno == EACCES || errno == EPERM;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
  std::string buffer;
  std::vector<char> chunk(kMaxLine);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (n == 0) break;
    buffer.append(chunk.data(), n);
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line that does not fit the read buffer ends the reading; what came before stays.
      if (nl - start >= kMaxLine) return true;
      ParseLine(std::string_view(buffer).substr(start, nl - start), byName);
    }
    buffer.erase(0, start);
    if (buffer.size() >= kMaxLine) return true;
  }
  if (!buffer.empty()) ParseLine(buffer, byName);
  return true;
}

// Under `mu`.
void Publish(Cache& c, std::shared_ptr<const Snapshot> snapshot) {
  c.current = std::move(snapshot);
  gVersion.fetch_add(1, std::memory_order_release);
}

// Under `mu`.
void SetExpire(Cache& c, Clock::time_point expire) {
  c.expire = expire;
  gExpire.store(expire.time_since_epoch().count(), std::memory_order_release);
}

// Under `mu`.
void Refresh(Cache& c, Clock::time_point now) {
  if (now < c.expire && c.cachedPath == c.path) return;
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(c.path, ec);
  std::error_code sizeErr;
  const uintmax_t size = ec ? 0 : std::filesystem::file_size(c.path, sizeErr);
  const bool statOk = !ec && !sizeErr;
  if (statOk && c.cachedPath == c.path && mtime == c.mtime && size == c.size) {
    SetExpire(c, now + kCacheMaxAge);
    return;
  }
  auto read = std::make_shared<Snapshot>();
  if (!ReadFile(c.path, read->byName)) return;
  Publish(c, std::move(read));
  SetExpire(c, now + kCacheMaxAge);
  c.cachedPath = c.path;
  c.mtime = statOk ? mtime : std::filesystem::file_time_type{};
  c.size = statOk ? size : 0;
}

}  // namespace

StaticHost LookupStaticHost(std::string_view name) {
  const auto now = Clock::now();
  if (now.time_since_epoch().count() >= gExpire.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu);
    Refresh(TheCache(), now);
  }
  Seen& seen = tSeen;
  if (seen.version != gVersion.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu);
    seen.snapshot = TheCache().current;
    seen.version = gVersion.load(std::memory_order_relaxed);
  }
  const NameMap& byName = seen.snapshot->byName;
  if (byName.empty() || name.empty()) return {};
  // The key as the file's names are stored: lower case, absolute when it has a dot.
  std::string owned;
  char buffer[256];
  std::string_view key = name;
  const bool absolute = name.find('.') == std::string_view::npos || name.back() == '.';
  if (text::HasAsciiUpper(name) || !absolute) {
    if (name.size() < sizeof buffer) {
      size_t n = 0;
      for (char ch : name) buffer[n++] = (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch;
      if (!absolute) buffer[n++] = '.';
      key = std::string_view(buffer, n);
    } else {
      owned = Absolute(text::AsciiToLower(name));
      key = owned;
    }
  }
  auto it = byName.find(key);
  if (it == byName.end()) return {};
  return StaticHost{it->second.addrs, it->second.canonical};
}

void SetHostsPath(std::string path) {
  std::lock_guard lock(mu);
  Cache& c = TheCache();
  c.path = std::move(path);
  // The next look-up, on any thread, sees the new path.
  SetExpire(c, Clock::time_point{});
}

std::string HostsPath() {
  std::lock_guard lock(mu);
  return TheCache().path;
}

}  // namespace tessik::resolver::hosts
