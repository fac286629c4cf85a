#pragma once
// The HTTP/3 framing of one QUIC connection (nghttp3 behind this class), shared by the HTTP/3
// client and server; internal to common/httpclient and common/httpserver (http3.h and
// httpserver/http3.h are the interfaces).
//
// A session lives on the worker of its QUIC connection, and every call but the destructor is
// made there. It opens the control and QPACK streams, reads every stream of the connection
// into nghttp3 (one reading task per stream) and writes what nghttp3 produces from one writer
// task, which never waits on a single stream: a stream without flow-control room is blocked in
// nghttp3 and resumed when room comes, so one slow stream does not stall the others.
//
// Bodies move through `H3Stream`: received DATA collects in `body` (reading from the QUIC
// stream pauses while more than kMaxBufferedBody bytes wait there), bytes to send queue in
// `out` until nghttp3 wrote them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/httpclient/message.h"
#include "common/runtime.h"
#include "common/sync/wakeup.h"
#include "component/quic/quic.h"
#include "context/context.h"

struct nghttp3_conn;

namespace tessik::httpclient::h3 {

// HTTP/3 error codes (RFC 9114, section 8.1).
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocolError = 0x101;
inline constexpr uint64_t kInternalError = 0x102;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kRequestIncomplete = 0x10d;

inline constexpr size_t kMaxBufferedBody = 256 * 1024;

// "http3: connection closed": the end of a session closed locally or by an HTTP/3 error. A
// session whose QUIC connection ended fails with the connection's error instead.
const Error& ErrSessionClosed();

using Fields = std::vector<std::pair<std::string, std::string>>;

struct H3Stream {
  int64_t id = 0;
  std::shared_ptr<quic::Stream> quic;

  // Received: the header block (pseudo-fields included, names as sent), the trailer, DATA.
  Fields fields;
  Fields trailer;
  bool headersDone = false;
  bool inTrailer = false;
  std::string body;
  size_t bodyStart = 0;
  bool eof = false;  // the peer's FIN came after the body
  std::optional<Error> error;

  // To send: DATA payload bytes not yet written by nghttp3, after `handed` of them were given
  // to it (those stay here until it wrote them).
  bool hasBody = false;
  std::deque<std::vector<uint8_t>> out;
  size_t outFrontOffset = 0;  // bytes of out.front() already written
  uint64_t handed = 0;
  uint64_t queued = 0;  // bytes in `out` not yet written
  bool outEof = false;
  bool deferred = false;

  bool readDone = false;
  bool writeDone = false;
  bool closed = false;

  sync::Wakeup recvWake;  // headers, DATA, the end
  sync::Wakeup sendWake;  // room in `out`, the end
  sync::Wakeup drained;   // the body reader took bytes
  // Runs once, on the session's worker, when the stream is forgotten: both ways done, reset,
  // or its session ended.
  std::function<void()> onClosed;

  size_t Buffered() const { return body.size() - bodyStart; }
  // The first value of a received field, "" when there is none.
  std::string Field(std::string_view name) const;
};

class H3Session : public std::enable_shared_from_this<H3Session> {
 public:
  struct Options {
    bool server = false;
    uint64_t maxFieldSectionSize = 1 << 20;
    // Servers: requests the client may have open at once.
    uint64_t maxIncomingStreams = 100;
    // Servers: a new request's header block is complete (the body may follow). It may come
    // before Start returned.
    std::function<void(std::shared_ptr<H3Session>, std::shared_ptr<H3Stream>)> onRequest;
    // Servers: sees the first varint of every new bidirectional stream before nghttp3 does
    // and may take the stream; `rest` are the bytes that followed it in the same read.
    std::function<bool(uint64_t type, std::shared_ptr<quic::Stream>&,
                       std::span<const uint8_t> rest)>
        hijack;
  };

