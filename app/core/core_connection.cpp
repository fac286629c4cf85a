#include "core/core_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QHostAddress>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpServer>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/socket_owner.h"
#include "core/text_util.h"
#include "model/app_log.h"

namespace tessik::app {

namespace {

// The request id's tail (µs since the epoch and eight letters a-z) appended to `out`.
void appendRequestId(std::string& out) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, micros).ptr;
  // One draw for all eight letters (26^8 is far below 2^64): the shared generator is locked
  // once per call, not once per letter.
  std::uint64_t draw = QRandomGenerator::global()->generate64();
  for (int i = 0; i < 8; ++i, draw /= 26) *end++ = static_cast<char>('a' + draw % 26);
  out.append(text, end);
}

}  // namespace

std::string createRequestId() {
  std::string id;
  appendRequestId(id);
  return id;
}

// The channel's accepted socket and its two notifiers; the writer is on only while a line
// waits for room.
class CoreLink : public QObject {
 public:
  CoreLink(int fd, QObject* parent)
      : QObject(parent),
        reader(new QSocketNotifier(fd, QSocketNotifier::Read, this)),
        writer(new QSocketNotifier(fd, QSocketNotifier::Write, this)),
        fd_(fd) {
    writer->setEnabled(false);
  }
  ~CoreLink() override { close(); }
  int fd() const { return fd_; }
  // The stream has ended (reported once) or was closed here.
  bool ended() const { return ended_ || fd_ < 0; }
  void markEnded() {
    ended_ = true;
    reader->setEnabled(false);
    writer->setEnabled(false);
    unsent.clear();
  }
  void close() {
    if (fd_ < 0) return;
    reader->setEnabled(false);
    writer->setEnabled(false);
    ::close(fd_);
    fd_ = -1;
  }

  QSocketNotifier* const reader;
  QSocketNotifier* const writer;
  std::string unsent;  // what the socket did not take yet, in order

 private:
  int fd_;
  bool ended_ = false;
};

namespace {

constexpr int kBindAttempts = 3;
constexpr std::size_t kReadPieceBytes = 256 * 1024;
constexpr const char* kNotUtf8 = "the core wrote bytes that are not UTF-8; line dropped";
constexpr const char* kNotJson = "a line from the core is not JSON; dropped";
constexpr std::int64_t kCleanupGraceMs = 300;

bool replyFits(const CoreReply& reply, ActionMethod method, ReplyKind kind) {
  // A failed "getConfig" carries its error text whatever kind the success would have.
  if (method == ActionMethod::getConfig && reply.code == ResultType::error) return true;
  switch (kind) {
    case ReplyKind::any:
      return true;
    case ReplyKind::flag:
      return reply.data.is_boolean();
    case ReplyKind::text:
      return reply.data.is_string();
    case ReplyKind::object:
      return reply.data.is_object();
  }
  return false;
}

std::string_view trimWhite(std::string_view s) {
  auto white = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

// The first "\r" or "\n": two scans of the C library's rather than a set lookup per byte (a
// reply of megabytes would otherwise hold the event loop for many milliseconds).
std::size_t findLineEnd(std::string_view text) {
  const void* newline = std::memchr(text.data(), '\n', text.size());
  const std::size_t limit =
      newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text.data())
              : text.size();
  if (const void* cr = std::memchr(text.data(), '\r', limit)) {
    return static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
  }
  return newline ? limit : std::string_view::npos;
}

// Why a line the JSON reader declined is dropped. The reader takes no text that is not UTF-8
// (it checks every text it reads, and any other byte past ASCII is not JSON), so UTF-8 is
// looked at only here.
const char* undecodedLine(std::string_view line) {
  return isValidUtf8(line) ? kNotJson : kNotUtf8;
}

void reportStreamError(const std::string& what) {
  async::reportUncaught(std::make_exception_ptr(std::runtime_error(what)));
}

// Hands each accepted descriptor over as it is, without a socket object around it.
class AcceptingServer : public QTcpServer {
 public:
  AcceptingServer(QObject* parent, std::function<void(int)> onAccepted)
      : QTcpServer(parent), onAccepted_(std::move(onAccepted)) {}

