#include "model/preferences.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "model/app_log.h"
#include "model/date_time.h"

namespace tessik::app {
namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Preferences::Preferences(std::string path, Post deliver)
    : path_(std::move(path)), deliver_(std::move(deliver)) {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    available_ = !ec;
  } else {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = in ? parseJson(text.str()) : std::nullopt;
    if (doc && doc->is_object()) {
      document_ = std::move(*doc);
      available_ = true;
    } else {
      const auto t = DateTime::now().toUtc().parts();
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%06d", t.year, t.month, t.day,
                    t.hour, t.minute, t.second, t.microsecond);
      std::string aside = path_ + ".broken-" + stamp;
      std::filesystem::rename(path_, aside, ec);
      if (ec) {
        logApp("preferences: " + path_ + " is unreadable and could not be moved aside (" +
                   ec.message() + "); keeping it and working without stored preferences",
               AppLogLevel::error);
      } else {
        logApp("preferences: " + path_ + " is unreadable; moved to " + aside, AppLogLevel::warning);
        movedAside_ = aside;
        available_ = true;
      }
    }
  }
  writer_ = std::thread([this] { writerLoop(); });
}

Preferences::~Preferences() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  auto it = document_.find(key);
  if (!available_ || it == document_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> Preferences::getBool(const std::string& key) const {
  auto it = document_.find(key);
  if (!available_ || it == document_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> Preferences::getInt(const std::string& key) const {
  auto it = document_.find(key);
  if (!available_ || it == document_.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

void Preferences::setString(const std::string& key, std::string value, Done done) {
  set(key, Json(std::move(value)), std::move(done));
}
void Preferences::setBool(const std::string& key, bool value, Done done) {
  set(key, Json(value), std::move(done));
}
void Preferences::setInt(const std::string& key, std::int64_t value, Done done) {
  set(key, Json(value), std::move(done));
}

void Preferences::set(const std::string& key, Json value, Done done) {
  if (!available_) {
    if (done) done(false);
    return;
  }
  document_[key] = std::move(value);
  schedule(std::move(done));
}

void Preferences::remove(const std::string& key, Done done) {
  if (!available_) {
    if (done) done(false);
    return;
  }
  document_.erase(key);
  schedule(std::move(done));
}

void Preferences::clear(Done done) {
  if (!available_) {
    if (done) done(false);
    return;
  }
  document_ = Json::object();
  schedule(std::move(done));
}

void Preferences::schedule(Done done) {
  {
    std::lock_guard lock(mutex_);
    // Only the latest document matters; writes made meanwhile are folded into it.
    pendingText_ = dumpJson(document_);
    if (done) pendingDone_.push_back(std::move(done));
    ++scheduled_;
  }
  wake_.notify_all();
}

bool Preferences::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = scheduled_;
  flushed_.wait(lock, [&] { return written_ >= target; });
  return lastWriteOk_;
}

void Preferences::writerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || pendingText_; });
    if (!pendingText_) return;  // stopping with nothing left to write
    std::string text = std::move(*pendingText_);
    pendingText_.reset();
    std::vector<Done> done = std::move(pendingDone_);
    pendingDone_.clear();
    const std::uint64_t upTo = scheduled_;
    lock.unlock();
    const bool ok = writeFile(text);
    for (auto& d : done) {
      if (deliver_) {
        deliver_([d = std::move(d), ok] { d(ok); });
      } else {
        d(ok);
      }
    }
    lock.lock();
    written_ = upTo;
    lastWriteOk_ = ok;
    flushed_.notify_all();
  }
}

bool Preferences::writeFile(const std::string& text) {
  // A temporary file beside the real one, synced, then renamed over it: readers (and a restart
  // after a kill) see either the old document or the new one, never a part.
  const std::string tmp = path_ + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    logApp("preferences: cannot write " + tmp + ": " + std::strerror(errno), AppLogLevel::error);
    return false;
  }
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  const int writeErrno = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    logApp(
        "preferences: cannot write " + path_ + ": " + std::strerror(written ? errno : writeErrno),
        AppLogLevel::error);
    ::unlink(tmp.c_str());
    return false;
  }
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace tessik::app