  // Starts HTTP/3 on `conn` from its worker; its handshake must be complete (or its streams
  // usable, for early connections).
  static Result<std::shared_ptr<H3Session>> Start(std::shared_ptr<quic::Connection> conn,
                                                  Options options);
  ~H3Session();
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  // Client: a request on a new stream (field names lower case, pseudo-fields first).
  Result<std::shared_ptr<H3Stream>> SubmitRequest(std::unique_ptr<quic::Stream> stream,
                                                  const Fields& fields, bool hasBody);
  // Server: the response of a request stream.
  Status SubmitResponse(H3Stream& s, const Fields& fields, bool hasBody);
  // Queues body bytes of `s` (or its end) and lets nghttp3 know.
  void QueueBody(H3Stream& s, std::vector<uint8_t> bytes);
  void EndBody(H3Stream& s);
  // The body reader took bytes of `s`.
  void Consumed(H3Stream& s, size_t n);
  // Reads no more of `s`: the peer is asked to stop sending with H3_NO_ERROR.
  void StopReading(H3Stream& s);
  // Ends one stream with `code` both ways.
  void AbortStream(H3Stream& s, uint64_t code);

  // True while new requests may start (no GOAWAY, no close).
  bool Usable() const { return !closed_ && !goaway_; }
  bool Closed() const { return closed_; }
  size_t ActiveStreams() const { return requests_; }
  // Sends GOAWAY and closes the QUIC connection with H3_NO_ERROR.
  void Close();
  // Closes once no request is open (at once when none is).
  void CloseWhenIdle();
  const std::shared_ptr<quic::Connection>& Connection() const { return conn_; }
  const asio::any_io_executor& Executor() const { return executor_; }
  // Runs `fn` once when the session ends (at once when it has).
  void OnEnd(std::function<void()> fn);

 private:
  struct Callbacks;
  H3Session(std::shared_ptr<quic::Connection> conn, Options options, asio::any_io_executor ex);
  Status Init();
  void Register(std::shared_ptr<quic::Stream> q, std::shared_ptr<H3Stream> s);
  void StartReader(int64_t id, std::shared_ptr<quic::Stream> q, std::vector<uint8_t> first);
  Task<void> ReadLoop(int64_t id, std::shared_ptr<quic::Stream> q, std::vector<uint8_t> first);
  Task<void> WriteLoop();
  Task<void> AcceptUni();
  Task<void> AcceptBidi();
  Task<void> WatchEnd();
  Task<void> AwaitRoom(int64_t id, std::shared_ptr<quic::Stream> q);
  bool WriteSome();
  void StreamReadEnded(int64_t id, bool clean, uint64_t code);
  void MaybeCloseStream(H3Stream& s);
  // Forgets a stream that ended; its H3Stream keeps what was received.
  void Finish(int64_t id, uint64_t code);
  void Fatal(int rv);
  void End(const Error& err);
  // Ends with the QUIC connection's error, which keeps its identity (idle time-out, reset).
  void EndWithConnection();
  void Wake() { writeWake_.Notify(); }
  H3Stream* Find(int64_t id);

  std::shared_ptr<quic::Connection> conn_;
  Options options_;
  asio::any_io_executor executor_;
  nghttp3_conn* h3_ = nullptr;
  std::unordered_map<int64_t, std::shared_ptr<quic::Stream>> quicStreams_;
  std::unordered_map<int64_t, std::shared_ptr<H3Stream>> streams_;
  std::atomic<size_t> requests_{0};
  sync::Wakeup writeWake_;
  // Read from other workers (a pool looking for a usable connection).
  std::atomic<bool> closed_{false};
  std::atomic<bool> goaway_{false};
  bool closeWhenIdle_ = false;
  std::optional<Error> endError_;
  std::vector<std::function<void()>> onEnd_;
};

// Waits for news of `s` (received or sent), as a result for RunWithContext.
Task<Result<bool>> WaitRecv(std::shared_ptr<H3Stream> s);
Task<Result<bool>> WaitSend(std::shared_ptr<H3Stream> s);
// Why `s` ended without its body.
Error StreamFailure(const H3Stream& s);

// The body received on `s`, readable from any worker; reads are bounded by `ctx` (an ended
// context cancels the stream). Closed before its end, a response body (client) cancels the
// stream, a request body (server) only stops the client's sending.
std::unique_ptr<Body> NewBody(std::shared_ptr<H3Session> session, std::shared_ptr<H3Stream> s,
                              context::ContextPtr ctx, bool request);

}  // namespace tessik::httpclient::h3