 protected:
  void incomingConnection(qintptr fd) override { onAccepted_(static_cast<int>(fd)); }

 private:
  std::function<void(int)> onAccepted_;
};

std::optional<std::uint16_t> portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return std::nullopt;
}

// Sends what the socket takes now, without waiting; the bytes taken, or -1 once the
// connection has failed.
ssize_t sendSome(int fd, std::string_view head, std::string_view tail = {}) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(tail.data()), tail.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = tail.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return n;
}

}  // namespace

CoreConnection::CoreConnection(Options options) : options_(std::move(options)) {
  if (!options_.timers) options_.timers = makeEventLoopTimers();
  bind();
}

CoreConnection::~CoreConnection() {
  *alive_ = false;
  alive_.reset();
  if (deadlineTimer_) options_.timers->cancel(*deadlineTimer_);
  // Pending calls end with nothing rather than with their frames torn down half-way.
  cancelPendingCalls();
  // Killed and reaped here: the process objects go with this one.
  if (localCore_) endingCores_.push_back(std::exchange(localCore_, nullptr));
  for (auto* p : endingCores_) {
    disconnect(p, nullptr, this, nullptr);
    p->kill();
    p->waitForFinished(2000);
  }
}

void CoreConnection::bind() {
  server_ = new AcceptingServer(this, [this](int fd) { onNewConnection(fd); });
  QString why;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (server_->listen(QHostAddress::LocalHost, 0)) {
      serverReady_.set(server_->serverPort());
      return;
    }
    why = server_->errorString();
  }
  // Without the socket no core can ever reach the app; a failure, not a regular exit.
  logApp("cannot listen for the core on 127.0.0.1: " + why.toStdString(), AppLogLevel::error);
  if (options_.exitProcess) options_.exitProcess(1);
}

std::optional<qint64> CoreConnection::localCorePid() const {
  if (!localCore_ || localCore_->processId() == 0) return std::nullopt;
  return localCore_->processId();
}

bool CoreConnection::peerAllowed(int fd) const {
  // The core's socket is bound to its own port and connected to ours.
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return false;
  }
  const auto localPort = portOf(local), peerPort = portOf(peer);
  if (!localPort || !peerPort) return false;
  auto owner = findConnectedSocket(*peerPort, *localPort);
  if (!owner) return false;
  if (expecting_->pid)
    return processHoldsSocket(static_cast<pid_t>(*expecting_->pid), owner->inode);
  return owner->uid == 0;
}

void CoreConnection::onNewConnection(int fd) {
  // Never blocking, and never inherited by the processes the app starts.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (!expecting_ || !peerAllowed(fd)) {
    ++refused_;
    ::close(fd);
    return;
  }
  expecting_.reset();
  attachSocket(fd);
}

void CoreConnection::attachSocket(int fd) {
  resetConnection();
  lineBuffer_.clear();
  afterCarriageReturn_ = false;
  droppingLine_ = false;
  // Lines are whole writes: none waits for the core's acknowledgement of the one before.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!readPiece_) readPiece_ = std::make_unique<char[]>(kReadPieceBytes);
  auto* link = new CoreLink(fd, this);
  connect(link->reader, &QSocketNotifier::activated, this, [this, link] { onReadable(link); });
  connect(link->writer, &QSocketNotifier::activated, this, [this, link] { onWritable(link); });
  connected_.complete(link);
  peerArrived_.set(true);
}

