#pragma once
// The Sudoku connection stack and its handshakes. From the wire up: the raw stream, the legacy
// HTTP header (client writes one, server reads it away), the obfuscated layer (the uplink
// substitution; the downlink read or written by its own layer when its table or form differs),
// the record layer keyed from the seed, the KIP exchange that rekeys it, then the session.
//
// A server handshake that fails on what the client sent hands back the raw stream together
// with every byte read from it, in order, so that the listener can pass the whole connection to
// a fallback server and the port answers like that server.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/codec_conn.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/sudoku/conn.h"
#include "transport/sudoku/protocol.h"

namespace tessik::net {
class BufReader;
}

namespace tessik::sudoku {

// Reads through one layer and writes through another, both over one raw stream that it owns.
// Closing runs the close functions first, then closes the raw stream.
class directionalConn final : public CodecConn {
 public:
  directionalConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<net::Conn> reader,
                  std::unique_ptr<net::Conn> writer);
  ~directionalConn() override;
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Status Close() override;
  std::optional<net::Awaitable<Status>> waitIdle() override;
  std::span<const uint8_t> heldNow(size_t want) override;
  // Replaces the writing layer (the server following a table hint).
  void setWriter(std::unique_ptr<net::Conn> writer) { writer_ = std::move(writer); }
  bool hasSeparateWriter() const { return writer_ != nullptr; }
  // Hands the raw stream back; the layers above must not be used any more.
  std::unique_ptr<net::Conn> takeRaw();

 private:
  std::unique_ptr<net::Conn> reader_;
  std::unique_ptr<net::Conn> writer_;  // null: the reader writes too
};

// The raw stream with bytes already taken from it served first.
class preBufferedConn final : public net::ConnWrapper, public passThrough {
 public:
  preBufferedConn(std::unique_ptr<net::Conn> raw, std::vector<uint8_t> buf)
      : ConnWrapper(std::move(raw)), buf_(std::move(buf)) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  // The bytes not yet served.
  std::vector<uint8_t> takeBuffered() { return buf_.rest(); }
  net::Conn* readThrough() const override { return buf_.empty() ? inner_.get() : nullptr; }
  net::Conn* writeThrough() const override { return inner_.get(); }

 private:
  replayBuffer buf_;
};

// The obfuscated layer of a client over the raw stream.
std::unique_ptr<net::Conn> buildClientObfsConn(std::unique_ptr<net::Conn> raw,
                                               const ProtocolConfig& config, const TablePtr& table);

struct ServerObfs {
  Conn* uplink = nullptr;  // the uplink substitution layer, inside `conn`
  std::unique_ptr<directionalConn> conn;
};
ServerObfs buildServerObfsConn(std::unique_ptr<net::Conn> stream, const ProtocolConfig& config,
                               const TablePtr& table, bool record);

// The record layer ready for the session; on failure inside the exchange the stack is closed.
net::Awaitable<Result<std::unique_ptr<net::Conn>>> ClientHandshake(std::unique_ptr<net::Conn> raw,
                                                                   const ProtocolConfig* config);

net::Awaitable<Result<uint32_t>> kipHandshakeClient(net::Conn* record, std::string_view seed,
                                                    uint32_t features, uint32_t tableHint,
                                                    bool hasTableHint,
                                                    const std::array<uint8_t, 8>& userHash);

struct HandshakeVude {
  std::string UserHash;
};

struct ServerHandshakeResult {
  // The session's connection on success; on failure the raw stream, open, without deadline.
  std::unique_ptr<net::Conn> conn;
  HandshakeVude meta;
  std::optional<Error> err;
  // Set for a failure caused by what the client sent: every byte read from it, in order.
  std::optional<std::vector<uint8_t>> suspicious;
  bool ok() const { return !err.has_value(); }
};
net::Awaitable<ServerHandshakeResult> ServerHandshake(std::unique_ptr<net::Conn> raw,
                                                      const ProtocolConfig* config);

// Chosen table and every byte taken from the reader, or an error and those bytes.
struct ProbeResult {
  TablePtr table;
  std::vector<uint8_t> data;
  std::optional<Error> err;
};
inline constexpr size_t kProbeLimit = 65536;
net::Awaitable<ProbeResult> selectTableByProbe(net::BufReader& reader, const ProtocolConfig& config,
                                               const std::vector<TablePtr>& tables);
net::Awaitable<Status> probeHandshakeBytes(std::span<const uint8_t> data,
                                           const ProtocolConfig& config, const TablePtr& table);

enum class SessionType { TCP = 0, UoT = 1, Multiplex = 2 };
struct ServerSession {
  SessionType Type = SessionType::TCP;
  std::string Target;
  std::string UserHash;
};
// Reads the first session message (skipping keep-alives of type 20).
net::Awaitable<Result<ServerSession>> ReadServerSession(net::Conn* conn, const HandshakeVude* meta);

}  // namespace tessik::sudoku
