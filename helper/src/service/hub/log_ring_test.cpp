#include "service/hub/log_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "service/hub/utf8.h"

namespace tessik::helper::hub {
namespace {

// The ring lives for the process: fill it with markers, feed one child's output through a pipe,
// and return the entries that follow the markers.
std::vector<std::string> captured(const std::string& output) {
  for (size_t i = 0; i < kLogRingCapacity; ++i) pushLog("-");
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread reader(forwardChildStderr, fds[0]);
  // Written in small pieces, so lines also arrive split across reads.
  for (size_t at = 0; at < output.size(); at += 4000) {
    std::string piece = output.substr(at, 4000);
    EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  ::close(fds[1]);
  reader.join();
  std::string joined = joinLogs();
  std::vector<std::string> entries;
  size_t start = 0;
  // Entries end in LF and are joined with LF: split on the pairs.
  while (start < joined.size()) {
    size_t end = joined.find("\n\n", start);
    if (end == std::string::npos) end = joined.size() - 1;
    entries.push_back(joined.substr(start, end - start));
    start = end + 2;
  }
  size_t markers = 0;
  while (markers < entries.size() && entries[markers] == "-") ++markers;
  return std::vector<std::string>(entries.begin() + markers, entries.end());
}

TEST(LogRing, CapturesLinesAsTheCoreWroteThem) {
  struct Case {
    std::string output;
    std::vector<std::string> entries;
  };
  std::string many;
  std::vector<std::string> lastHundred;
  for (int i = 1; i <= 150; ++i) {
    many += "line " + std::to_string(i) + "\n";
    if (i > 50) lastHundred.push_back("line " + std::to_string(i));
  }
  std::string longLine(10000, 'x');
  const std::vector<Case> cases = {
      {"a\r\nb\ntail", {"a", "b", "tail"}},
      {"one\n\nthree\n", {"one", "", "three"}},
      {"keeps\rinner\r\r\n", {"keeps\rinner\r"}},
      {longLine + "\nnext\n", {longLine, "next"}},
      {"ünïcödé ✓\n", {"ünïcödé ✓"}},
      {"before\n\xff\xfe bad\nafter\n", {"before"}},
      {"cut \xe2\x9c", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(captured(c.output), c.entries) << c.output.substr(0, 40);
  // 150 lines leave the last 100, oldest first.
  EXPECT_EQ(captured(many), lastHundred);
}

TEST(LogRing, JoinsEntriesWithLineFeeds) {
  for (size_t i = 0; i < kLogRingCapacity; ++i) pushLog("");
  pushLog("a");
  pushLog("b");
  std::string joined = joinLogs();
  EXPECT_TRUE(joined.ends_with("\n\na\n\nb\n")) << joined;
  // 98 entries of one LF, "a\n" and "b\n", and 99 LFs between them.
  EXPECT_EQ(joined.size(), 98u + 4u + 99u);
}

TEST(Utf8, RefusesWhatIsNotUtf8) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain ascii, long enough for the fast path"));
  EXPECT_TRUE(isValidUtf8("\xf0\x9f\x98\x80 \xe4\xb8\xad \xc3\xa9 \xf4\x8f\xbf\xbf"));
  for (const char* bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xf8\x88\x80\x80\x80", "\xe4\xb8", "abcdefgh\xff"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessik::helper::hub