void CoreConnection::onReadable(CoreLink* link) {
  if (link->ended()) return;
  if (reading_) {
    // A nested event loop run by a caller resumed below: the lines read are still being
    // taken apart in the read piece, which must not be overwritten. The socket waits.
    link->reader->setEnabled(false);
    readLater_ = link;
    return;
  }
  // A reply of megabytes is taken in pieces, one turn of the event loop each, instead of all
  // at once in one long turn.
  ssize_t n;
  do {
    n = ::read(link->fd(), readPiece_.get(), kReadPieceBytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    onSocketDone(link);
    return;
  }
  reading_ = true;
  takeBytes(std::string_view(readPiece_.get(), static_cast<std::size_t>(n)));
  reading_ = false;
  // Only the live connection is looked at: another may have gone meanwhile.
  if (auto* waiting = std::exchange(readLater_, nullptr);
      waiting && connected_.value() && *connected_.value() == waiting && !waiting->ended()) {
    waiting->reader->setEnabled(true);
  }
}

void CoreConnection::onWritable(CoreLink* link) {
  if (link->ended()) return;
  const ssize_t n = sendSome(link->fd(), link->unsent);
  if (n < 0) {
    // The reading side learns of the failed connection and reports the stream's end.
    link->unsent.clear();
  } else {
    link->unsent.erase(0, static_cast<std::size_t>(n));
  }
  if (link->unsent.empty()) link->writer->setEnabled(false);
}

void CoreConnection::takeBytes(std::string_view rest) {
  while (!rest.empty()) {
    if (afterCarriageReturn_) {
      afterCarriageReturn_ = false;
      if (rest.front() == '\n') {
        rest.remove_prefix(1);
        continue;
      }
    }
    const auto end = findLineEnd(rest);
    const std::string_view piece = rest.substr(0, end);
    if (end != std::string_view::npos && lineBuffer_.empty() && !droppingLine_) {
      // A whole line within this piece (the usual case) is read where it lies.
      afterCarriageReturn_ = rest[end] == '\r';
      rest.remove_prefix(end + 1);
      handleCoreLine(piece, nullptr);
      continue;
    }
    if (!droppingLine_ && lineBuffer_.size() + piece.size() > kMaxLineBytes) {
      reportStreamError("a line from the core is longer than " + std::to_string(kMaxLineBytes) +
                        " bytes; dropped");
      droppingLine_ = true;
      lineBuffer_ = std::string();
    }
    if (!droppingLine_) lineBuffer_.append(piece);
    if (end == std::string_view::npos) return;
    afterCarriageReturn_ = rest[end] == '\r';
    rest.remove_prefix(end + 1);
    if (std::exchange(droppingLine_, false)) continue;
    std::string line = std::exchange(lineBuffer_, std::string());
    handleCoreLine(line, &line);
  }
}

void CoreConnection::onSocketDone(CoreLink* link) {
  if (link->ended()) return;
  link->markEnded();
  if (connected_.value() && *connected_.value() == link && !lineBuffer_.empty()) {
    // The stream's last line needs no line end.
    std::string line = std::exchange(lineBuffer_, std::string());
    handleCoreLine(line, &line);
  }
  if (options_.onEvent) options_.onEvent(CoreEvent{CoreEventType::crash, "socket done"});
  stopped_.set(true);
}

void CoreConnection::handleCoreLine(std::string_view line, std::string* owner) {
  const std::string_view text = trimWhite(line);
  if (text.empty()) return;
  // A long line is checked and decoded on the pool: only its length is counted here.
  if (text.size() >= kBackgroundDecodeChars && utf8Length(text) >= kBackgroundDecodeChars) {
    ++backgroundDecodes_;
    std::weak_ptr<bool> alive = alive_;
    std::string whole;
    if (owner) {
      // The gathered line itself goes to the pool, trimmed in place rather than copied.
      const auto offset = static_cast<std::size_t>(text.data() - owner->data());
      owner->resize(offset + text.size());
      owner->erase(0, offset);
      whole = std::move(*owner);
    } else {
      whole.assign(text);
    }
    auto decoded = async::runInBackground<std::optional<Json>>([owned = std::move(whole)] {
      auto value = parseJson(owned);
      if (!value) throw std::runtime_error(undecodedLine(owned));
      return value;
    });
    decoded.then([this, alive](const async::Future<std::optional<Json>>& f) {
      if (alive.expired()) return;
      if (f.failed()) {
        reportStreamError(async::errorText(f.error()));
        return;
      }
      handleDecoded(*f.take());
    });
    return;
  }
  auto value = parseJson(text);
  if (!value) {
    reportStreamError(undecodedLine(text));
    return;
  }
  handleDecoded(std::move(*value));
}

void CoreConnection::handleDecoded(Json value) {
  // The data can be a large reply: moved into the result, not copied with the rest.
  Json data;
  if (auto it = value.is_object() ? value.find("data") : value.end(); it != value.end()) {
    data = std::move(*it);
    *it = nullptr;
  }
  std::string why;
  auto result = tryFromJson<ActionResult>(value, &why);
  if (!result) {
    reportStreamError("a line from the core is not a result: " + why);
    return;
  }
  result->data = std::move(data);
  completeRequest(std::move(*result));
}

void CoreConnection::completeRequest(ActionResult result) {
  static const std::string kNoId;
  const std::string& id = result.id ? *result.id : kNoId;
  if (id.empty()) {
    std::string why;
    std::optional<CoreEvent> event;
    if (result.data.is_object()) {
      // An event's own data (a connection's metadata, one per connection of a busy core) is
      // moved into the event, not copied with the rest.
      Json inner;
      if (auto it = result.data.find("data"); it != result.data.end()) {
        inner = std::move(*it);
        *it = nullptr;
      }
      event = tryFromJson<CoreEvent>(result.data, &why);
      if (event) event->data = std::move(inner);
    }
    if (!event) {
      reportStreamError("an event from the core cannot be read: " +
                        (why.empty() ? std::string("its data is not a map") : why));
    } else if (options_.onEvent) {
      options_.onEvent(std::move(*event));
    }
  }
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  deadlines_.erase({it->second.due, &it->first});
  Pending entry = std::move(it->second);
  pending_.erase(it);
  CoreReply reply{std::move(result.data), result.code};
  // A reply the caller cannot use ends the call now instead of at its time-out.
  if (replyFits(reply, entry.method, entry.kind)) {
    entry.promise.settle(std::move(reply));
  } else {
    entry.promise.set(std::nullopt);
  }
}

void CoreConnection::resetConnection() {
  if (!connected_.completed()) return;
  CoreLink* old = *connected_.value();
  connected_.reset();
  // The old stream's end is reported like any other (onSocketDone), once.
  onSocketDone(old);
  old->close();
  old->deleteLater();
}

void CoreConnection::writeLine(const std::string& text) {
  if (!connected_.completed()) return;
  CoreLink* link = *connected_.value();
  if (link->ended()) return;
  // Straight to the socket, text and line end in one call, while nothing of ours waits: the
  // write notifier is turned on only for what the socket did not take, so a line costs no
  // extra wake of the event loop.
  std::size_t sent = 0;
  if (link->unsent.empty()) {
    const ssize_t n = sendSome(link->fd(), text, "\n");
    // A failed connection is reported by the reading side, which sees the stream's end.
    if (n < 0) return;
    sent = static_cast<std::size_t>(n);
  }
  if (sent >= text.size() + 1) return;
  if (sent < text.size()) link->unsent.append(text, sent);
  link->unsent.push_back('\n');
  link->writer->setEnabled(true);
}

void CoreConnection::armDeadlineTimer() {
  if (deadlines_.empty()) return;
  const std::int64_t due = deadlines_.begin()->first;
  if (deadlineTimer_ && deadlineArmedFor_ <= due) return;
  if (deadlineTimer_) options_.timers->cancel(*deadlineTimer_);
  std::weak_ptr<bool> alive = alive_;
  deadlineArmedFor_ = due;
  deadlineTimer_ = options_.timers->start(due - options_.timers->nowMs(), [this, alive] {
    if (alive.expired()) return;
    deadlineTimer_.reset();
    onDeadlines();
  });
}

void CoreConnection::onDeadlines() {
  const std::int64_t now = options_.timers->nowMs();
  std::vector<async::Promise<std::optional<CoreReply>>> expired;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto node = deadlines_.extract(deadlines_.begin());
    // A deadline goes with its call's entry, so the key it points to is there.
    auto it = pending_.find(*node.value().second);
    if (it == pending_.end()) continue;
    Pending& entry = it->second;
    if (entry.expired) {
      pending_.erase(it);
      continue;
    }
    // The call yields nothing now; its entry stays a little longer, so a reply that was
    // already on its way is taken and dropped quietly instead of being reported.
    entry.expired = true;
    expired.push_back(entry.promise);
    entry.due += kCleanupGraceMs;
    node.value().first = entry.due;
    deadlines_.insert(std::move(node));
  }
  armDeadlineTimer();
  // Last: a caller resumed here may make a new call, which arms the timer again.
  for (auto& p : expired) p.set(std::nullopt);
}

