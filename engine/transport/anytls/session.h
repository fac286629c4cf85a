#pragma once
// The AnyTLS session: many proxied streams inside one TLS connection, in frames of a command
// (1 byte), a stream id (4 bytes) and a payload length (2 bytes, all big-endian) followed by
// the payload. The client announces itself with a Settings frame, opens streams with Open
// frames and shapes its first writes by the padding scheme; the server answers settings of
// protocol version 2 with its own, reports each stream's outcome and may send its scheme.
//
// Threads: the connection belongs to the worker the session was made on; its receive loop and
// every write to the connection run there. Streams may be used from any worker: their writes
// hop to the session's worker, their reads take the receive loop's bytes through a synchronous
// hand-over (handoff.h: the loop waits until the reader has taken them). Session and stream are
// thread-safe.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "common/sync/mutex.h"
#include "transport/anytls/padding.h"

namespace tessik::anytls {

enum Cmd : uint8_t {
  cmdWaste = 0,     // Padding
  cmdSYN = 1,       // Open
  cmdPSH = 2,       // Data
  cmdFIN = 3,       // Close
  cmdSettings = 4,  // client settings
  cmdAlert = 5,     // server's fatal message
  cmdUpdatePaddingScheme = 6,
  cmdSYNACK = 7,  // Open result (protocol version 2)
  cmdHeartRequest = 8,
  cmdHeartResponse = 9,
  cmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFramePayload = 65535;
// "velmora/" and this: the client's "client" setting.
inline constexpr std::string_view kEngineVersion = "1.10.0";

// The 7-byte frame header.
struct RawHeader {
  uint8_t cmd = 0;
  uint32_t streamId = 0;
  uint16_t length = 0;
  static RawHeader Parse(std::span<const uint8_t, kHeaderSize> bytes);
  void Put(uint8_t* out) const;
};

// "client did not send its settings"
inline constexpr std::string_view kNoSettingsAlert = "client did not send its settings";

class Session;
class Stream;
struct StreamCore;
// Runs once when a stream or a session closes.
using DieHook = std::function<void()>;

// One proxied stream of a session, as a connection. Closing it sends a Close frame. Buffers
// written with room in front get their Data frame's header there, in place. A relay of it runs
// best on its session's worker (HomeWorker), where its reads and writes need no hop. A copy
// that reads it as a read waiter gets each Data frame's payload in the buffer the receive loop
// read it into (unless it asks for room around the bytes).
class Stream final : public net::Conn,
                     public net::Headroom,
                     public net::HomeWorker,
                     public net::StreamReadWaiter {
 public:
  explicit Stream(std::shared_ptr<StreamCore> core);
  ~Stream() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override;
  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  size_t FrontHeadroom() const override { return kHeaderSize; }
  size_t RearHeadroom() const override { return 0; }
  asio::any_io_executor HomeExecutor() const override;
  Status Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

  // Server side: the stream's outcome, sent once to a peer of protocol version 2 or more.
  Task<Status> HandshakeSuccess();
  Task<Status> HandshakeFailure(const Error& err);

  uint32_t Id() const;
  // Runs `hook` once when the stream closes (at once when it is closed already).
  void SetDieHook(DieHook hook);

 private:
  std::shared_ptr<StreamCore> core_;
  net::ReadWaitOptions readOptions_;  // the read waiter's, set by its one reader
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A server stream the peer opened; called in a task of its own, which owns the stream.
  using StreamHandler = std::function<Task<void>(std::unique_ptr<Stream>)>;

  // A client session over an authenticated connection, on the calling coroutine's worker.
  static std::shared_ptr<Session> NewClient(std::unique_ptr<net::Conn> conn,
                                            asio::any_io_executor executor,
                                            std::shared_ptr<PaddingSlot> padding);
  // A server session: `Run` serves it in the caller's task. `early`: bytes of the connection
  // already read (those after the authentication), which the frames start with.
  static std::shared_ptr<Session> NewServer(std::unique_ptr<net::Conn> conn,
                                            asio::any_io_executor executor,
                                            std::shared_ptr<PaddingSlot> padding,
                                            StreamHandler onNewStream,
                                            std::vector<uint8_t> early = {});
  ~Session();

  // Client: holds back the Settings frame and starts the receive loop; returns at once.
  // Server: runs the receive loop until the connection ends.
  Task<void> Run();
  // Closes once; a second call fails with the closed-pipe error.
  Status Close();
  bool IsClosed() const { return die_.load(std::memory_order_acquire); }

  // Client: a new stream; its Open frame leaves with its first data (the first stream of a
  // session also carries the held-back settings). Sockets keep Nagle's algorithm on: an Open
  // frame sent alone would hold the data behind it until the server's delayed ACK.
  Task<Result<std::unique_ptr<Stream>>> OpenStream();

  void SetDieHook(DieHook hook);
  uint8_t PeerVersion() const { return peerVersion_.load(std::memory_order_acquire); }
  size_t NumStreams() const;
  const asio::any_io_executor& Executor() const { return executor_; }
  // How long the second and later streams wait for their Open result before the session is
  // given up (3 seconds); for the tests.
  void SetOpenTimeout(std::chrono::steady_clock::duration d) { openTimeout_ = d; }

  // Fields of the session pool.
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point idleSince{};

  // Internal to the session and its streams.
  Task<Result<size_t>> writeDataFrame(uint32_t sid, std::span<const uint8_t> data);
  // A whole Data frame, its header written by the caller.
  Task<Status> writeFrame(std::span<const uint8_t> frame);
  Task<Result<size_t>> writeControlFrame(uint8_t cmd, uint32_t sid,
                                         std::span<const uint8_t> payload);
  void streamClosed(uint32_t sid);
  net::Conn& conn() const { return *conn_; }

 private:
  Session() = default;

  Task<Status> recvLoop();
  // All of `out`, from `early_` first, then from the connection.
  Task<Status> readFull(std::span<uint8_t> out);
  // `hold`: the frame may wait in `buffer_` while `buffering_` is set (Settings, Open).
  // `control`: the write is bounded by 5 seconds.
  // `bytes` stay the caller's, who awaits the write.
  Task<Result<size_t>> writeConn(std::span<const uint8_t> bytes, bool hold = false,
                                 bool control = false);
  // The held-back bytes and `bytes`, shaped while the session pads; under connLock_.
  Task<Result<size_t>> writeLocked(std::span<const uint8_t> bytes);
  Task<Result<size_t>> writeControlFrameHere(uint8_t cmd, uint32_t sid,
                                             std::vector<uint8_t> payload);
  void armOpenWatchdog();
  void cancelOpenWatchdog();
  std::shared_ptr<StreamCore> findStream(uint32_t sid);
  void closeConn();

  std::unique_ptr<net::Conn> conn_;
  asio::any_io_executor executor_;
  sync::Mutex connLock_;  // every write to conn_; guards buffer_
  mutable std::mutex streamLock_;
  std::map<uint32_t, std::shared_ptr<StreamCore>> streams_;
  std::atomic<uint32_t> streamId_{0};
  std::atomic<bool> die_{false};
  std::mutex hookMu_;
  DieHook dieHook_;
  std::atomic<uint64_t> synArmed_{0};  // the armed open watchdog's number, 0 when none
  std::atomic<uint64_t> synCounter_{0};
  std::chrono::steady_clock::duration openTimeout_ = std::chrono::seconds(3);
  std::shared_ptr<PaddingSlot> padding_;
  std::atomic<uint8_t> peerVersion_{0};
  bool isClient_ = false;
  std::atomic<bool> sendPadding_{false};
  std::atomic<bool> buffering_{false};
  std::vector<uint8_t> buffer_;
  std::atomic<uint32_t> pktCounter_{0};
  bool receivedSettings_ = false;  // server, receive loop only
  std::vector<uint8_t> early_;     // receive loop only
  size_t earlyAt_ = 0;
  StreamHandler onNewStream_;
};

}  // namespace tessik::anytls
