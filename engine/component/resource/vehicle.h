#pragma once
// Where a provider's content comes from: a local file, or an HTTP download kept in a cache
// file. Also the two pieces the geo data downloads share with them: one GET with a bounded
// body, and a file write that never leaves a half-written file behind.
//
// Subscription and rule-set URLs carry account tokens: no error or log line made here shows a
// URL's query or user information.
//
// Vehicles are immutable after construction and may be used from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/message.h"
#include "component/http/http.h"
#include "constant/provider/provider.h"

namespace tessik::cachefile {
class CacheFile;
}

namespace tessik::resource {

// Downloads stop here when no size limit is set.
inline constexpr int64_t kDefaultBodyLimit = int64_t{256} << 20;

// The process-wide switch for conditional downloads by entity tag (the general setting
// "etag-support"); off until set. Thread-safe.
void SetETag(bool on);
bool ETag();

// The URL as it may appear in logs and errors: scheme, host and path only.
std::string SafeUrl(std::string_view url);
// `err` with every form of `url` in its text replaced by SafeUrl(url).
Error ScrubUrl(const Error& err, std::string_view url);

// Writes `bytes` to a new file beside `path` (its directory created with 0755 when missing)
// and renames it over `path`. On any failure the old file stays as it was and the temporary
// file is removed. The file is created with 0666 less the process's umask.
Status SafeWrite(const std::string& path, std::span<const uint8_t> bytes);
// The first half of SafeWrite: the bytes in a fresh file in the same directory, whose path is
// returned; the caller renames it into place (or removes it).
Result<std::string> WriteTemp(const std::string& path, std::span<const uint8_t> bytes);
// A fresh, empty file beside `path` (its directory made as by SafeWrite), open for writing.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> OpenTemp(const std::string& path);
// Writes all of `bytes` to `fd`, across short writes and interruptions.
Status WriteAll(int fd, std::span<const uint8_t> bytes);
// Renames `temp` over `path`; removes `temp` when that fails.
Status ReplaceWith(const std::string& temp, const std::string& path);

struct Download {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  httpclient::Header header;
  std::string body;  // read for 2xx answers only, unless they went to a sink
};

// Takes a 2xx body a piece at a time instead of `Download::body`; a failure stops the read.
using BodySink = std::function<Status(std::span<const uint8_t>)>;

// One GET through the core's HTTP requests (`proxy` names the proxy or group to use, empty:
// the rules decide), bounded by `ctx`. The body of a 2xx answer is read up to `sizeLimit`
// bytes (0 or less: kDefaultBodyLimit); a longer one fails with
// "response body exceeds size-limit <n>". Errors never show the URL's query.
// `options` go to the request after the proxy choice (the updaters' trust settings).
Task<Result<Download>> Get(context::ContextPtr ctx, const std::string& url,
                           const http::HeaderMap& header, const std::string& proxy,
                           int64_t sizeLimit, std::vector<http::Option> options = {},
                           BodySink sink = {});

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  constant::provider::VehicleType Type() const override {
    return constant::provider::VehicleType::File;
  }
  std::string Url() const override { return {}; }
  Task<Status> Write(std::span<const uint8_t> content) override;
  // The whole file and its MD5.
  Task<Result<ReadResult>> Read(context::ContextPtr ctx, utils::HashType previous) override;

 private:
  std::string path_;
};

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  using InRead = std::function<void(const Download&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, http::HeaderMap header,
              std::chrono::nanoseconds timeout, int64_t sizeLimit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        sizeLimit_(sizeLimit) {}

  // Called with every answer before its status is looked at. Set before the vehicle is used.
  void SetInRead(InRead hook) { inRead_ = std::move(hook); }
  // Where entity tags are kept: the process's cache file unless another is set (before use).
  void UseCacheFile(cachefile::CacheFile* cache) { cache_ = cache; }

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  constant::provider::VehicleType Type() const override {
    return constant::provider::VehicleType::HTTP;
  }
  std::string Url() const override { return url_; }
  Task<Status> Write(std::span<const uint8_t> content) override;
  // A 2xx body and its MD5; a 304 to a conditional request: no content and `previous`; any
  // other status fails with its status text.
  Task<Result<ReadResult>> Read(context::ContextPtr ctx, utils::HashType previous) override;
  // The same with the body given to `sink` as it arrives, never held whole (databases of tens
  // of megabytes): `changed` tells a 2xx answer from a 304, `hash` is the body's MD5.
  struct StreamResult {
    bool changed = false;
    utils::HashType hash;
    uint64_t size = 0;
  };
  Task<Result<StreamResult>> ReadInto(context::ContextPtr ctx, utils::HashType previous,
                                      BodySink sink);

 private:
  // One GET, conditional on the stored entity tag when `previous` matches it: a 2xx answer,
  // or a 304 when the condition was sent; anything else fails with its status.
  struct Exchanged {
    Download download;
    bool asked = false;
  };
  Task<Result<Exchanged>> Exchange(context::ContextPtr ctx, utils::HashType previous,
                                   BodySink sink);
  void StoreETag(const utils::HashType& hash, const Download& download);

  std::string url_;
  std::string path_;
  std::string proxy_;
  http::HeaderMap header_;
  std::chrono::nanoseconds timeout_;
  int64_t sizeLimit_;
  InRead inRead_;
  cachefile::CacheFile* cache_ = nullptr;
};

}  // namespace tessik::resource
