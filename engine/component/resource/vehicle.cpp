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

Result<TempFile> OpenTemp(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(Error::Wrap(Error::FromCode(ec), fmt::format("mkdir {}", dir.string())));
    fs::permissions(dir, fs::perms(0755), ec);
  }
  TempFile temp;
  for (int attempt = 0; attempt < 16 && temp.fd < 0; ++attempt) {
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-";
    name += RandomSuffix();
    temp.path = (dir / name).string();
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp.fd < 0 && errno != EEXIST) break;
  }
  if (temp.fd < 0) {
    return Fail(Error::Wrap(Error::FromErrno(errno), fmt::format("open {}", path)));
  }
  return temp;
}

Result<std::string> WriteTemp(const std::string& path, std::span<const uint8_t> bytes) {
  auto temp = OpenTemp(path);
  if (!temp) return Fail(temp.error());
  Status st = WriteAll(temp->fd, bytes);
  if (st && ::fsync(temp->fd) != 0) st = Fail(Error::FromErrno(errno));
  if (::close(temp->fd) != 0 && st) st = Fail(Error::FromErrno(errno));
  if (!st) {
    ::unlink(temp->path.c_str());
    return Fail(Error::Wrap(st.error(), fmt::format("write {}", path)));
  }
  return temp->path;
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
                           int64_t sizeLimit, std::vector<http::Option> extra, BodySink sink) {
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
  const auto limit = static_cast<size_t>(sizeLimit > 0 ? sizeLimit : kDefaultBodyLimit);
  if (out.statusCode >= 200 && out.statusCode <= 299 && sink) {
    std::vector<uint8_t> buffer(64 << 10);
    size_t total = 0;
    for (;;) {
      auto n = co_await response.Body->Read(buffer);
      if (!n) {
        if (Is(n.error(), ErrEOF())) break;
        response.Body->Close();
        co_return Fail(ScrubUrl(n.error(), url));
      }
      total += *n;
      if (total > limit) {
        response.Body->Close();
        co_return Fail(Errorf("response body exceeds size-limit {}", limit));
      }
      if (auto taken = sink(std::span(buffer.data(), *n)); !taken) {
        response.Body->Close();
        co_return Fail(taken.error());
      }
    }
  } else if (out.statusCode >= 200 && out.statusCode <= 299) {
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

Task<Result<HTTPVehicle::Exchanged>> HTTPVehicle::Exchange(context::ContextPtr ctx,
                                                           utils::HashType previous,
                                                           BodySink sink) {
  auto [timed, cancel] = context::WithTimeout(ctx, timeout_);
  struct CancelOnExit {
    context::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } release{cancel};

  const http::HeaderMap* header = &header_;
  http::HeaderMap conditional;
  Exchanged out;
  if (ETag() && previous.IsValid()) {
    auto stored = (cache_ ? *cache_ : cachefile::Cache()).GetETagWithHash(url_);
    if (stored.Hash == previous && !stored.ETag.empty()) {
      conditional = header_;
      conditional["If-None-Match"] = {stored.ETag};
      header = &conditional;
      out.asked = true;
    }
  }
  auto download = co_await Get(timed, url_, *header, proxy_, sizeLimit_, {}, std::move(sink));
  if (!download) co_return Fail(download.error());
  if (inRead_) inRead_(*download);
  const int code = download->statusCode;
  if ((code < 200 || code > 299) && !(code == 304 && out.asked)) co_return Fail(download->status);
  out.download = std::move(*download);
  co_return out;
}

void HTTPVehicle::StoreETag(const utils::HashType& hash, const Download& download) {
  if (!ETag()) return;
  (cache_ ? *cache_ : cachefile::Cache())
      .SetETagWithHash(url_, hash, download.header.Get("ETag"), std::chrono::system_clock::now());
}

Task<Result<constant::provider::Vehicle::ReadResult>> HTTPVehicle::Read(context::ContextPtr ctx,
                                                                        utils::HashType previous) {
  auto exchanged = co_await Exchange(std::move(ctx), previous, {});
  if (!exchanged) co_return Fail(exchanged.error());
  ReadResult out;
  if (exchanged->download.statusCode == 304) {
    out.hash = previous;
    co_return out;
  }
  out.hash = utils::MakeHash(exchanged->download.body);
  StoreETag(out.hash, exchanged->download);
  out.content = ToBytes(exchanged->download.body);
  co_return out;
}

Task<Result<HTTPVehicle::StreamResult>> HTTPVehicle::ReadInto(context::ContextPtr ctx,
                                                              utils::HashType previous,
                                                              BodySink sink) {
  auto builder = std::make_shared<utils::HashBuilder>();
  auto size = std::make_shared<uint64_t>(0);
  BodySink hashing = [builder, size, sink = std::move(sink)](std::span<const uint8_t> chunk) {
    builder->Update(chunk);
    *size += chunk.size();
    return sink(chunk);
  };
  auto exchanged = co_await Exchange(std::move(ctx), previous, std::move(hashing));
  if (!exchanged) co_return Fail(exchanged.error());
  StreamResult out;
  if (exchanged->download.statusCode == 304) {
    out.hash = previous;
    co_return out;
  }
  out.changed = true;
  out.hash = builder->Finish();
  out.size = *size;
  StoreETag(out.hash, exchanged->download);
  co_return out;
}

}  // namespace tessik::resource
