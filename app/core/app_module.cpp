#include "core/app_module.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <filesystem>
#include <map>
#include <mutex>

namespace tessik::app {

namespace {

struct ModuleEntry {
  QLibrary* library = nullptr;  // kept while its entry is in use: for the rest of the run
  QFunctionPointer entry = nullptr;
  QString error;
};

}  // namespace

QString besideTheApp(const QString& fileName) {
  const QString dir =
      QCoreApplication::instance()
          ? QCoreApplication::applicationDirPath()
          : QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").parent_path());
  return dir + QLatin1Char('/') + fileName;
}

QString appModulePath(const QString& base) {
#ifdef Q_OS_WIN
  return besideTheApp(base + QStringLiteral(".dll"));
#else
  return besideTheApp(QStringLiteral("lib") + base + QStringLiteral(".so"));
#endif
}

QFunctionPointer loadAppModule(const QString& path, const char* symbol, QString* error) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::pair<QString, std::string>, ModuleEntry>();
  std::lock_guard lock(mutex);
  auto [at, added] = loaded->try_emplace({path, symbol});
  ModuleEntry& module = at->second;
  if (added) {
    auto* library = new QLibrary(path);
    library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    // Only the file itself: no other names or folders are tried for it.
    if (!QFileInfo(path).isFile()) {
      module.error = QStringLiteral("%1: no such file").arg(path);
    } else if (!library->load()) {
      module.error = library->errorString();
    } else if (module.entry = library->resolve(symbol); !module.entry) {
      // The loader's own text here is often only "Unknown error".
      module.error = QStringLiteral("%1: no entry %2").arg(path, QLatin1String(symbol));
    }
    if (module.entry) {
      module.library = library;
    } else {
      delete library;
    }
  }
  if (error) *error = module.error;
  return module.entry;
}

QString moduleVersionError(const QString& path) {
  return QStringLiteral("%1: built for another version of the app").arg(path);
}

}  // namespace tessik::app
