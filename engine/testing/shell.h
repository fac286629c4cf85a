#pragma once
// Runs a shell pipeline made of independent tools (base64, openssl, tr, ...) and returns what
// it writes: for tests that check our codecs against other programs. The command must end by
// itself; its exit status is not checked (an empty output shows a failure).

#include <cstdio>
#include <string>

namespace tessik::testing {

inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace tessik::testing
