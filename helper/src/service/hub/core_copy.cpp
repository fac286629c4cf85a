#include "service/hub/core_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "service/hub/diagnostics.h"
#include "service/hub/digest.h"
#include "service/hub/unique_fd.h"

namespace tessik::helper::hub {

namespace {

constexpr char kDefaultStateDirectory[] = "/var/lib/tessikHelperService";
constexpr char kCopyPrefix[] = "tessikCore-";

// Copies `size` bytes from the start of `in` to `out`: in the kernel where the file systems
// allow it, else through a buffer. A file that grows meanwhile is copied as it was when opened.
bool copyBytes(int in, int out, off_t size) {
  off_t copied = 0;
  bool kernelCopy = true;
  std::vector<char> buffer;
  while (copied < size) {
    size_t want = static_cast<size_t>(size - copied);
    if (kernelCopy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n > 0) {
        copied += n;
        continue;
      }
      if (n == 0) break;  // the file shrank
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      kernelCopy = false;
      buffer.resize(128 * 1024);
    }
    ssize_t n = ::read(in, buffer.data(), std::min(want, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      written += w;
    }
    copied += n;
  }
  return true;
}

}  // namespace

std::string stateDirectory() {
  const char* fromManager = std::getenv("STATE_DIRECTORY");
  if (fromManager == nullptr || *fromManager == '\0') return kDefaultStateDirectory;
  std::string dir = fromManager;
  // The service manager lists several directories with colons; the unit names one.
  if (size_t colon = dir.find(':'); colon != std::string::npos) dir.resize(colon);
  return dir;
}

std::expected<std::string, std::string> prepareCoreDirectory(const std::string& stateDir) {
  std::string coreDir = stateDir + "/core";
  if (::mkdir(coreDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", coreDir, osErrorText(errno)));
  }
  UniqueFd dir(::open(coreDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    return std::unexpected(fmt::format("cannot open {}: {}", coreDir, osErrorText(errno)));
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    return std::unexpected(fmt::format("cannot stat {}: {}", coreDir, osErrorText(errno)));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to uid {}, not to this service", coreDir,
                                       static_cast<unsigned>(info.st_uid)));
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot restrict {}: {}", coreDir, osErrorText(errno)));
  }
  // Copies of cores that ran when an earlier run ended; a core still running keeps its file
  // open, so removing the name does not disturb it.
  int scanFd = ::dup(dir.get());
  if (DIR* entries = scanFd >= 0 ? ::fdopendir(scanFd) : nullptr) {
    while (dirent* entry = ::readdir(entries)) {
      std::string_view name = entry->d_name;
      if (name.starts_with(kCopyPrefix)) ::unlinkat(dir.get(), entry->d_name, 0);
    }
    ::closedir(entries);
  } else if (scanFd >= 0) {
    ::close(scanFd);
  }
  return coreDir;
}

std::expected<CoreCopy, std::string> copyCoreProgram(const std::string& source,
                                                     const std::string& coreDir) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused as not regular below.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return CoreCopy{};

  std::string path = coreDir + "/" + kCopyPrefix + "XXXXXX";
  UniqueFd out(::mkostemp(path.data(), O_CLOEXEC));
  if (out.get() < 0) {
    return std::unexpected(
        fmt::format("cannot create a file in {}: {}", coreDir, osErrorText(errno)));
  }
  auto fail = [&path](std::string_view what) -> std::expected<CoreCopy, std::string> {
    std::string text = fmt::format("{} {}: {}", what, path, osErrorText(errno));
    ::unlink(path.c_str());
    return std::unexpected(std::move(text));
  };
  if (::fchmod(out.get(), 0700) != 0) return fail("cannot set the mode of");
  if (!copyBytes(in.get(), out.get(), info.st_size)) return fail("cannot copy the program to");
  if (::fsync(out.get()) != 0) return fail("cannot flush");
  if (::lseek(out.get(), 0, SEEK_SET) != 0) return fail("cannot rewind");
  // The copy is hashed, not the source: these are the bytes that will run.
  std::string digest = sha256FdHex(out.get());
  if (digest.empty()) return fail("cannot read back");
  return CoreCopy{std::move(path), std::move(digest)};
}

void removeCoreCopy(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace tessik::helper::hub
