// A peer's own children are stopped with it: a server that starts a helper program (ss-server
// its plug-in) must not leave that program behind when the test ends.

#include "testing/peer_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "loopback_port.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::testing {
namespace {

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool Stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

TEST(PeerProcess, StoppingAPeerStopsWhatItStarted) {
  TempDir dir;
  pid_t child = 0, grandchild = 0;
  {
    auto peer = PeerProcess::Start(
        {"/bin/sh", "-c", "sh -c 'sleep 600 & echo 2 $!; wait' & echo 1 $!; wait"},
        dir.path() + "/peer.log");
    ASSERT_TRUE(peer) << peer.error().Text();
    ASSERT_TRUE(WaitUntil([&] {
      std::istringstream log((*peer)->Log());
      int which = 0;
      pid_t pid = 0;
      while (log >> which >> pid) (which == 1 ? child : grandchild) = pid;
      return child > 0 && grandchild > 0;
    })) << (*peer)->Log();
    ASSERT_FALSE(Stopped(child));
    ASSERT_FALSE(Stopped(grandchild));
  }
  EXPECT_TRUE(Stopped(child));
  EXPECT_TRUE(Stopped(grandchild));
}

// Test programs run side by side, each picking ports of its own: a port one of them holds is
// refused to the others until it ends, so that two peers never meet on one port.
TEST(FreeLoopbackPort, APortHeldHereIsRefusedToAnotherProcess) {
  const uint16_t port = FreeLoopbackPort();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(loopback_port::Claim(port) ? 1 : 0);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "port " << port << " claimed twice";
}

}  // namespace
}  // namespace tessik::testing
