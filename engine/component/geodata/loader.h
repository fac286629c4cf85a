#pragma once
// Geo data loaders: read one named list from the site or IP list file. "standard" parses the
// whole file; "memconservative" scans the file for the one entry wanted and parses only that
// (falling back to the whole file when the scan meets an entry it cannot walk).
//
// File names are relative to the home directory (an absolute path stays as it is). A loader
// keeps a small cache of its own and is used by one caller at a time.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/geodata/router/router.h"

namespace tessik::geodata {

class Loader {
 public:
  virtual ~Loader() = default;
  // The records of the entry whose code equals `code` (letter case ignored).
  virtual Result<std::vector<router::DomainRecord>> LoadSiteByPath(std::string_view fileName,
                                                                   std::string_view code) = 0;
  virtual Result<std::vector<router::DomainRecord>> LoadSiteByBytes(std::span<const uint8_t> data,
                                                                    std::string_view code) = 0;
  virtual Result<std::vector<router::CidrRecord>> LoadIPByPath(std::string_view fileName,
                                                               std::string_view code) = 0;
  virtual Result<std::vector<router::CidrRecord>> LoadIPByBytes(std::span<const uint8_t> data,
                                                                std::string_view code) = 0;

  // The same on the current site and IP list files.
  Result<std::vector<router::DomainRecord>> LoadGeoSite(std::string_view code);
  Result<std::vector<router::CidrRecord>> LoadGeoIP(std::string_view code);
};

// A new loader of that name ("standard", "memconservative"), else
// "unable to locate GeoData loader <name>".
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

// The scan of the memory-conserving loader: the bytes of the entry whose code equals `code`.
// Errors: "code not found", "failed to read bytes", "failed to read expected length of bytes",
// "invalid geodata file", "invalid geodata varint length", or the open failure
// "failed to open file: <path>, base error: <cause>".
Result<std::string> ScanEntry(const std::string& path, std::string_view code);

}  // namespace tessik::geodata
