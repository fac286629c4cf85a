#pragma once

// One app per user: a local socket "tessik" in the user's runtime directory, readable by the
// user alone. A second start hands its arguments to the first (a JSON array of texts, at most
// kMaxArgumentsBytes) and exits. A socket file is removed only after a connect to it failed,
// so a live first instance is never cut off.
//
// Threads: the event loop's thread.

#include <QLocalServer>
#include <QObject>
#include <functional>
#include <string>
#include <vector>

namespace tessik::app::shell {

inline constexpr int kMaxArgumentsBytes = 16384;

// The socket's path: $XDG_RUNTIME_DIR/tessik (the temporary directory when unset).
QString singleInstanceSocketPath();

// The arguments' wire form and its parse; a parse failure (not an array of texts, too long)
// gives none.
QByteArray encodeArguments(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> decodeArguments(const QByteArray& bytes);

class SingleInstance : public QObject {
 public:
  explicit SingleInstance(QString socketPath = singleInstanceSocketPath(),
                          QObject* parent = nullptr);
  // True when a first instance took the arguments: this process should exit.
  bool handOver(const std::vector<std::string>& args, int timeoutMs = 2000);
  // Listens for later starts; false when the socket cannot be made.
  bool listen(std::function<void(std::vector<std::string>)> onActivated);
  QString errorString() const { return server_.errorString(); }

 private:
  QString path_;
  QLocalServer server_;
  std::function<void(std::vector<std::string>)> onActivated_;
};

}  // namespace tessik::app::shell
