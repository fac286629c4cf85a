// The app's test runner: GoogleTest with a Qt application object, so tests that need the event
// loop run it for real. A test binary started with "--child <name> ..." runs one of the child
// programs of the kill tests instead (see child_main.h).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>

#include "testing/child_main.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    QCoreApplication app(argc, argv);
    return tessik::app::testing::runChild(argc - 2, argv + 2);
  }
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
