#include "ui/link_launcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "model/app_log.h"

namespace tessik::app::ui {
namespace {

struct LinkCase {
  const char* link;
  LinkOpenResult expected;
};

TEST(LinkLauncher, OpensOnlyWebAndMailLinks) {
  const LinkCase cases[] = {
      {"https://example.com/a?b=1#c", LinkOpenResult::opened},
      {"HTTP://example.com", LinkOpenResult::opened},
      {"mailto:help@example.com", LinkOpenResult::opened},
      {"", LinkOpenResult::refused},
      {"   ", LinkOpenResult::refused},
      {"file:///etc/passwd", LinkOpenResult::refused},
      {"smb://host/share", LinkOpenResult::refused},
      {"tessik://install?x=1", LinkOpenResult::refused},
      {"javascript:alert(1)", LinkOpenResult::refused},
      {"/relative/path", LinkOpenResult::refused},
      {"relative.html", LinkOpenResult::refused},
      {"#fragment", LinkOpenResult::refused},
      {"https://", LinkOpenResult::refused},
      {"mailto:", LinkOpenResult::refused},
      {"http://exa mple.com", LinkOpenResult::refused},
  };
  std::vector<QUrl> launched;
  LinkLauncher::Replacement recorder([&](const QUrl& url) {
    launched.push_back(url);
    return true;
  });
  std::vector<std::string> logged;
  auto previousSink =
      setAppLogSink([&](AppLogLevel, std::string_view line) { logged.emplace_back(line); });
  size_t expectedLaunches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const size_t logsBefore = logged.size();
    EXPECT_EQ(LinkLauncher::instance().open(QString::fromUtf8(c.link)), c.expected);
    if (c.expected == LinkOpenResult::opened) ++expectedLaunches;
    // A refused non-empty link leaves a line saying why; an empty one is not worth a line.
    const bool blank = QString::fromUtf8(c.link).trimmed().isEmpty();
    if (c.expected == LinkOpenResult::refused && !blank) {
      EXPECT_EQ(logged.size(), logsBefore + 1);
    }
  }
  EXPECT_EQ(launched.size(), expectedLaunches);
  setAppLogSink(previousSink);
}

TEST(LinkLauncher, ReportsTheDesktopsFailure) {
  LinkLauncher::Replacement refusing([](const QUrl&) { return false; });
  EXPECT_EQ(LinkLauncher::instance().open(QUrl("https://example.com")), LinkOpenResult::failed);
  EXPECT_FALSE(LinkLauncher::instance().opener()(QUrl("https://example.com")));
}

// The real path: the first xdg-open on PATH gets the link, and only the allowed one.
TEST(LinkLauncher, HandsTheLinkToXdgOpen) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString record = dir.filePath("opened.txt");
  QFile script(dir.filePath("xdg-open"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write(("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n").toUtf8());
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray oldPath = qgetenv("PATH");
  qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
  const LinkOpenResult result = LinkLauncher::instance().open(QUrl("https://example.com/x"));
  LinkLauncher::instance().open(QUrl("file:///etc/passwd"));
  qputenv("PATH", oldPath);
  ASSERT_EQ(result, LinkOpenResult::opened);
  QDeadlineTimer deadline(10000);
  QByteArray opened;
  while (!deadline.hasExpired()) {
    QFile f(record);
    if (f.open(QIODevice::ReadOnly)) opened = f.readAll();
    if (opened.endsWith('\n')) break;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_EQ(opened, QByteArray("https://example.com/x\n"));
}

}  // namespace
}  // namespace tessik::app::ui
