#include "service/hub/secret.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/hub/core_copy.h"
#include "service/hub/digest.h"

namespace tessik::helper::hub {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "helper-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

const std::string kSecret(64, 'a');

TEST(Secret, ReadsOnlyAPrivateWellFormedFile) {
  TempDir dir;
  auto missing = loadSecret(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);

  writeFile(dir / "secret", kSecret + "\n", 0400);
  ::chown((dir / "secret").c_str(), 65534, 65534);
  auto secret = loadSecret(dir.path());
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(secret->value, kSecret);
  EXPECT_EQ(secret->owner, 65534u);
  EXPECT_TRUE(bearerMatches(*secret, "Bearer " + kSecret));
  EXPECT_TRUE(bearerMatches(*secret, "bearer " + kSecret));
  EXPECT_FALSE(bearerMatches(*secret, "Bearer " + std::string(63, 'a') + "b"));
  EXPECT_FALSE(bearerMatches(*secret, "Bearer " + kSecret + "a"));
  EXPECT_FALSE(bearerMatches(*secret, kSecret));

  struct Bad {
    std::string content;
    mode_t mode;
  };
  for (const Bad& bad : {Bad{kSecret, 0440}, Bad{kSecret, 0404}, Bad{kSecret.substr(1), 0400},
                         Bad{std::string(64, 'A'), 0400}, Bad{kSecret + "\n\n", 0400}}) {
    fs::remove(dir / "secret");
    writeFile(dir / "secret", bad.content, bad.mode);
    EXPECT_FALSE(loadSecret(dir.path())) << bad.content << " " << bad.mode;
  }
  // A link, a FIFO (which must not stall the start) and a directory open to others.
  fs::remove(dir / "secret");
  writeFile(dir / "real", kSecret, 0400);
  fs::create_symlink(dir / "real", dir / "secret");
  EXPECT_FALSE(loadSecret(dir.path()));
  fs::remove(dir / "secret");
  ASSERT_EQ(::mkfifo((dir / "secret").c_str(), 0400), 0);
  EXPECT_FALSE(loadSecret(dir.path()));
  fs::remove(dir / "secret");
  writeFile(dir / "secret", kSecret, 0400);
  ASSERT_TRUE(loadSecret(dir.path()));
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_FALSE(loadSecret(dir.path()));
}

TEST(Secret, HomeDirectoryMustBelongToTheOwner) {
  TempDir dir;
  fs::create_directory(dir / "home");
  writeFile(dir / "file", "x", 0644);
  fs::create_symlink(dir / "home", dir / "link");
  EXPECT_TRUE(isDirectoryOf(dir / "home", 0));
  EXPECT_TRUE(isDirectoryOf(dir / "link", 0));
  EXPECT_FALSE(isDirectoryOf(dir / "home", 65534));
  EXPECT_FALSE(isDirectoryOf(dir / "file", 0));
  EXPECT_FALSE(isDirectoryOf(dir / "missing", 0));
  EXPECT_FALSE(isDirectoryOf(std::string(dir / "home") + std::string(1, '\0') + "x", 0));
  ::chown((dir / "home").c_str(), 65534, 65534);
  EXPECT_TRUE(isDirectoryOf(dir / "link", 65534));
}

TEST(CoreCopy, RunsOnlyFromAPrivateCopyOfTheHashedBytes) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "core").c_str(), 0755), 0);
  writeFile(dir / "core/tessikCore-left", "left over", 0700);
  auto coreDir = prepareCoreDirectory(dir.path());
  ASSERT_TRUE(coreDir) << coreDir.error();
  struct stat info {};
  ASSERT_EQ(::stat(coreDir->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(*coreDir)) << "copies of an earlier run are removed";

  std::string program(300000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7);
  writeFile(dir / "program", program, 0755);
  auto copy = copyCoreProgram(dir / "program", *coreDir);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->digest, sha256FileHex(dir / "program"));
  EXPECT_EQ(copy->digest.size(), 64u);
  EXPECT_EQ(fs::path(copy->path).parent_path(), fs::path(*coreDir));
  ASSERT_EQ(::stat(copy->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(sha256FileHex(copy->path), copy->digest);
  removeCoreCopy(copy->path);
  EXPECT_FALSE(fs::exists(copy->path));

  // What cannot be read as a regular file gives the empty digest and leaves nothing behind.
  fs::create_symlink(dir / "program", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& source : {dir / "missing", dir / "link", dir / "fifo", dir.path()}) {
    auto refused = copyCoreProgram(source, *coreDir);
    ASSERT_TRUE(refused) << source;
    EXPECT_EQ(refused->digest, "") << source;
    EXPECT_EQ(refused->path, "") << source;
  }
  EXPECT_TRUE(fs::is_empty(*coreDir));
}

}  // namespace
}  // namespace tessik::helper::hub
