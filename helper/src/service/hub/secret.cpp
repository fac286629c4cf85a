#include "service/hub/secret.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "service/hub/diagnostics.h"

namespace tessik::helper::hub {

namespace {

constexpr size_t kSecretLength = 64;

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<Secret, std::string> loadSecret(const std::string& stateDir) {
  std::string path = stateDir + "/secret";
  int dir = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return std::unexpected(fmt::format("cannot open {}: {}", stateDir, osErrorText(errno)));
  struct stat dirInfo {};
  int fd = -1;
  std::string why;
  if (::fstat(dir, &dirInfo) != 0) {
    why = fmt::format("cannot stat {}: {}", stateDir, osErrorText(errno));
  } else if (dirInfo.st_uid != ::geteuid() || (dirInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Whoever can write the directory can put a secret of their own there.
    why = fmt::format("{} must belong to root and be writable by root alone", stateDir);
  } else {
    // O_NONBLOCK: a FIFO in its place must not stall the start.
    fd = ::openat(dir, "secret", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) why = fmt::format("cannot open {}: {}", path, osErrorText(errno));
  }
  ::close(dir);
  if (fd < 0) return std::unexpected(why);

  struct stat info {};
  char content[kSecretLength + 2];
  ssize_t n = -1;
  if (::fstat(fd, &info) != 0) {
    why = fmt::format("cannot stat {}: {}", path, osErrorText(errno));
  } else if (!S_ISREG(info.st_mode)) {
    why = fmt::format("{} is not a regular file", path);
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    why = fmt::format("{} must not be accessible to group or others", path);
  } else {
    do {
      n = ::read(fd, content, sizeof(content));
    } while (n < 0 && errno == EINTR);
    if (n < 0) why = fmt::format("cannot read {}: {}", path, osErrorText(errno));
  }
  ::close(fd);
  if (!why.empty()) return std::unexpected(why);

  std::string_view text(content, static_cast<size_t>(n));
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() != kSecretLength || !isLowerHex(text)) {
    return std::unexpected(fmt::format("{} must hold 64 lowercase hexadecimal characters", path));
  }
  return Secret{std::string(text), info.st_uid};
}

bool bearerMatches(const Secret& secret, std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() != kScheme.size() + secret.value.size()) return false;
  if (::strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0) return false;
  return CRYPTO_memcmp(authorization.data() + kScheme.size(), secret.value.data(),
                       secret.value.size()) == 0;
}

bool isDirectoryOf(const std::string& path, uid_t owner) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  struct stat info {};
  if (!resolved || ::stat(resolved.get(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == owner;
}

}  // namespace tessik::helper::hub
