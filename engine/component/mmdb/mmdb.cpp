#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/text/unicode.h"
#include "constant/path.h"
#include "log/log.h"

namespace tessik::mmdb {

class Database {
 public:
  static Result<std::shared_ptr<Database>> Open(const std::string& path) {
    auto db = std::shared_ptr<Database>(new Database());
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb_);
    if (status != MMDB_SUCCESS) return Fail(MMDB_strerror(status));
    db->open_ = true;
    db->type_ = db->mmdb_.metadata.database_type ? db->mmdb_.metadata.database_type : "";
    return db;
  }
  ~Database() {
    if (open_) MMDB_close(&mmdb_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Type() const { return type_; }

  // The record of the address, or nullopt when none is held (or the look-up failed).
  std::optional<MMDB_entry_s> Lookup(const net::IpAddr& raw) const {
    const net::IpAddr ip = raw.Unmap();
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s result;
    if (ip.Is4()) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      const auto b = ip.As4Array();
      std::memcpy(&sa.sin_addr, b.data(), 4);
      result = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &error);
    } else if (ip.IsValid()) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      std::memcpy(&sa.sin6_addr, ip.As16Array().data(), 16);
      result = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &error);
    } else {
      return std::nullopt;
    }
    if (error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
    return result.entry;
  }

 private:
  Database() = default;
  MMDB_s mmdb_{};
  bool open_ = false;
  std::string type_;
};

