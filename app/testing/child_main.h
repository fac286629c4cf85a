#pragma once

namespace tessik::app::testing {

// Child programs that tests start and kill: argv[0] is the child's name.
int runChild(int argc, char** argv);

}  // namespace tessik::app::testing
