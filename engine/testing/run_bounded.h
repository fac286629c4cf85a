#pragma once
// Runs a client program in a test with a bound on its run time: killed by its PID when it
// outlives the bound.

#include <chrono>
#include <string>
#include <vector>

namespace tessik::testing {

struct Ran {
  int status = -1;  // as waitpid gives it; -1 when the program did not start
  bool timedOut = false;
  std::string out;  // standard output (and standard error, when asked for)
};

// Runs `argv` (argv[0] a full path) with `input` on its standard input and gives its output.
Ran RunBounded(const std::vector<std::string>& argv, const std::string& input,
               std::chrono::milliseconds limit, bool withStderr = false);

bool ExitedWith(const Ran& ran, int code);

}  // namespace tessik::testing