async::Future<std::optional<CoreReply>> CoreConnection::invoke(
    ActionMethod method, Json data, std::optional<std::int64_t> timeoutMs, ReplyKind kind) {
  std::weak_ptr<bool> alive = alive_;
  const std::string name(enumName(method));
  if (!connected_.completed()) {
    auto socket = co_await async::withTimeout(*options_.timers, connected_.future(),
                                              options_.connectTimeoutMs);
    if (alive.expired()) co_return std::nullopt;
    if (!socket) {
      logApp("Invoke pre " + name + " timeout no connection to the core within " +
                 std::to_string(options_.connectTimeoutMs / 1000) + " s",
             AppLogLevel::error);
      co_return std::nullopt;
    }
  }
  Action action{method, std::move(data), {}};
  action.id.reserve(name.size() + 32);
  action.id.append(name).push_back('#');
  appendRequestId(action.id);
  const std::string line = toJsonText(action);
  const std::int64_t due = options_.timers->nowMs() + timeoutMs.value_or(kDefaultCallTimeoutMs);
  Pending entry{async::Promise<std::optional<CoreReply>>(), method, kind, due};
  auto reply = entry.promise.future();
  // The id moves into the entry's key, which the deadline points at (only a new entry's: a
  // deadline must never outlive the key it points at).
  const auto [placed, fresh] = pending_.emplace(std::move(action.id), std::move(entry));
  if (fresh) deadlines_.emplace(due, &placed->first);
  armDeadlineTimer();
  writeLine(line);
  // Moved: the reply's last reader takes it instead of copying a large reply.
  auto value = co_await std::move(reply);
  if (alive.expired() || !value) co_return std::nullopt;
  co_return std::move(*value);
}

