#pragma once

// The app's end of the channel to the core. The app listens on 127.0.0.1 with a port the system
// picks, starts the core with that port as its only argument, and the core dials back; then
// each side writes one JSON object per line. Calls are matched to replies by id; results with
// an empty id are events pushed by the core.
//
// Only the core the app started may become the connection: while a start waits, a connection
// is taken when its socket belongs to the started child (or, through the helper service, to a
// root process); every other connection, and any connection while no start waits, is closed
// at once and never replaces the live one.
//
// Threads: the event loop's thread. Lines of 51200 characters or more are decoded on a pool
// thread that gets only the text.
//
// The accepted socket is read and written on its descriptor: a reply then costs the event
// loop's one wait and one read, not also the socket layer's size query, buffer copy and signal.

#include <QObject>
#include <QProcess>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/async.h"
#include "model/core_messages.h"
#include "model/timers.h"

class QTcpServer;

namespace tessik::app {

class CoreLink;

// The current time in microseconds followed by 8 letters drawn from a to z.
std::string createRequestId();

// The kind of reply a caller can use; a reply of another kind completes its call at once with
// nothing.
enum class ReplyKind { any, flag, text, object };

struct CoreReply {
  Json data;
  ResultType code = ResultType::success;
};

// How the core is started; the test suite points it at stand-in programs.
struct CoreProgram {
  std::string path;                      // the executable
  std::vector<std::string> leadingArgs;  // before the port (a script for an interpreter)
};

// What the connection needs of the helper service (the app's helper client).
class CoreServiceClient {
 public:
  virtual ~CoreServiceClient() = default;
  virtual async::Future<bool> isHelperServiceRunning() = 0;
  virtual async::Future<bool> startCoreViaService(std::string portText) = 0;
  virtual async::Future<bool> stopCoreViaService() = 0;
};

class CoreConnection : public QObject {
 public:
  struct Options {
    std::shared_ptr<Timers> timers;
    CoreProgram program;
    CoreServiceClient* service = nullptr;    // none: the core is always started directly
    std::function<void(CoreEvent)> onEvent;  // the event dispatcher's add
    std::function<void(int)> exitProcess;    // the bind failed three times
    std::int64_t connectTimeoutMs = 10000;   // wait for a socket before a call / after a start
  };
  explicit CoreConnection(Options options);
  ~CoreConnection() override;

  // The server socket's port once it is bound.
  async::Future<std::uint16_t> serverReady() const { return serverReady_.future(); }

  // Sends one action and yields its reply, or none: no socket within 10 s, no reply within
  // the time-out (180 s when none is given), a stop meanwhile, or a reply of the wrong kind.
  async::Future<std::optional<CoreReply>> invoke(ActionMethod method, Json data = nullptr,
                                                 std::optional<std::int64_t> timeoutMs = {},
                                                 ReplyKind kind = ReplyKind::any);

  // Starts the core: through the helper service when asked and it runs, else as a child.
  // Yields "" once the core has connected, or why it did not within the connect time-out
  // (the child's exit status when it ended first).
  async::Future<std::string> startCore(bool viaHelper, std::string homeDir);

  // Closes the connection, cancels pending calls, asks the helper to stop its core and ends a
  // local core. False when there was nothing to stop. With `wait`, completes once the socket's
  // stream has ended (or, with no socket, once the local core has exited).
  async::Future<bool> stop(bool wait);
  // The exit path: stop, close the server, and wait for a local core to end.
  async::Future<bool> destroy();
  void onDestroyTimeout();
  void killLocalCore();
  void cancelPendingCalls();
  bool isCoreConnected() const { return connected_.completed(); }

  // For tests and benchmarks.
  std::size_t pendingCount() const { return pending_.size(); }
  std::size_t backgroundDecodes() const { return backgroundDecodes_; }
  std::optional<qint64> localCorePid() const;
  std::size_t refusedConnections() const { return refused_; }

 private:
  struct Pending {
    async::Promise<std::optional<CoreReply>> promise;
    ActionMethod method;
    ReplyKind kind;
    std::int64_t due;  // when the call yields nothing, then when the entry goes
    bool expired = false;
  };
  // Who may connect while a start waits.
  struct ExpectedPeer {
    std::optional<qint64> pid;  // a direct child; none: a root process (the helper's core)
  };

  void bind();
  void onNewConnection(int fd);
  bool peerAllowed(int fd) const;
  void attachSocket(int fd);
  void onReadable(CoreLink* link);
  void onWritable(CoreLink* link);
  void takeBytes(std::string_view chunk);
  void onSocketDone(CoreLink* link);
  // `owner` holds the line when it was gathered from several reads; it may be taken.
  void handleCoreLine(std::string_view line, std::string* owner);
  void handleDecoded(Json value);
  void completeRequest(ActionResult result);
  void resetConnection();
  void writeLine(const std::string& text);
  void armDeadlineTimer();
  void onDeadlines();
  async::Future<std::string> startCoreTask(bool viaHelper, std::string homeDir);
  async::Future<bool> invokeTask(ActionMethod method, std::string id, Json data,
                                 std::int64_t timeoutMs);
  void launchLocalCore(const std::string& portText);
  void forgetLocalCore(bool terminate);

  Options options_;
  QTcpServer* server_ = nullptr;
  async::Promise<std::uint16_t> serverReady_;
  async::Completer<CoreLink*> connected_;
  async::Promise<bool> stopped_;
  std::map<std::string, Pending> pending_;
  // The calls' time-outs by due time, served by one timer armed for the earliest: a call
  // costs no timer of its own (thousands of short calls would each start and delete one). Each
  // points at its call's key in pending_ (a map's keys stay where they are): one copy of the id.
  std::set<std::pair<std::int64_t, const std::string*>> deadlines_;
  std::optional<Timers::Id> deadlineTimer_;
  std::int64_t deadlineArmedFor_ = 0;
  std::optional<ExpectedPeer> expecting_;
  async::Promise<bool> peerArrived_;  // completed when the expected core connected
  QProcess* localCore_ = nullptr;
  std::vector<QProcess*> endingCores_;  // terminated, not yet reaped
  std::optional<async::Promise<bool>> stoppedByCoreExit_;
  // The socket's unfinished line and whether a "\r" ended the previous piece (a "\n" right
  // after it belongs to the same line end).
  std::string lineBuffer_;
  bool afterCarriageReturn_ = false;
  bool droppingLine_ = false;                 // the current line passed kMaxLineBytes
  std::unique_ptr<char[]> readPiece_;         // what one wake reads of the socket
  bool reading_ = false;                      // the read piece is being taken apart
  CoreLink* readLater_ = nullptr;             // a socket that became readable meanwhile
  async::Promise<std::string> startOutcome_;  // "" once the started core connected
  async::Promise<bool> coresGone_;            // no local core is left running
  std::size_t backgroundDecodes_ = 0;
  std::size_t refused_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Lines of at least this many characters are decoded off the event loop.
inline constexpr std::size_t kBackgroundDecodeChars = 51200;
// A line longer than this is dropped (a core that never ends its line must not take the app's
// memory).
inline constexpr std::size_t kMaxLineBytes = 128u << 20;
inline constexpr std::int64_t kDefaultCallTimeoutMs = 180000;

}  // namespace tessik::app
