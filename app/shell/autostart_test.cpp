#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/test_util.h"

namespace tessik::app::shell {
namespace {

using testing::TempDir;

void writeEntry(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(AutoLaunch, WhatCountsAsOn) {
  const std::string exe = "/opt/tessik app/tessik";
  const std::string exec = "Exec=\"/opt/tessik app/tessik\"\n";
  const struct {
    const char* what;
    std::optional<std::string> entry;
    bool enabled;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"ours", "[Desktop Entry]\nType=Application\n" + exec, true},
      {"another executable", "[Desktop Entry]\nExec=\"/usr/bin/other\"\n", false},
      {"the path unquoted", "[Desktop Entry]\nExec=/opt/tessik app/tessik\n", false},
      {"hidden", "[Desktop Entry]\n" + exec + "Hidden=true\n", false},
      {"switched off in the start-up list",
       "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
      {"switched on again",
       "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"Exec in another group", "[Desktop Action x]\n" + exec, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    AutoLaunch launch(exe, dir.path());
    if (c.entry) writeEntry(launch.entryPath(), *c.entry);
    EXPECT_EQ(launch.isEnabled(), c.enabled) << c.what;
    // Syncing to either state leaves exactly that state.
    for (bool wanted : {true, false, true}) {
      EXPECT_TRUE(launch.sync(wanted)) << c.what;
      EXPECT_EQ(launch.isEnabled(), wanted) << c.what;
    }
  }
}

TEST(AutoLaunch, ExecQuotesWhatTheDesktopWouldReadOtherwise) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tessik", "\"/usr/bin/tessik\""},
      {"/home/a b/tessik", "\"/home/a b/tessik\""},
      {"/x/$HOME`id`/t", "\"/x/\\\\$HOME\\\\`id\\\\`/t\""},
      {"/x/\"q\"/t", "\"/x/\\\\\"q\\\\\"/t\""},
      {"/x/100%/t", "\"/x/100%%/t\""},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(AutoLaunch::execValue(path), exec) << path;
  TempDir dir;
  EXPECT_FALSE(AutoLaunch("/x/a\nExec=evil", dir.path()).enable());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/autostart/tessik.desktop"));
}

}  // namespace
}  // namespace tessik::app::shell