void CoreConnection::cancelPendingCalls() {
  // Completed, not removed: entries go with their clean-up timers.
  std::vector<async::Promise<std::optional<CoreReply>>> promises;
  for (auto& [id, entry] : pending_) promises.push_back(entry.promise);
  for (auto& p : promises) p.set(std::nullopt);
}

async::Future<std::string> CoreConnection::startCore(bool viaHelper, std::string homeDir) {
  return startCoreTask(viaHelper, std::move(homeDir));
}

void CoreConnection::launchLocalCore(const std::string& portText) {
  auto* process = new QProcess(this);
  QStringList args;
  for (const auto& a : options_.program.leadingArgs) args << QString::fromStdString(a);
  args << QString::fromStdString(portText);
  process->setProgram(QString::fromStdString(options_.program.path));
  process->setArguments(args);
  process->setStandardOutputFile(QProcess::nullDevice());
  // The core must not outlive the app, even when the app is killed.
  process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  connect(process, &QProcess::readyReadStandardError, this, [process] {
    const QByteArray chunk = process->readAllStandardError();
    const std::string_view text(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    if (!isValidUtf8(text)) {
      reportStreamError("the core wrote bytes that are not UTF-8 on its error output");
      return;
    }
    if (!text.empty()) logApp(text, AppLogLevel::warning);
  });
  connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus how) {
    const std::string status = how == QProcess::CrashExit
                                   ? "the core was ended by a signal"
                                   : "the core exited with status " + std::to_string(code);
    if (process == localCore_) {
      localCore_ = nullptr;
      startOutcome_.set(status);
      expecting_.reset();
    }
    std::erase(endingCores_, process);
    if (stoppedByCoreExit_) std::exchange(stoppedByCoreExit_, std::nullopt)->set(true);
    if (endingCores_.empty() && !localCore_) coresGone_.set(true);
    process->deleteLater();
  });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    if (process == localCore_) {
      localCore_ = nullptr;
      startOutcome_.set("the core could not be started: " + process->errorString().toStdString());
      expecting_.reset();
    }
    std::erase(endingCores_, process);
    if (endingCores_.empty() && !localCore_) coresGone_.set(true);
    process->deleteLater();
  });
  localCore_ = process;
  coresGone_ = async::Promise<bool>();
  process->start();
}

