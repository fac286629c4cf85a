#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>

#include "common/httpclient/url.h"
#include "common/read_file.h"
#include "component/profile/cachefile/cache_file.h"

namespace tessik::resource {

namespace {

std::atomic<bool>& ETagSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Files a provider may read: a rule set or a proxy list, never anything near this big.
constexpr size_t kMaxVehicleFileBytes = size_t{1} << 30;

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(10, ' ');
  for (char& c : out) c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return out;
}

Status WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::vector<uint8_t> ToBytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

void SetETag(bool on) {
  ETagSwitch().store(on);
}

bool ETag() {
  return ETagSwitch().load();
}

std::string SafeUrl(std::string_view url) {
  auto parsed = httpclient::ParseUrl(url);
  if (!parsed) {
    // Not a URL we can take apart: drop everything from the first '?' or '#' and any user
    // information before the host.
    std::string text(url.substr(0, url.find_first_of("?#")));
    const size_t scheme = text.find("://");
    const size_t at = text.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    if (at != std::string::npos)
      text.erase(scheme == std::string::npos ? 0 : scheme + 3,
                 at + 1 - (scheme == std::string::npos ? 0 : scheme + 3));
    return text;
  }
  parsed->User.reset();
  parsed->RawQuery.clear();
  parsed->ForceQuery = false;
  parsed->EncodedFragment.clear();
  return parsed->String();
}

Error ScrubUrl(const Error& err, std::string_view url) {
  std::string text = err.Text();
  const std::string safe = SafeUrl(url);
  if (auto parsed = httpclient::ParseUrl(url)) {
    ReplaceAll(text, parsed->String(), safe);
    ReplaceAll(text, parsed->Redacted(), safe);
    if (!parsed->RawQuery.empty()) ReplaceAll(text, "?" + parsed->RawQuery, "");
  }
  ReplaceAll(text, url, safe);
  if (text == err.Text()) return err;
  return Error::New(std::move(text));
}

Result<std::string> WriteTemp(const std::string& path, std::span<const uint8_t> bytes) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(Error::Wrap(Error::FromCode(ec), fmt::format("mkdir {}", dir.string())));
    fs::permissions(dir, fs::perms(0755), ec);
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-";
    name += RandomSuffix();
    temp = (dir / name).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::Wrap(Error::FromErrno(errno), fmt::format("open {}", path)));
  Status st = WriteAll(fd, bytes);
  if (st && ::fsync(fd) != 0) st = Fail(Error::FromErrno(errno));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno(errno));
  if (!st) {
    ::unlink(temp.c_str());
    return Fail(Error::Wrap(st.error(), fmt::format("write {}", path)));
  }
  return temp;
}

Status ReplaceWith(const std::string& temp, const std::string& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(Error::Wrap(Error::FromErrno(err), fmt::format("rename {}", path)));
  }
  return {};
}

Status SafeWrite(const std::string& path, std::span<const uint8_t> bytes) {
  auto temp = WriteTemp(path, bytes);
  if (!temp) return Fail(temp.error());
  return ReplaceWith(*temp, path);
}

Task<Result<Download>> Get(context::ContextPtr ctx, const std::string& url,
                           const http::HeaderMap& header, const std::string& proxy,
                           int64_t sizeLimit, std::vector<http::Option> extra) {
  std::vector<http::Option> options;
  options.push_back(http::WithSpecialProxy(proxy));
  for (auto& option : extra) options.push_back(std::move(option));
  auto resp = co_await http::HttpRequest(ctx, url, "GET", header, nullptr, std::move(options));
  if (!resp) co_return Fail(ScrubUrl(resp.error(), url));
  auto& response = **resp;
  Download out;
  out.statusCode = response.StatusCode;
  out.status = response.Status;
  out.header = response.Header;
  if (out.statusCode >= 200 && out.statusCode <= 299) {
    const auto limit = static_cast<size_t>(sizeLimit > 0 ? sizeLimit : kDefaultBodyLimit);
    auto body = co_await httpclient::ReadAll(*response.Body, limit);
    if (!body) {
      response.Body->Close();
      if (Is(body.error(), httpclient::ErrBodyTooLarge())) {
        co_return Fail(Errorf("response body exceeds size-limit {}", limit));
      }
      co_return Fail(ScrubUrl(body.error(), url));
    }
    out.body = std::move(*body);
  }
  response.Body->Close();
  co_return out;
}

Task<Status> FileVehicle::Write(std::span<const uint8_t> content) {
  co_return SafeWrite(path_, content);
}

Task<Result<constant::provider::Vehicle::ReadResult>> FileVehicle::Read(context::ContextPtr,
                                                                        utils::HashType) {
  auto bytes = ReadSmallFile(path_, kMaxVehicleFileBytes, FinalLink::Refuse);
  if (!bytes) co_return Fail(bytes.error());
  ReadResult out;
  out.hash = utils::MakeHash(*bytes);
  out.content = ToBytes(*bytes);
  co_return out;
}

Task<Status> HTTPVehicle::Write(std::span<const uint8_t> content) {
  co_return SafeWrite(path_, content);
}

Task<Result<constant::provider::Vehicle::ReadResult>> HTTPVehicle::Read(context::ContextPtr ctx,
                                                                        utils::HashType previous) {
  auto body = co_await ReadBody(std::move(ctx), previous);
  if (!body) co_return Fail(body.error());
  ReadResult out;
  out.hash = body->hash;
  if (body->content) out.content = ToBytes(*body->content);
  co_return out;
}

Task<Result<HTTPVehicle::BodyResult>> HTTPVehicle::ReadBody(context::ContextPtr ctx,
                                                            utils::HashType previous) {
  auto [timed, cancel] = context::WithTimeout(ctx, timeout_);
  struct CancelOnExit {
    context::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } release{cancel};

  const http::HeaderMap* header = &header_;
  http::HeaderMap conditional;
  bool asked = false;
  if (ETag() && previous.IsValid()) {
    auto stored = (cache_ ? *cache_ : cachefile::Cache()).GetETagWithHash(url_);
    if (stored.Hash == previous && !stored.ETag.empty()) {
      conditional = header_;
      conditional["If-None-Match"] = {stored.ETag};
      header = &conditional;
      asked = true;
    }
  }
  auto download = co_await Get(timed, url_, *header, proxy_, sizeLimit_);
  if (!download) co_return Fail(download.error());
  if (inRead_) inRead_(*download);
  if (download->statusCode >= 200 && download->statusCode <= 299) {
    BodyResult out;
    out.hash = utils::MakeHash(download->body);
    if (ETag()) {
      (cache_ ? *cache_ : cachefile::Cache())
          .SetETagWithHash(url_, out.hash, download->header.Get("ETag"),
                           std::chrono::system_clock::now());
    }
    out.content = std::move(download->body);
    co_return out;
  }
  if (download->statusCode == 304 && asked) {
    BodyResult out;
    out.hash = previous;
    co_return out;
  }
  co_return Fail(download->status);
}

}  // namespace tessik::resource
