#include "component/geodata/loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "common/read_file.h"
#include "common/text/unicode.h"
#include "component/geodata/geodata_file.h"
#include "constant/path.h"
#include "log/log.h"

namespace tessik::geodata {

namespace {

// A list file this big is no geo data file.
constexpr size_t kMaxListFile = size_t{1} << 30;

std::string FullPath(std::string_view fileName) {
  return constant::path().Resolve(fileName);
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Result<std::string> ReadListFile(std::string_view fileName) {
  auto data = ReadSmallFile(FullPath(fileName), kMaxListFile);
  if (!data) return Fail(Errorf("failed to open file: {}, base error: {}", fileName, data.error()));
  return data;
}

template <typename Entry>
Entry* FindEntry(std::vector<Entry>& entries, std::string_view code) {
  for (auto& e : entries) {
    if (text::EqualFold(e.code, code)) return &e;
  }
  return nullptr;
}

// The whole file is decoded (and so checked), but only the first entry of the code is kept:
// a list file of tens of megabytes costs one entry at a time, not all of them.
Result<std::vector<router::DomainRecord>> SiteFromBytes(std::span<const uint8_t> data,
                                                        std::string_view code) {
  std::optional<SiteEntry> found;
  auto st = ForEachGeoSite(data, [&](SiteEntry&& e) {
    if (!found && text::EqualFold(e.code, code)) found = std::move(e);
  });
  if (!st) return Fail(st.error());
  if (!found) return Fail(Errorf("list {} not found", code));
  return std::move(found->domains);
}

Result<std::vector<router::CidrRecord>> IPFromBytes(std::span<const uint8_t> data,
                                                    std::string_view code) {
  std::optional<IPEntry> found;
  auto st = ForEachGeoIP(data, [&](IPEntry&& e) {
    if (!found && text::EqualFold(e.code, code)) found = std::move(e);
  });
  if (!st) return Fail(st.error());
  if (!found) return Fail(Errorf("country {} not found", code));
  return std::move(found->cidrs);
}

class StandardLoader final : public Loader {
 public:
  Result<std::vector<router::DomainRecord>> LoadSiteByPath(std::string_view fileName,
                                                           std::string_view code) override {
    auto data = ReadListFile(fileName);
    if (!data) return Fail(data.error());
    return SiteFromBytes(Bytes(*data), code);
  }
  Result<std::vector<router::DomainRecord>> LoadSiteByBytes(std::span<const uint8_t> data,
                                                            std::string_view code) override {
    return SiteFromBytes(data, code);
  }
  Result<std::vector<router::CidrRecord>> LoadIPByPath(std::string_view fileName,
                                                       std::string_view code) override {
    auto data = ReadListFile(fileName);
    if (!data) return Fail(data.error());
    return IPFromBytes(Bytes(*data), code);
  }
  Result<std::vector<router::CidrRecord>> LoadIPByBytes(std::span<const uint8_t> data,
                                                        std::string_view code) override {
    return IPFromBytes(data, code);
  }
};

const Error& ErrCodeNotFound() {
  static const Error& e = *new Error(Error::New("code not found"));
  return e;
}
const Error& ErrFailedToReadBytes() {
  static const Error& e = *new Error(Error::New("failed to read bytes"));
  return e;
}
const Error& ErrFailedToReadExpectedLen() {
  static const Error& e = *new Error(Error::New("failed to read expected length of bytes"));
  return e;
}
const Error& ErrInvalidGeodataFile() {
  static const Error& e = *new Error(Error::New("invalid geodata file"));
  return e;
}
const Error& ErrInvalidGeodataVarintLength() {
  static const Error& e = *new Error(Error::New("invalid geodata varint length"));
  return e;
}

// Sequential reads with seeks over one open file.
class ScanFile {
 public:
  explicit ScanFile(std::FILE* f) : f_(f) {}
  ~ScanFile() {
    if (f_) std::fclose(f_);
  }
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;

  // One byte; "code not found" at the end of the file.
  Result<uint8_t> Byte() {
    const int c = std::fgetc(f_);
    if (c == EOF) return Fail(std::ferror(f_) ? ErrFailedToReadBytes() : ErrCodeNotFound());
    ++offset_;
    return static_cast<uint8_t>(c);
  }
  Result<uint64_t> Varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      auto b = Byte();
      if (!b) return Fail(b.error());
      value |= uint64_t{*b & 0x7Fu} << (7 * i);
      if ((*b & 0x80) == 0) return value;
    }
    return Fail(ErrInvalidGeodataVarintLength());
  }
  Result<std::string> Read(uint64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    const size_t got = std::fread(out.data(), 1, out.size(), f_);
    offset_ += got;
    if (got == out.size()) return out;
    if (std::ferror(f_)) return Fail(ErrFailedToReadBytes());
    if (got == 0) return Fail(ErrCodeNotFound());
    return Fail(ErrFailedToReadExpectedLen());
  }
  Status SeekTo(uint64_t offset) {
    if (std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0)
      return Fail(ErrFailedToReadBytes());
    offset_ = offset;
    return {};
  }
  uint64_t Offset() const { return offset_; }