async::Future<std::string> CoreConnection::startCoreTask(bool viaHelper, std::string homeDir) {
  std::weak_ptr<bool> alive = alive_;
  if (localCore_) co_await stop(false);
  if (alive.expired()) co_return "stopped";
  const std::uint16_t port = co_await serverReady();
  if (alive.expired()) co_return "stopped";
  const std::string portText = std::to_string(port);
  peerArrived_ = async::Promise<bool>();
  startOutcome_ = async::Promise<std::string>();
  peerArrived_.future().then([outcome = startOutcome_](const auto&) { outcome.set(""); });
  bool viaService = false;
  if (viaHelper && options_.service) {
    const bool running = co_await options_.service->isHelperServiceRunning();
    if (alive.expired()) co_return "stopped";
    if (running) {
      expecting_ = ExpectedPeer{std::nullopt};
      viaService = co_await options_.service->startCoreViaService(portText);
      if (alive.expired()) co_return "stopped";
      // A "/start" that ran past its time limit may still have started the helper's core, and
      // that core may already have connected: it is then the core, and a second one started
      // here would only replace its connection (a false "socket done") and strand its calls.
      // One that connects later finds nothing expected, is refused, and ends with its channel.
      if (!viaService && peerArrived_.done()) viaService = true;
      if (!viaService) expecting_.reset();
    }
  }
  (void)homeDir;
  if (!viaService) {
    launchLocalCore(portText);
    expecting_ =
        ExpectedPeer{localCore_->processId() != 0 ? std::optional<qint64>(localCore_->processId())
                                                  : std::optional<qint64>()};
    if (!expecting_->pid) {
      // Not started (yet): the error signal already completed the outcome, or will.
      expecting_->pid = -1;
    }
  }
  const std::int64_t limit = options_.connectTimeoutMs;
  auto outcome = co_await async::withTimeout(*options_.timers, startOutcome_.future(), limit);
  if (alive.expired()) co_return "stopped";
  if (outcome && outcome->empty()) co_return "";
  expecting_.reset();
  std::string why =
      outcome ? *outcome : "the core did not connect within " + std::to_string(limit / 1000) + " s";
  // A core that never connected is of no use and must not linger.
  if (localCore_) forgetLocalCore(true);
  if (viaService && options_.service) {
    auto stopped = options_.service->stopCoreViaService();
    stopped.ignoreFailure();
  }
  co_return why;
}

void CoreConnection::forgetLocalCore(bool terminate) {
  if (!localCore_) return;
  QProcess* p = std::exchange(localCore_, nullptr);
  endingCores_.push_back(p);
  if (terminate) p->terminate();
}

async::Future<bool> CoreConnection::stop(bool wait) {
  std::weak_ptr<bool> alive = alive_;
  if (!connected_.completed() && !localCore_) co_return false;
  stopped_ = async::Promise<bool>();
  auto stoppedFuture = stopped_.future();
  const bool liveSocket = connected_.completed() && !(*connected_.value())->ended();
  expecting_.reset();
  resetConnection();
  cancelPendingCalls();
  if (options_.service) {
    co_await options_.service->stopCoreViaService();
    if (alive.expired()) co_return true;
  }
  if (localCore_) {
    if (!liveSocket) stoppedByCoreExit_ = stopped_;
    forgetLocalCore(true);
  } else if (!liveSocket) {
    // Nothing whose end could be awaited: the stream had already ended.
    stopped_.set(true);
  }
  if (!wait) co_return true;
  co_return co_await stoppedFuture;
}

async::Future<bool> CoreConnection::destroy() {
  std::weak_ptr<bool> alive = alive_;
  co_await serverReady();
  if (alive.expired()) co_return true;
  co_await stop(false);
  if (alive.expired()) co_return true;
  server_->close();
  if (endingCores_.empty() && !localCore_) co_return true;
  // Wait for the ended core to be gone, so the caller's limit can still reach a hung one.
  co_await coresGone_.future();
  co_return true;
}

void CoreConnection::onDestroyTimeout() {
  logApp("coreController.destroy timeout, killing local core", AppLogLevel::warning);
  killLocalCore();
}

void CoreConnection::killLocalCore() {
  if (localCore_) {
    ::kill(static_cast<pid_t>(localCore_->processId()), SIGKILL);
    forgetLocalCore(false);
  }
  for (auto* p : endingCores_) {
    if (p->processId() != 0) ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
  }
}

}  // namespace tessik::app
