#include "testing/child_main.h"

#include <cstdio>
#include <cstring>

namespace tessik::app::testing {

int runChild(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "unknown child %s\n", argv[0]);
  return 2;
}

}  // namespace tessik::app::testing