 private:
  std::FILE* f_;
  uint64_t offset_ = 0;
};

bool FallsBack(const Error& err) {
  return Is(err, ErrFailedToReadBytes()) || Is(err, ErrFailedToReadExpectedLen()) ||
         Is(err, ErrInvalidGeodataFile()) || Is(err, ErrInvalidGeodataVarintLength());
}

class MemConservativeLoader final : public Loader {
 public:
  Result<std::vector<router::DomainRecord>> LoadSiteByPath(std::string_view fileName,
                                                           std::string_view code) override {
    return Load(fileName, code, true, siteCache_, DecodeGeoSite, DecodeGeoSiteList,
                [](SiteEntry& e) { return std::move(e.domains); });
  }
  Result<std::vector<router::DomainRecord>> LoadSiteByBytes(std::span<const uint8_t>,
                                                            std::string_view) override {
    return Fail("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<router::CidrRecord>> LoadIPByPath(std::string_view fileName,
                                                       std::string_view code) override {
    return Load(fileName, code, false, ipCache_, DecodeGeoIP, DecodeGeoIPList,
                [](IPEntry& e) { return std::move(e.cidrs); });
  }
  Result<std::vector<router::CidrRecord>> LoadIPByBytes(std::span<const uint8_t>,
                                                        std::string_view) override {
    return Fail("memConservative do not support LoadIPByBytes");
  }

 private:
  // The entry from this loader's cache, from the scan, or (when the scan cannot walk the
  // file) from a parse of the whole file. Every error is wrapped with the file name.
  // The cache keeps an entry as the file holds it (a fraction of its decoded size); the
  // whole-file fallback keeps the decoded records.
  template <typename Records, typename DecodeOne, typename DecodeAll, typename Take>
  Result<Records> Load(std::string_view fileName, std::string_view code, bool site,
                       std::map<std::string, Records>& decodedCache, DecodeOne decodeOne,
                       DecodeAll decodeAll, Take take) {
    const std::string path = FullPath(fileName);
    const std::string key = text::ToLower(path) + ":" + std::string(code);
    if (auto it = decodedCache.find(key); it != decodedCache.end()) return it->second;
    auto wrap = [&](const Error& err) {
      return Error::WithCause(
          fmt::format("failed to decode geodata file: {}, base error: {}", fileName, err), err);
    };
    auto notFound = [&] {
      return wrap(site ? Errorf("list {}{}{}", code, " not found in ", fileName)
                       : Errorf("country code {}{}{}", code, " not found in ", fileName));
    };
    Records records;
    auto cached = rawCache_.find(key);
    auto bytes =
        cached != rawCache_.end() ? Result<std::string>(cached->second) : ScanEntry(path, code);
    if (bytes) {
      auto entry = decodeOne(Bytes(*bytes));
      if (!entry) return Fail(wrap(entry.error()));
      if (cached == rawCache_.end()) rawCache_.emplace(key, std::move(*bytes));
      return take(*entry);
    } else if (FallsBack(bytes.error())) {
      log::Warnln("failed to decode {} file: {}{}", site ? "geosite" : "geoip", fileName,
                  ", fallback to the original ReadFile method");
      auto data = ReadListFile(fileName);
      if (!data) return Fail(wrap(data.error()));
      auto list = decodeAll(Bytes(*data));
      if (!list) return Fail(wrap(list.error()));
      auto* entry = FindEntry(*list, code);
      if (!entry) return Fail(notFound());
      records = take(*entry);
    } else if (Is(bytes.error(), ErrCodeNotFound())) {
      return Fail(notFound());
    } else {
      return Fail(wrap(bytes.error()));
    }
    decodedCache.emplace(key, records);
    return records;
  }

  std::map<std::string, std::string> rawCache_;
  std::map<std::string, std::vector<router::DomainRecord>> siteCache_;
  std::map<std::string, std::vector<router::CidrRecord>> ipCache_;
};

}  // namespace

Result<std::vector<router::DomainRecord>> Loader::LoadGeoSite(std::string_view code) {
  return LoadSiteByPath(constant::GeoSiteFileName(), code);
}

Result<std::vector<router::CidrRecord>> Loader::LoadGeoIP(std::string_view code) {
  return LoadIPByPath(constant::GeoIPFileName(), code);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  if (name == "standard") return std::make_unique<StandardLoader>();
  if (name == "memconservative") return std::make_unique<MemConservativeLoader>();
  return Fail(Errorf("unable to locate GeoData loader {}", name));
}

Result<std::string> ScanEntry(const std::string& path, std::string_view code) {
  std::FILE* raw = std::fopen(path.c_str(), "rb");
  if (!raw) {
    return Fail(Errorf("failed to open file: {}, base error: {}", path, Error::FromErrno(errno)));
  }
  ScanFile file(raw);
  struct stat st {};
  const uint64_t size = ::fstat(fileno(raw), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  for (;;) {
    auto tag = file.Byte();
    if (!tag) return Fail(tag.error());
    if (*tag != 0x0A) return Fail(ErrInvalidGeodataFile());
    auto entryLen = file.Varint();
    if (!entryLen) return Fail(entryLen.error());
    const uint64_t entryStart = file.Offset();
    // The length comes from the file: nothing is read or kept for more than the file holds.
    if (*entryLen > size - entryStart) return Fail(ErrFailedToReadExpectedLen());
    auto codeTag = file.Byte();
    if (!codeTag) return Fail(codeTag.error());
    if (*codeTag != 0x0A) return Fail(ErrInvalidGeodataFile());
    auto codeLen = file.Varint();
    if (!codeLen) return Fail(codeLen.error());
    // An entry too short for its own code tag and length has already been read past.
    const uint64_t entryEnd = entryStart + *entryLen;
    if (file.Offset() > entryEnd || *codeLen > entryEnd - file.Offset()) {
      return Fail(ErrInvalidGeodataFile());
    }
    auto entryCode = file.Read(*codeLen);
    if (!entryCode) return Fail(entryCode.error());
    if (text::EqualFold(*entryCode, code)) {
      if (auto st2 = file.SeekTo(entryStart); !st2) return Fail(st2.error());
      return file.Read(*entryLen);
    }
    if (auto st2 = file.SeekTo(entryStart + *entryLen); !st2) return Fail(st2.error());
  }
}

}  // namespace tessik::geodata
