#pragma once
// Fresh copies of the four geo databases: each download is checked as a database of its kind
// before it replaces the file, and the engine then reads the new data. Every write goes to a
// temporary file in the same directory that is renamed over the old one, so a failure at any
// point leaves the old file byte for byte; readers of the old data keep it until their last
// look-up ends.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/runtime.h"

namespace tessik::updater {

// Every database this process has put to use, in parallel; one run at a time ("GEO database
// is updating, skip" for a second). Gives the first failure that occurred.
Task<Status> UpdateGeoDatabases();

// One database at its usual path, conditional on the stored entity tag and the old file's
// MD5: an unchanged answer writes and reloads nothing.
Task<Status> UpdateMMDB();
Task<Status> UpdateASN();
Task<Status> UpdateGeoIp();
Task<Status> UpdateGeoSite();

// One database to a path the caller chose (and checked): always downloaded, written 0644.
Task<Status> UpdateMMDBWithPath(std::string path);
Task<Status> UpdateASNWithPath(std::string path);
Task<Status> UpdateGeoIpWithPath(std::string path);
Task<Status> UpdateGeoSiteWithPath(std::string path);

// "geo-auto-update" and "geo-update-interval" as the last applied configuration gave them;
// reported back with the general settings (nothing schedules updates from them).
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int64_t hours);
int64_t GeoUpdateInterval();

}  // namespace tessik::updater
