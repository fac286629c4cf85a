#include "component/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace tessik::updater {

namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(text ? text : "damaged archive");
}

Error SystemError(const std::string& what, int err) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// Creates every missing directory of `relative` below `root` with 0755, refusing to pass
// through anything but a real directory.
Status MakeDirs(const std::filesystem::path& root, const std::filesystem::path& relative) {
  std::filesystem::path at = root;
  for (const auto& part : relative) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(SystemError("mkdir " + at.string(), ENOTDIR));
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(SystemError("mkdir " + at.string(), errno));
    }
  }
  return {};
}

}  // namespace

ArchiveKind DetectArchive(std::string_view bytes) {
  if (bytes.size() <= 3) return ArchiveKind::Unknown;
  if (bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return ArchiveKind::Zip;
  if (static_cast<uint8_t>(bytes[0]) == 0x1f && static_cast<uint8_t>(bytes[1]) == 0x8b) {
    return ArchiveKind::TarGz;
  }
  return ArchiveKind::Unknown;
}

const char* ArchiveKindText(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip:
      return "zip";
    case ArchiveKind::TarGz:
      return "tar.gz";
    case ArchiveKind::Unknown:
      break;
  }
  return "unknown";
}

bool IsLocalPath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // Windows-made archives may separate with backslashes; either way ".." must not appear.
  size_t start = 0;
  bool any = false;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") any = true;
    start = end + 1;
  }
  return any;
}

Status ForEachEntry(std::string_view bytes, ArchiveKind kind, const EntryVisitor& visit) {
  Reader reader(archive_read_new());
  if (!reader) return Fail("out of memory");
  struct archive* a = reader.get();
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip(a);
  } else if (kind == ArchiveKind::TarGz) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  } else {
    return Fail("unknown or unsupported file type");
  }
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a));
  }
  for (;;) {
    struct archive_entry* raw = nullptr;
    const int next = archive_read_next_header(a, &raw);
    if (next == ARCHIVE_EOF) return {};
    if (next < ARCHIVE_WARN) return Fail(ArchiveError(a));
    ArchiveEntry entry;
    const char* name = archive_entry_pathname(raw);
    entry.name = name ? name : "";
    const mode_t type = archive_entry_filetype(raw);
    entry.type = type == AE_IFREG   ? ArchiveEntry::Type::File
                 : type == AE_IFDIR ? ArchiveEntry::Type::Directory
                                    : ArchiveEntry::Type::Other;
    // A hard link is stored as a regular entry pointing at another; it is a link all the same.
    if (archive_entry_hardlink(raw) != nullptr) entry.type = ArchiveEntry::Type::Other;
    entry.mode = archive_entry_perm(raw);
    entry.size = archive_entry_size(raw);
    ChunkReader data = [a]() -> Result<std::string_view> {
      const void* buffer = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(a, &buffer, &size, &offset);
      if (got == ARCHIVE_EOF) return std::string_view();
      if (got < ARCHIVE_WARN) return Fail(ArchiveError(a));
      return std::string_view(static_cast<const char*>(buffer), size);
    };
    if (auto st = visit(entry, data); !st) return st;
  }
}

Status ExtractTo(std::string_view bytes, ArchiveKind kind, const std::string& dest,
                 const ExtractLimits& limits) {
  const std::filesystem::path root(dest);
  size_t entries = 0;
  uint64_t written = 0;
  bool created = false;
  auto makeRoot = [&]() -> Status {
    if (created) return {};
    if (::mkdir(root.c_str(), 0755) != 0) return Fail(SystemError("mkdir " + dest, errno));
    created = true;
    return {};
  };
  auto visit = [&](const ArchiveEntry& entry, const ChunkReader& data) -> Status {
    const std::string target = (root / entry.name).string();
    if (!IsLocalPath(entry.name)) return Fail(Errorf("invalid file path: {}", target));
    if (++entries > limits.maxEntries) {
      return Fail(Errorf("archive has more than {} entries", limits.maxEntries));
    }
    if (entry.type == ArchiveEntry::Type::Other) return {};
    if (auto st = makeRoot(); !st) return st;
    const std::filesystem::path relative = std::filesystem::path(entry.name).lexically_normal();
    if (entry.type == ArchiveEntry::Type::Directory) return MakeDirs(root, relative);
    if (auto st = MakeDirs(root, relative.parent_path()); !st) return st;
    const mode_t mode = (entry.mode & 0111) != 0 ? 0755 : 0644;
    const std::string path = (root / relative).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Fail(SystemError("open " + path, errno));
    Status status;
    for (;;) {
      auto chunk = data();
      if (!chunk) {
        status = Fail(chunk.error());
        break;
      }
      if (chunk->empty()) break;
      written += chunk->size();
      if (written > limits.maxBytes) {
        status = Fail(Errorf("archive unpacks to more than {} bytes", limits.maxBytes));
        break;
      }
      const char* p = chunk->data();
      size_t left = chunk->size();
      while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          status = Fail(SystemError("write " + path, errno));
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      if (!status) break;
    }
    if (::close(fd) != 0 && status) status = Fail(SystemError("close " + path, errno));
    // The umask may have cut the mode; the set-id bits never get in.
    if (status && ::chmod(path.c_str(), mode) != 0)
      status = Fail(SystemError("chmod " + path, errno));
    return status;
  };
  return ForEachEntry(bytes, kind, visit);
}

}  // namespace tessik::updater
