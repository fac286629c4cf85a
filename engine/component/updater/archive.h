#pragma once
// Reading the updaters' zip and gzip-compressed tar archives from memory. Names are checked
// and entries filtered here, not by the library: a downloaded archive decides nothing about
// where its files land.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessik::updater {

enum class ArchiveKind { Unknown = 0, Zip = 1, TarGz = 2 };

// By the first bytes: "PK\x03\x04" a zip archive, 1f 8b a gzip-compressed tar archive; an
// archive must be longer than 3 bytes.
ArchiveKind DetectArchive(std::string_view bytes);
// "zip", "tar.gz", "unknown".
const char* ArchiveKindText(ArchiveKind kind);

// Whether `name`, taken relative to a destination, stays inside it: not empty, not absolute,
// no ".." element.
bool IsLocalPath(std::string_view name);

struct ArchiveEntry {
  enum class Type { File, Directory, Other };  // Other: links, devices, fifos
  std::string name;
  Type type = Type::Other;
  mode_t mode = 0;  // the permission bits as the archive gives them
  int64_t size = 0;
};

// Gives the entry's data, a piece at a time; an empty view at its end.
using ChunkReader = std::function<Result<std::string_view>()>;
// Called for each entry in the archive's order; a failure stops the walk with it.
using EntryVisitor = std::function<Status(const ArchiveEntry& entry, const ChunkReader& data)>;

// Walks the archive of the given kind; a damaged stream fails with the library's text.
Status ForEachEntry(std::string_view bytes, ArchiveKind kind, const EntryVisitor& visit);

struct ExtractLimits {
  size_t maxEntries = 10000;
  uint64_t maxBytes = uint64_t{256} << 20;
};

// Unpacks into `dest` (created; must not exist): directories 0755, files 0755 when the entry
// has an execute bit and 0644 otherwise (no set-id bits), links, devices and fifos skipped.
// An entry whose name leaves `dest` fails with "invalid file path: <target>".
Status ExtractTo(std::string_view bytes, ArchiveKind kind, const std::string& dest,
                 const ExtractLimits& limits = {});

}  // namespace tessik::updater
