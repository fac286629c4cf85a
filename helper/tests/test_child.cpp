// A stand-in for the core in the helper's tests: the helper starts it like the core. With the
// argument "7890" (or any argument without a mode) it writes one line of JSON to its error
// output saying what it was given (argv, SAFE_PATHS, open descriptors, uid, PID and the digest
// of its own executable) and waits to be killed. The "lines:" arguments write fixed output and
// end.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/hub/digest.h"

namespace {

// Once the helper has gone, nobody reads the error output; writing then fails and the child
// goes on, as the core does.
void put(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

nlohmann::json openDescriptors() {
  nlohmann::json fds = nlohmann::json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lines:crlf") {
    put("a\r\nb\ntail");
    return 0;
  }
  if (mode == "lines:150") {
    for (int i = 1; i <= 150; ++i) put("line " + std::to_string(i) + "\n");
    return 0;
  }
  if (mode == "lines:long") {
    put(std::string(10000, 'x') + "\nshort\n");
    return 0;
  }
  if (mode == "lines:nonutf8") {
    put("before\n\xff\xfe not text\nafter\n");
    return 0;
  }
  nlohmann::json report;
  report["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) report["argv"].push_back(argv[i]);
  const char* safePaths = std::getenv("SAFE_PATHS");
  report["safe_paths"] = safePaths != nullptr ? nlohmann::json(safePaths) : nlohmann::json();
  report["fds"] = openDescriptors();
  report["uid"] = ::getuid();
  report["pid"] = ::getpid();
  report["exe_sha256"] = tessik::helper::hub::sha256FileHex("/proc/self/exe");
  put(report.dump() + "\n");
  if (mode == "exit") return 0;
  for (;;) ::pause();
}
