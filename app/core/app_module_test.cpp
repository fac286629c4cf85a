#include "core/app_module.h"

#include <gtest/gtest.h>

#include <QFile>

#include "core/script_engine.h"
#include "testing/test_util.h"

namespace tessik::app {
namespace {

// The scripts' module, built beside the test program, stands for any of the app's modules.
TEST(AppModule, LoadsTheEntryOrSaysWhyNot) {
  testing::TempDir dir;
  const QString notALibrary = QString::fromStdString(dir.file("libnot_a_library.so"));
  {
    QFile f(notALibrary);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a library");
  }
  const QString scripts = appModulePath(QStringLiteral("tessik_scripts"));
  EXPECT_TRUE(scripts.endsWith(QStringLiteral("/libtessik_scripts.so"))) << scripts.toStdString();

  QString error;
  const QString missing = besideTheApp(QStringLiteral("libtessik_missing.so"));
  EXPECT_EQ(loadAppModule(missing, "entry", &error), nullptr);
  EXPECT_EQ(error, missing + QStringLiteral(": no such file"));

  EXPECT_EQ(loadAppModule(notALibrary, "entry", &error), nullptr);
  EXPECT_FALSE(error.isEmpty());

  EXPECT_EQ(loadAppModule(scripts, "tessikNoSuchEntry", &error), nullptr);
  EXPECT_TRUE(error.contains(QStringLiteral("tessikNoSuchEntry"))) << error.toStdString();

  const auto maker =
      loadAppModuleEntry<scripts::MakeEngine>(scripts, scripts::kMakeEngineSymbol, &error);
  ASSERT_NE(maker, nullptr) << error.toStdString();
  EXPECT_TRUE(error.isEmpty());
  // Loaded once: the same entry again, and a refused interface version is the caller's to say.
  EXPECT_EQ(loadAppModuleEntry<scripts::MakeEngine>(scripts, scripts::kMakeEngineSymbol, &error),
            maker);
  EXPECT_EQ(maker(scripts::kEngineInterface + 1), nullptr);
  EXPECT_EQ(moduleVersionError(scripts),
            scripts + QStringLiteral(": built for another version of the app"));
}

}  // namespace
}  // namespace tessik::app
