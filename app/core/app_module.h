#pragma once

// The app's own modules: libraries it loads when first needed rather than at every start (the
// override scripts' engine, the in-app web pages). A module is found by its fixed name in the
// app's folder, never by a path from settings or the environment; it is loaded once, with
// every symbol resolved so a module from another build fails at the load and not in use, and
// kept for the rest of the run, as its code stays in use. A failed load is not tried again.
//
// Threads: any.

#include <QString>
#include <QtGlobal>

namespace tessik::app {

// A file of the app's own: its fixed name in the app's folder (the running program's folder
// before the application object exists).
QString besideTheApp(const QString& fileName);
// Module `base` ("tessik_web") beside the app, by the platform's file name for it
// (libtessik_web.so, tessik_web.dll).
QString appModulePath(const QString& base);

// The entry `symbol` of the module at `path`; null with the reason in `error` (the file
// missing, the loader's message, or the entry missing).
QFunctionPointer loadAppModule(const QString& path, const char* symbol, QString* error);
template <class Entry>
Entry loadAppModuleEntry(const QString& path, const char* symbol, QString* error) {
  return reinterpret_cast<Entry>(loadAppModule(path, symbol, error));
}

// Why a module whose entry refused the app's interface version cannot be used.
QString moduleVersionError(const QString& path);

}  // namespace tessik::app
