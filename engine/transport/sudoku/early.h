#pragma once
// The early handshake: the key exchange done on the tunnel's opening request and response.
// The client's hello is encoded in advance exactly as it would cross the wire (obfuscated and
// sealed with the pre-shared keys); the server decodes it and answers the same way; both then
// start a fresh obfuscated and record layer over the tunnel keyed with the session keys, so the
// first session message follows without another round trip.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/httpmask/early.h"
#include "transport/sudoku/protocol.h"

namespace tessik::sudoku {

struct EarlyCodecConfig {
  std::string PSK;  // the AEAD seed of the configured key
  std::string AEAD;
  bool EnablePureDownlink = false;
  int PaddingMin = 0;
  int PaddingMax = 0;
};
EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& config, std::string seed);

// Bytes to read and a growing buffer for what is written; the closing and deadline calls do
// nothing. `data` must outlive the connection.
class earlyMemoryConn final : public net::Conn {
 public:
  explicit earlyMemoryConn(std::span<const uint8_t> data = {}) : data_(data) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  std::vector<uint8_t> Written() const { return written_; }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
  std::vector<uint8_t> written_;
};

class EarlyClientState {
 public:
  std::vector<uint8_t> RequestPayload;

  net::Awaitable<Status> ProcessResponse(std::vector<uint8_t> payload);
  bool Ready() const { return responseSet_; }
  Result<std::unique_ptr<net::Conn>> WrapConn(std::unique_ptr<net::Conn> conn) const;

 private:
  friend net::Awaitable<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(
      EarlyCodecConfig, TablePtr, uint32_t, bool, std::array<uint8_t, 8>, uint32_t);
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::array<uint8_t, 16> nonce_{};
  X25519Key ephemeral_;
  DirectionalBases session_;
  bool responseSet_ = false;
};

net::Awaitable<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(
    EarlyCodecConfig cfg, TablePtr table, uint32_t tableHint, bool hasTableHint,
    std::array<uint8_t, 8> userHash, uint32_t features);

struct EarlyServerState {
  std::vector<uint8_t> ResponsePayload;
  std::string UserHash;
  EarlyCodecConfig cfg;
  TablePtr table;
  DirectionalBases session;

  Result<std::unique_ptr<net::Conn>> WrapConn(std::unique_ptr<net::Conn> conn) const;
};

// Answers whether a hello's nonce is new for its user (the server's replay protection).
using EarlyReplayCheck =
    std::function<bool(const std::string& userHash, std::chrono::system_clock::time_point now,
                       const std::array<uint8_t, 16>& nonce)>;

net::Awaitable<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(
    const EarlyCodecConfig& cfg, const EarlyReplayCheck& allow, const std::vector<TablePtr>& tables,
    std::vector<uint8_t> payload);

net::Awaitable<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>>
NewHTTPMaskClientEarlyHandshake(EarlyCodecConfig cfg, TablePtr table, uint32_t tableHint,
                                bool hasTableHint, std::array<uint8_t, 8> userHash,
                                uint32_t features);
std::shared_ptr<const httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(
    EarlyCodecConfig cfg, EarlyReplayCheck allow, std::vector<TablePtr> tables);

}  // namespace tessik::sudoku
