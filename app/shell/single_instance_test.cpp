#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "testing/test_util.h"

namespace tessik::app::shell {
namespace {

using testing::TempDir;
using testing::waitFor;

TEST(SingleInstanceArguments, WireForm) {
  EXPECT_EQ(encodeArguments({"--a", "路径 x"}), QByteArray("[\"--a\",\"路径 x\"]"));
  const std::string longText(kMaxArgumentsBytes, 'a');
  const struct {
    const char* what;
    QByteArray bytes;
    std::optional<std::vector<std::string>> args;
  } cases[] = {
      {"texts", "[\"--show\",\"x\"]", std::vector<std::string>{"--show", "x"}},
      {"empty list", "[]", std::vector<std::string>{}},
      {"not a list", "{\"a\":1}", std::nullopt},
      {"a number in the list", "[\"a\",1]", std::nullopt},
      {"broken JSON", "[\"a\"", std::nullopt},
      {"a trailing zero", QByteArray("[\"a\"]\0", 6), std::nullopt},
      {"longer than the limit", QByteArray::fromStdString("[\"" + longText + "\"]"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeArguments(c.bytes), c.args) << c.what;
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  TempDir dir;
  const QString path = QString::fromStdString(dir.file("tessik"));
  SingleInstance first(path);
  ASSERT_FALSE(first.handOver({}, 200)) << "nobody listens yet";
  std::vector<std::vector<std::string>> received;
  ASSERT_TRUE(first.listen([&](std::vector<std::string> args) { received.push_back(args); }));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("tessik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is the user's alone";

  // The second start blocks in its own thread of control; the first serves it on the loop.
  SingleInstance second(path);
  EXPECT_TRUE(second.handOver({"--show"}));
  ASSERT_TRUE(waitFor([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], std::vector<std::string>{"--show"});
}

TEST(SingleInstance, ADeadRunsSocketFileDoesNotBlock) {
  TempDir dir;
  const std::string file = dir.file("tessik");
  // A socket file whose listener is gone, as a kill -9 leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", file.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  SingleInstance next(QString::fromStdString(file));
  EXPECT_FALSE(next.handOver({}, 200));
  EXPECT_TRUE(next.listen([](std::vector<std::string>) {}));
}

}  // namespace
}  // namespace tessik::app::shell
