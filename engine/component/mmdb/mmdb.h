#pragma once
// The MaxMind-format databases in the home directory: the country database (GEOIP in
// MaxMind mode, the DNS fallback filter, the controller's country look-up) and the AS-number
// database (IP-ASN). Each is opened on first use and kept open; a reload makes the next use
// open the file again, while callers holding the previous reader finish on it.
//
// A database that cannot be opened is logged ("Can't load MMDB: %s" / "Can't load ASN: %s"
// at error level) and gives its error; look-ups then find nothing, and the file is not tried
// again until the next reload (the geo data preparation re-arms it after verifying a file).
// Thread-safe; readers are shared read-only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::mmdb {

// Country database kinds by the metadata's database type.
enum class IPKind { MaxMind = 0, Sing = 1, Ovrel = 2 };

class Database;

class IPReader {
 public:
  // Opens the file; the open error's text otherwise.
  static Result<std::shared_ptr<const IPReader>> Open(const std::string& path);
  IPKind Kind() const { return kind_; }
  const std::string& DatabaseType() const;
  // The country codes of the address; empty when none (and on any look-up error).
  std::vector<std::string> LookupCode(const net::IpAddr& ip) const;

  explicit IPReader(std::shared_ptr<Database> db);

 private:
  std::shared_ptr<Database> db_;
  IPKind kind_;
  // Tells this reader's records apart from an earlier reader's in the per-thread cache, even
  // when a reload places the new reader at the old one's address.
  uint64_t id_;
};

class ASNReader {
 public:
  static Result<std::shared_ptr<const ASNReader>> Open(const std::string& path);
  const std::string& DatabaseType() const;
  struct ASN {
    std::string number;  // decimal
    std::string organisation;
  };
  // Both empty when the address is not held or the database type is not supported (the
  // latter also logs "Unsupported ASN type: %s").
  ASN LookupASN(const net::IpAddr& ip) const;

  explicit ASNReader(std::shared_ptr<Database> db);

 private:
  std::shared_ptr<Database> db_;
};

// Whether the file opens as a MaxMind database (closed again at once).
bool Verify(const std::string& path);

// The process's readers, opened from the home directory's country and AS databases.
Result<std::shared_ptr<const IPReader>> IPInstance();
Result<std::shared_ptr<const ASNReader>> ASNInstance();
// Look-ups on the process's readers; empty while a database cannot be opened.
std::vector<std::string> LookupCode(const net::IpAddr& ip);
ASNReader::ASN LookupASN(const net::IpAddr& ip);
void ReloadIP();
void ReloadASN();
// Re-arms an instance whose last open failed (a working one stays).
void RetryIPIfFailed();
void RetryASNIfFailed();

}  // namespace tessik::mmdb