namespace {

// The value at `path` (a null-terminated list) below the entry, when it is a text.
std::optional<std::string> TextAt(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

std::optional<MMDB_entry_data_s> ValueAt(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  return data;
}

IPKind KindOf(const std::string& type) {
  if (type == "sing-geoip") return IPKind::Sing;
  if (type == "Ovrel-geoip0") return IPKind::Ovrel;
  return IPKind::MaxMind;
}

// One process-wide reader, opened at first use. A failed open is remembered (so look-ups do
// not retry the disk on every connection) until a reload or retry re-arms it.
template <typename Reader>
class Instance {
 public:
  Instance(std::string (constant::Path::*path)() const, const char* loadLine, const char* failLine)
      : path_(path), loadLine_(loadLine), failLine_(failLine) {}

  Result<std::shared_ptr<const Reader>> Get() {
    std::lock_guard lock(mu_);
    if (reader_) return reader_;
    if (failure_) return Fail(*failure_);
    const std::string file = (constant::path().*path_)();
    log::Infoln(fmt::runtime(loadLine_), file);
    auto opened = Reader::Open(file);
    if (!opened) {
      log::Errorln(fmt::runtime(failLine_), opened.error());
      failure_ = opened.error();
      return Fail(opened.error());
    }
    reader_ = *opened;
    return reader_;
  }
  void Reload() {
    std::lock_guard lock(mu_);
    reader_.reset();
    failure_.reset();
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  void RetryIfFailed() {
    std::lock_guard lock(mu_);
    if (!failure_) return;
    failure_.reset();
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  // The reader as this thread last got it, asked for again only after a reload: look-ups on
  // every connection take no lock. Null while the database cannot be opened.
  const Reader* Local() {
    struct Cached {
      uint64_t generation = 0;
      std::shared_ptr<const Reader> reader;
    };
    thread_local Cached cached;
    const uint64_t now = generation_.load(std::memory_order_acquire);
    if (cached.generation != now) {
      auto reader = Get();
      cached.reader = reader ? *reader : nullptr;
      cached.generation = now;
    }
    return cached.reader.get();
  }

 private:
  std::string (constant::Path::*path_)() const;
  const char* loadLine_;
  const char* failLine_;
  std::mutex mu_;  // guards reader_ and failure_; held while the file is opened
  std::shared_ptr<const Reader> reader_;
  std::optional<Error> failure_;
  std::atomic<uint64_t> generation_{1};
};

Instance<IPReader>& IP() {
  static auto* instance =
      new Instance<IPReader>(&constant::Path::MMDB, "Load MMDB file: {}", "Can't load MMDB: {}");
  return *instance;
}

Instance<ASNReader>& AS() {
  static auto* instance =
      new Instance<ASNReader>(&constant::Path::ASN, "Load ASN file: {}", "Can't load ASN: {}");
  return *instance;
}

}  // namespace

IPReader::IPReader(std::shared_ptr<Database> db)
    : db_(std::move(db)), kind_(KindOf(db_->Type())), id_([] {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
      }()) {}

Result<std::shared_ptr<const IPReader>> IPReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  return std::make_shared<const IPReader>(std::move(*db));
}

const std::string& IPReader::DatabaseType() const {
  return db_->Type();
}

namespace {

// A value of the data section as the reader library decodes it in place, without following a
// pointer. The library has no call for that (a look-up always follows), and a list's entries
// are found by stepping over each one, so a pointer is stepped over by its width from its
// first byte (001SSVVV: 2 + SS bytes) and anything else is handed to the library.
struct Stepped {
  bool pointer = false;
  MMDB_entry_data_s data{};  // when not a pointer
};

// Decodes the value at `at` and moves `at` to the next one (for a map or list: its first
// member); nullopt when the library could not read it, nor step over it.
std::optional<Stepped> StepAt(const MMDB_s& db, uint32_t& at) {
  if (at >= db.data_section_size) return std::nullopt;
  Stepped out;
  const uint8_t control = db.data_section[at];
  if (control >> 5 == 1) {
    const uint32_t width = 2 + ((control >> 3) & 3);
    if (width > db.data_section_size - at) return std::nullopt;
    out.pointer = true;
    at += width;
    return out;
  }
  static const char* const here[] = {nullptr};
  MMDB_entry_s entry{&db, at};
  if (MMDB_aget_value(&entry, &out.data, here) != MMDB_SUCCESS) return std::nullopt;
  // Every value takes at least its control byte; a reader that says otherwise would have the
  // walk below go round forever.
  if (out.data.offset_to_next <= at) return std::nullopt;
  at = out.data.offset_to_next;
  return out;
}

// Moves `at` past the members of the map or list just decoded, as the library passes over a
// list entry it does not want: pointers are not followed, members are walked through, and a
// map's keys are read but not stepped into. False when a member cannot be read.
bool StepOverMembers(const MMDB_s& db, const MMDB_entry_data_s& value, uint32_t& at) {
  // The maps and lists entered and not yet left, innermost last; kept off the call stack, as
  // a crafted file can nest them as deep as it has bytes.
  struct Level {
    uint64_t left;  // members (for a map: key and value pairs) still to pass
    bool map;
  };
  std::vector<Level> levels;
  auto enter = [&levels](const MMDB_entry_data_s& data) {
    if (data.type == MMDB_DATA_TYPE_ARRAY && data.data_size > 0)
      levels.push_back({data.data_size, false});
    if (data.type == MMDB_DATA_TYPE_MAP && data.data_size > 0)
      levels.push_back({data.data_size, true});
  };
  enter(value);
  while (!levels.empty()) {
    if (levels.back().left == 0) {
      levels.pop_back();
      continue;
    }
    --levels.back().left;
    if (levels.back().map && !StepAt(db, at)) return false;
    auto member = StepAt(db, at);
    if (!member) return false;
    if (!member->pointer) enter(member->data);
  }
  return true;
}

// The texts of a list, in order; entries that are not texts are skipped. The length the list
// declares is not trusted: the entries are walked one after another, each taking at least a
// byte, and the walk ends at the end of the data section or at the first entry the library
// can neither read nor step over. An entry that is a pointer the library cannot follow is
// skipped like any other entry that is not a text. Each entry costs a call or two; asking the
// library for entry i by its index would skip all the entries before it again.
std::vector<std::string> ListTexts(const MMDB_s& db, const MMDB_entry_data_s& list) {
  std::vector<std::string> codes;
  uint32_t at = list.offset_to_next;
  for (uint32_t i = 0; i < list.data_size; ++i) {
    const uint32_t start = at;
    auto entry = StepAt(db, at);
    if (!entry) break;
    MMDB_entry_data_s value = entry->data;
    if (entry->pointer) {
      // Followed for its value only: what it points at is not part of the list.
      static const char* const here[] = {nullptr};
      MMDB_entry_s target{&db, start};
      if (MMDB_aget_value(&target, &value, here) != MMDB_SUCCESS) continue;
    } else if (!StepOverMembers(db, value, at)) {
      break;  // a map or list (no text) with a broken member: nothing after it can be reached
    }
    if (value.type == MMDB_DATA_TYPE_UTF8_STRING) {
      codes.emplace_back(value.utf8_string, value.data_size);
    }
  }
  return codes;
}

std::vector<std::string> DecodeCodes(IPKind kind, const MMDB_entry_s& entry) {
  switch (kind) {
    case IPKind::MaxMind: {
      static const char* const path[] = {"country", "iso_code", nullptr};
      auto code = TextAt(entry, path);
      if (!code || code->empty()) return {};
      return {text::AsciiToLower(*code)};
    }
    case IPKind::Sing: {
      static const char* const root[] = {nullptr};
      auto code = TextAt(entry, root);
      if (!code || code->empty()) return {};
      return {*code};
    }
    case IPKind::Ovrel: {
      static const char* const root[] = {nullptr};
      auto value = ValueAt(entry, root);
      if (!value) return {};
      if (value->type == MMDB_DATA_TYPE_UTF8_STRING) {
        return {std::string(value->utf8_string, value->data_size)};
      }
      if (value->type != MMDB_DATA_TYPE_ARRAY) return {};
      return ListTexts(*entry.mmdb, *value);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> IPReader::LookupCode(const net::IpAddr& ip) const {
  auto entry = db_->Lookup(ip);
  if (!entry) return {};
  // A country database holds a few hundred distinct records that millions of networks point
  // at; decoding the record (a walk through its map) costs about as much as the tree walk, so
  // each thread keeps the last decoded records by their offset in the data section.
  struct Slot {
    uint64_t reader = 0;
    uint32_t offset = 0;
    std::vector<std::string> codes;
  };
  thread_local std::array<Slot, 64> cache;
  Slot& slot = cache[(entry->offset ^ (entry->offset >> 6)) % cache.size()];
  if (slot.reader != id_ || slot.offset != entry->offset) {
    slot.codes = DecodeCodes(kind_, *entry);
    slot.reader = id_;
    slot.offset = entry->offset;
  }
  return slot.codes;
}

ASNReader::ASNReader(std::shared_ptr<Database> db) : db_(std::move(db)) {}

Result<std::shared_ptr<const ASNReader>> ASNReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  return std::make_shared<const ASNReader>(std::move(*db));
}

const std::string& ASNReader::DatabaseType() const {
  return db_->Type();
}

ASNReader::ASN ASNReader::LookupASN(const net::IpAddr& ip) const {
  const std::string& type = db_->Type();
  const bool geolite = type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)";
  const bool ipinfo = type == "ipinfo generic_asn_free.mmdb";
  if (!geolite && !ipinfo) {
    log::Warnln("Unsupported ASN type: {}", type);
    return {};
  }
  auto entry = db_->Lookup(ip);
  if (!entry) return {};
  ASN out;
  if (geolite) {
    static const char* const numberPath[] = {"autonomous_system_number", nullptr};
    static const char* const orgPath[] = {"autonomous_system_organization", nullptr};
    if (auto v = ValueAt(*entry, numberPath)) {
      switch (v->type) {
        case MMDB_DATA_TYPE_UINT32:
          out.number = std::to_string(v->uint32);
          break;
        case MMDB_DATA_TYPE_UINT16:
          out.number = std::to_string(v->uint16);
          break;
        case MMDB_DATA_TYPE_UINT64:
          out.number = std::to_string(v->uint64);
          break;
        default:
          break;
      }
    }
    out.organisation = TextAt(*entry, orgPath).value_or("");
  } else {
    static const char* const asnPath[] = {"asn", nullptr};
    static const char* const namePath[] = {"name", nullptr};
    const std::string asn = TextAt(*entry, asnPath).value_or("");
    // The text is "AS" and the number; anything shorter gives no number.
    if (asn.size() >= 2) out.number = asn.substr(2);
    out.organisation = TextAt(*entry, namePath).value_or("");
  }
  return out;
}

bool Verify(const std::string& path) {
  return Database::Open(path).has_value();
}

Result<std::shared_ptr<const IPReader>> IPInstance() {
  return IP().Get();
}

Result<std::shared_ptr<const ASNReader>> ASNInstance() {
  return AS().Get();
}

std::vector<std::string> LookupCode(const net::IpAddr& ip) {
  const IPReader* reader = IP().Local();
  return reader ? reader->LookupCode(ip) : std::vector<std::string>{};
}

ASNReader::ASN LookupASN(const net::IpAddr& ip) {
  const ASNReader* reader = AS().Local();
  return reader ? reader->LookupASN(ip) : ASNReader::ASN{};
}

void ReloadIP() {
  IP().Reload();
}

void ReloadASN() {
  AS().Reload();
}

void RetryIPIfFailed() {
  IP().RetryIfFailed();
}

void RetryASNIfFailed() {
  AS().RetryIfFailed();
}

}  // namespace tessik::mmdb
