#include "component/updater/ui.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "component/updater/archive.h"
#include "component/updater/download.h"
#include "constant/path.h"
#include "log/log.h"

namespace tessik::updater {

namespace {

namespace fs = std::filesystem;

std::mutex defaultMu;
std::shared_ptr<UIUpdater> defaultUpdater;

bool HasEntries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The unpacked tree to move in: the archive's single top directory when it has exactly one.
std::string SingleRoot(const std::string& extracted) {
  std::error_code ec;
  fs::directory_iterator it(extracted, ec);
  if (ec || it == fs::directory_iterator()) return extracted;
  const fs::directory_entry first = *it;
  if (++it != fs::directory_iterator()) return extracted;
  if (first.is_directory(ec) && !first.is_symlink(ec)) {
    log::Debugln("match the singleRoot: {}", first.path().string());
    return first.path().string();
  }
  return extracted;
}

// Puts the tree at `source` in place of `dest` in one step when `dest` exists (the old tree
// then sits at `source`, for the caller to remove), or by a plain rename when it does not.
Status SwapIn(const std::string& source, const std::string& dest) {
  if (!fs::exists(source)) return Fail(Errorf("rename {}: {}", source, std::strerror(ENOENT)));
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) {
    std::error_code ec;
    const fs::path parent = fs::path(dest).parent_path();
    if (!parent.empty() && !fs::exists(parent)) {
      log::Infoln("dir {} does not exist, creating", parent.string());
      fs::create_directories(parent, ec);
      if (ec) log::Warnln("create dir {} error: {}", parent.string(), ec.message());
    }
    if (::rename(source.c_str(), dest.c_str()) != 0) {
      return Fail(Errorf("rename {} {}: {}", source, dest, std::strerror(errno)));
    }
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("{} is not a directory", dest));
  }
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
    return Fail(Errorf("rename {} {}: {}", source, dest, std::strerror(errno)));
  }
  return {};
}

}  // namespace

UIUpdater NewUiUpdater(const std::string& externalUI, const std::string& url,
                       const std::string& name) {
  UIUpdater u;
  const auto& paths = constant::path();
  if (!externalUI.empty()) {
    u.externalUIPath_ = paths.Resolve(externalUI);
    u.autoDownloadUI_ = true;
    if (!paths.IsSafePath(u.externalUIPath_)) {
      u.refused_ = paths.ErrNotSafePath(u.externalUIPath_).Text();
    }
  } else {
    u.externalUIPath_ = paths.HomeDir() + "/ui";
  }
  if (!name.empty()) {
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos) {
      u.refused_ = fmt::format("invalid external-ui-name: {}", name);
    }
    u.externalUIPath_ += "/" + name;
    u.autoDownloadUI_ = true;
  }
  u.externalUIURL_ = url;
  return u;
}

Task<void> UIUpdater::AutoDownloadUI() {
  if (!autoDownloadUI_) co_return;
  auto mutex = mutex_;
  auto guard = co_await mutex->Lock();
  if (HasEntries(externalUIPath_)) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  if (auto st = co_await downloadUI(); !st) {
    log::Errorln("Error downloading UI: {}", st.error().Text());
  }
}

Task<Status> UIUpdater::DownloadUI() {
  auto mutex = mutex_;
  auto guard = co_await mutex->Lock();
  co_return co_await downloadUI();
}

Task<Status> UIUpdater::downloadUI() {
  if (!refused_.empty()) co_return Fail(Error::New(refused_));
  auto body = co_await downloadForBytes(externalUIURL_);
  if (!body) co_return Fail(Errorf("can't download file: {}", body.error().Text()));
  auto job = [dest = externalUIPath_, bytes = std::move(*body)]() -> Status {
    const std::string temp = constant::path().HomeDir() + "/downloadUI.tmp";
    RemoveTree(temp);
    log::Debugln("extractedFolder: {}", temp);
    const ArchiveKind kind = DetectArchive(bytes);
    log::Debugln("compression Type: {}", ArchiveKindText(kind));
    Status extracted = kind == ArchiveKind::Unknown
                           ? Status(Fail("unknown or unsupported file type"))
                           : ExtractTo(bytes, kind, temp);
    if (!extracted) {
      RemoveTree(temp);
      return Fail(Errorf("can't extract compressed file: {}", extracted.error().Text()));
    }
    const std::string source = SingleRoot(temp);
    log::Debugln("moveFolder from {} to {}", source, dest);
    Status moved = SwapIn(source, dest);
    // After an exchange the old dashboard sits inside the temporary tree.
    RemoveTree(temp);
    if (!moved) return Fail(Errorf("move UI folder failed: {}", moved.error().Text()));
    return {};
  };
  co_return co_await OnOwnThread(std::move(job));
}

void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater) {
  std::lock_guard lock(defaultMu);
  defaultUpdater = std::move(updater);
}

std::shared_ptr<UIUpdater> DefaultUIUpdater() {
  std::lock_guard lock(defaultMu);
  return defaultUpdater;
}

}  // namespace tessik::updater
