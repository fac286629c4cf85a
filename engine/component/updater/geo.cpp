#include "component/updater/geo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/read_file.h"
#include "common/utils/hash.h"
#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "component/updater/download.h"
#include "constant/path.h"
#include "context/context.h"
#include "log/log.h"

namespace tessik::updater {

namespace {

enum class Kind { MMDB, ASN, GeoIP, GeoSite };

struct KindInfo {
  const char* name;  // as the error texts write it
  std::string (*url)();
  std::string (*path)();
  Status (*check)(const std::string& path);
};

KindInfo Info(Kind kind) {
  switch (kind) {
    case Kind::MMDB:
      return {"MMDB", [] { return geodata::CurrentGeoXUrl().mmdb; },
              [] { return constant::path().MMDB(); }, geodata::CheckMMDBFile};
    case Kind::ASN:
      return {"ASN", [] { return geodata::CurrentGeoXUrl().asn; },
              [] { return constant::path().ASN(); }, geodata::CheckMMDBFile};
    case Kind::GeoIP:
      return {"GeoIP", [] { return geodata::CurrentGeoXUrl().geoIP; },
              [] { return constant::path().GeoIP(); }, geodata::CheckGeoIPFile};
    case Kind::GeoSite:
      break;
  }
  return {"GeoSite", [] { return geodata::CurrentGeoXUrl().geoSite; },
          [] { return constant::path().GeoSite(); }, geodata::CheckGeoSiteFile};
}

// The engine reads the new file from its next look-up on. The lists' matchers are built here
// (on the update's own thread) before they are swapped in; the readers only map the file.
void Reload(Kind kind) {
  switch (kind) {
    case Kind::MMDB:
      mmdb::ReloadIP();
      break;
    case Kind::ASN:
      mmdb::ReloadASN();
      break;
    case Kind::GeoIP:
      geodata::ReloadGeoIPCache();
      break;
    case Kind::GeoSite:
      geodata::ReloadGeoSiteCache();
      break;
  }
}

std::atomic<bool> updating{false};
std::atomic<bool> autoUpdate{false};
std::atomic<int64_t> updateInterval{0};

// The MD5 of the file at `path`, read a piece at a time; the zero digest when there is none.
utils::HashType FileHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  utils::HashBuilder builder;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    builder.Update(std::span(reinterpret_cast<const uint8_t*>(buffer.data()),
                             static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return {};
  return builder.Finish();
}

// Checks the file at `temp` (beside `path`) as a database of its kind, gives it `mode` when
// set and renames it over `path`. Any failure removes it and leaves the old file as it was.
Status CheckAndRename(const KindInfo& info, const std::string& temp, const std::string& path,
                      std::optional<mode_t> mode) {
  auto drop = [&] {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  };
  if (auto ok = info.check(temp); !ok) {
    drop();
    return Fail(Errorf("invalid {} database file: {}", info.name, ok.error().Text()));
  }
  if (mode && ::chmod(temp.c_str(), *mode) != 0) {
    const int err = errno;
    drop();
    return Fail(Errorf("can't save {} database file: {}", info.name, std::strerror(err)));
  }
  if (auto moved = resource::ReplaceWith(temp, path); !moved) {
    return Fail(Errorf("can't save {} database file: {}", info.name, moved.error().Text()));
  }
  return {};
}

Task<Status> UpdateAtUsualPath(Kind kind) {
  const KindInfo info = Info(kind);
  const std::string path = info.path();
  resource::HTTPVehicle vehicle(
      info.url(), path, "", {},
      std::chrono::duration_cast<std::chrono::nanoseconds>(kDownloadTimeout), 0);
  auto hashJob = [path] { return FileHash(path); };
  const utils::HashType oldHash = co_await OnOwnThread(std::move(hashJob));
  // The body goes straight into a file beside the old one: a database is never held whole.
  auto temp = resource::OpenTemp(path);
  if (!temp) {
    co_return Fail(Errorf("can't save {} database file: {}", info.name, temp.error().Text()));
  }
  auto writeFailure = std::make_shared<std::optional<Error>>();
  resource::BodySink sink = [fd = temp->fd, writeFailure](std::span<const uint8_t> chunk) {
    Status written = resource::WriteAll(fd, chunk);
    if (!written) *writeFailure = written.error();
    return written;
  };
  auto discard = [&] {
    ::close(temp->fd);
    ::unlink(temp->path.c_str());
  };
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kDownloadTimeout);
  auto read = co_await vehicle.ReadInto(ctx, oldHash, std::move(sink));
  cancel();
  if (!read) {
    discard();
    if (*writeFailure) {
      co_return Fail(Errorf("can't save {} database file: {}", info.name, (*writeFailure)->Text()));
    }
    co_return Fail(Errorf("can't download {} database file: {}", info.name, read.error().Text()));
  }
  if (!read->changed || read->hash.Equal(oldHash)) {
    discard();
    co_return Status{};
  }
  if (read->size == 0) {
    discard();
    co_return Fail(Errorf("can't download {} database file: no data", info.name));
  }
  auto job = [info, path, kind, file = *temp]() -> Status {
    Status synced;
    if (::fsync(file.fd) != 0) synced = Fail(Error::FromErrno(errno));
    if (::close(file.fd) != 0 && synced) synced = Fail(Error::FromErrno(errno));
    if (!synced) {
      ::unlink(file.path.c_str());
      return Fail(Errorf("can't save {} database file: {}", info.name, synced.error().Text()));
    }
    Status replaced = CheckAndRename(info, file.path, path, std::nullopt);
    // A failure left the old file as it was: only a replaced file needs its readers renewed.
    if (replaced) Reload(kind);
    return replaced;
  };
  co_return co_await OnOwnThread(std::move(job));
}

Task<Status> UpdateWithPath(Kind kind, std::string path) {
  const KindInfo info = Info(kind);
  const bool reader = kind == Kind::MMDB || kind == Kind::ASN;
  auto body = co_await downloadForBytes(info.url());
  if (!body) {
    if (reader) Reload(kind);
    co_return Fail(Errorf("can't download {} database file: {}", info.name, body.error().Text()));
  }
  auto job = [info, path, bytes = std::move(*body)]() -> Status {
    auto temp = resource::WriteTemp(
        path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!temp) {
      return Fail(Errorf("can't save {} database file: {}", info.name, temp.error().Text()));
    }
    return CheckAndRename(info, *temp, path, mode_t{0644});
  };
  Status replaced = co_await OnOwnThread(std::move(job));
  // The lists take effect when the geo data is next loaded; the readers re-open now.
  if (reader) Reload(kind);
  co_return replaced;
}

}  // namespace

Task<Status> UpdateMMDB() {
  return UpdateAtUsualPath(Kind::MMDB);
}
Task<Status> UpdateASN() {
  return UpdateAtUsualPath(Kind::ASN);
}
Task<Status> UpdateGeoIp() {
  return UpdateAtUsualPath(Kind::GeoIP);
}
Task<Status> UpdateGeoSite() {
  return UpdateAtUsualPath(Kind::GeoSite);
}

Task<Status> UpdateMMDBWithPath(std::string path) {
  return UpdateWithPath(Kind::MMDB, std::move(path));
}
Task<Status> UpdateASNWithPath(std::string path) {
  return UpdateWithPath(Kind::ASN, std::move(path));
}
Task<Status> UpdateGeoIpWithPath(std::string path) {
  return UpdateWithPath(Kind::GeoIP, std::move(path));
}
Task<Status> UpdateGeoSiteWithPath(std::string path) {
  return UpdateWithPath(Kind::GeoSite, std::move(path));
}

Task<Status> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (updating.exchange(true)) co_return Fail("GEO database is updating, skip");
  log::Infoln("[GEO] Updating GEO database");
  std::vector<Kind> kinds;
  if (geodata::GeoIPUsed()) kinds.push_back(geodata::GeodataMode() ? Kind::GeoIP : Kind::MMDB);
  if (geodata::ASNUsed()) kinds.push_back(Kind::ASN);
  if (geodata::GeoSiteUsed()) kinds.push_back(Kind::GeoSite);
  // Each update reports into the channel as it ends, so the first failure received is the
  // first that occurred.
  auto results = std::make_shared<sync::Channel<Status>>(kinds.size() + 1);
  for (Kind kind : kinds) {
    auto run = [kind, results]() -> Task<void> {
      Status st = co_await UpdateAtUsualPath(kind);
      results->TrySend(std::move(st));
    };
    Spawn(Workers::Default().Next(), std::move(run));
  }
  Status first;
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto st = co_await results->Receive();
    if (st && !*st && first) first = std::move(*st);
  }
  updating.store(false);
  if (!first) log::Errorln("[GEO] update GEO database error: {}", first.error().Text());
  co_return first;
}

void SetGeoAutoUpdate(bool on) {
  autoUpdate.store(on);
}
bool GeoAutoUpdate() {
  return autoUpdate.load();
}
void SetGeoUpdateInterval(int64_t hours) {
  updateInterval.store(hours);
}
int64_t GeoUpdateInterval() {
  return updateInterval.load();
}

}  // namespace tessik::updater
