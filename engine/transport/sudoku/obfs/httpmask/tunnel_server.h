#pragma once
// The server end of the HTTP tunnels. Every accepted connection is classified from its first
// bytes: not a tunnel request (handed back with what was read replayed, for the plain Sudoku
// handshake or a fallback), one request of a split session (answered here), or the opening of
// a tunnel (a full-duplex POST, a WebSocket, or a session's authorize, whose stream is handed
// back for the handshake). A split session's pushes and pulls arrive on many connections and
// meet at the session's half pipe.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/runtime.h"
#include "transport/sudoku/codec_conn.h"
#include "transport/sudoku/obfs/httpmask/auth.h"
#include "transport/sudoku/obfs/httpmask/early.h"
#include "transport/sudoku/obfs/httpmask/halfpipe.h"

namespace tessik::sudoku::httpmask {

enum class HandleResult { HandlePassThrough = 0, HandleStartTunnel = 1, HandleDone = 2 };

struct HandleOutcome {
  HandleResult result = HandleResult::HandleDone;
  std::unique_ptr<net::Conn> conn;
  std::optional<Error> err;
};

// Told by a connection the tunnel refused and handed on (pass-through on reject).
class HTTPMaskRejectedConn {
 public:
  virtual ~HTTPMaskRejectedConn() = default;
  virtual bool IsHTTPMaskRejected() const = 0;
};
bool IsHTTPMaskRejected(net::Layer* conn);

// The connection handed on: the bytes already taken from it replayed first.
class tunnelReplayConn final : public net::ConnWrapper, public HTTPMaskRejectedConn {
 public:
  tunnelReplayConn(std::unique_ptr<net::Conn> raw, std::vector<uint8_t> buf, bool rejected)
      : ConnWrapper(std::move(raw)), recorded_(buf), buf_(std::move(buf)), rejected_(rejected) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  // Writes are the inner connection's.
  net::Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts) override {
    return inner_->WriteV(parts);
  }
  bool IsHTTPMaskRejected() const override { return rejected_; }
  // What was read before the hand-over, for a fallback to replay.
  const std::vector<uint8_t>& GetBufferedAndRecorded() const { return recorded_; }

 private:
  std::vector<uint8_t> recorded_;
  replayBuffer buf_;
  bool rejected_;
};

struct httpRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-cased names, first occurrence
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TunnelServerOptions {
  std::string mode;
  std::string pathRoot;
  std::string authKey;
  std::chrono::seconds authSkew{0};
  bool passThroughOnReject = false;
  std::chrono::steady_clock::duration pullReadTimeout{};  // 10 s when not positive
  std::chrono::steady_clock::duration sessionTTL{};       // 120 s when not positive
  // The clock tokens are checked against; the system clock when empty.
  std::function<WallClock::time_point()> now;
  std::shared_ptr<const TunnelServerEarlyHandshake> earlyHandshake;
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  static std::shared_ptr<TunnelServer> New(TunnelServerOptions options);

  net::Awaitable<HandleOutcome> HandleConn(std::unique_ptr<net::Conn> conn);

  const std::string& mode() const { return mode_; }
  size_t sessionCount() const;
  // Ends every session (their tunnel ends read end of stream): the server is going away.
  void closeAllSessions();

  struct Request;

 private:
  struct tunnelSession {
    std::shared_ptr<halfPipeConn> conn;
    std::chrono::steady_clock::time_point lastActive;
  };

  WallClock::time_point now() const { return now_ ? now_() : WallClock::now(); }
  net::Awaitable<HandleOutcome> refuse(Request& req, int code, std::string_view text);
  net::Awaitable<HandleOutcome> handleSplit(Request& req, const std::string& mode);
  net::Awaitable<HandleOutcome> handleWS(Request& req);
  net::Awaitable<HandleOutcome> authorize(Request& req, std::vector<uint8_t> early);
  // The early answer prepared from the request's payload; none without a payload or a hook.
  net::Awaitable<Result<std::optional<PreparedServerEarlyHandshake>>> prepareEarly(
      std::vector<uint8_t> payload);
  net::Awaitable<HandleOutcome> push(Request& req, const std::string& mode,
                                     const std::string& token);
  net::Awaitable<HandleOutcome> pull(Request& req, const std::string& mode,
                                     const std::string& token);
  net::Awaitable<HandleOutcome> fullDuplex(Request& req);

  std::shared_ptr<halfPipeConn> sessionGet(const std::string& token);
  bool sessionHas(const std::string& token) const;
  void sessionClose(const std::string& token);
  void sessionCloseWrite(const std::string& token);
  void reapLater(std::string token);

  std::string mode_;
  std::string pathRoot_;
  bool passThroughOnReject_ = false;
  std::shared_ptr<const tunnelAuth> auth_;
  std::chrono::steady_clock::duration pullReadTimeout_;
  std::chrono::steady_clock::duration sessionTTL_;
  std::function<WallClock::time_point()> now_;
  std::shared_ptr<const TunnelServerEarlyHandshake> earlyHandshake_;
  mutable std::mutex mu_;  // guards sessions_ and their activity times
  std::map<std::string, tunnelSession> sessions_;
};

// The plain answer every refusal and every short request gets.
std::string simpleHTTPResponse(int code, std::string_view body);
bool looksLikeWebSocketUpgrade(const httpRequestHeader* header);

}  // namespace tessik::sudoku::httpmask
