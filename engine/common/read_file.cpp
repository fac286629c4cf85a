#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tessik {

Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes, FinalLink link) {
  const int flags = O_RDONLY | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(Error::Wrap(Error::FromErrno(errno), fmt::format("open {}", path)));
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
  if (!file) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::Wrap(Error::FromErrno(err), fmt::format("open {}", path)));
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (n > 0) {
      if (out.size() + n > maxBytes) return Fail(Errorf("read {}: file too large", path));
      out.append(buffer, n);
    }
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) {
        return Fail(Error::Wrap(Error::FromErrno(errno), fmt::format("read {}", path)));
      }
      break;
    }
  }
  return out;
}

}  // namespace tessik
