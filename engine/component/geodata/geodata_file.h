#pragma once
// Decoding of the geo data list files (protobuf wire format, proto3): a site list is a list
// of named entries of domain records, an IP list a list of named entries of address prefixes.
// Every length and varint is checked against the bytes present; fields of other numbers are
// skipped by their wire type. Decoding copies what it keeps, so the input may go afterwards.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/geodata/router/router.h"

namespace tessik::geodata {

struct SiteEntry {
  std::string code;
  std::vector<router::DomainRecord> domains;
};

struct IPEntry {
  std::string code;
  std::vector<router::CidrRecord> cidrs;
  bool reverseMatch = false;
};

// A whole list file; "invalid wire-format data" for bytes that are not one.
Result<std::vector<SiteEntry>> DecodeGeoSiteList(std::span<const uint8_t> data);
Result<std::vector<IPEntry>> DecodeGeoIPList(std::span<const uint8_t> data);
// The same, one entry at a time: each is decoded and handed to `visit`, which may keep it;
// the whole file is checked, but only what `visit` keeps stays in memory.
Status ForEachGeoSite(std::span<const uint8_t> data, const std::function<void(SiteEntry&&)>& visit);
Status ForEachGeoIP(std::span<const uint8_t> data, const std::function<void(IPEntry&&)>& visit);
// One entry (the bytes of one list element).
Result<SiteEntry> DecodeGeoSite(std::span<const uint8_t> data);
Result<IPEntry> DecodeGeoIP(std::span<const uint8_t> data);

// Base-128 varint at the start of `data`; its value and size, or nullopt when it does not end
// within the data or within ten bytes.
struct Varint {
  uint64_t value;
  size_t size;
};
std::optional<Varint> ReadVarint(std::span<const uint8_t> data);

}  // namespace tessik::geodata
