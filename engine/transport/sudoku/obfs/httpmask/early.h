#pragma once
// The early handshake as the tunnels carry it: the client's key-exchange bytes ride on the
// tunnel's opening request and the server's answer on its response, so that the Sudoku stream
// starts keyed without a further round trip. The tunnels only move the bytes; the transport
// makes and checks them through these records.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::sudoku::httpmask {

using EarlyWrapFunc = std::function<Result<std::unique_ptr<net::Conn>>(std::unique_ptr<net::Conn>)>;

struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<Task<Status>(std::vector<uint8_t>)> HandleResponse;
  std::function<bool()> Ready;
  EarlyWrapFunc WrapConn;
  // A new handshake with a fresh key and nonce. A server that has seen a hello refuses it
  // again as a replay, so a request that may follow one the server took carries a new one.
  std::function<Task<Result<std::shared_ptr<ClientEarlyHandshake>>>()> Renew;
};

struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  EarlyWrapFunc WrapConn;
  std::string UserHash;
};

struct TunnelServerEarlyHandshake {
  std::function<Task<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t>)> Prepare;
};

// Offered by a tunnel stream whose key exchange ran early: the user it established.
class HTTPMaskEarlyHandshakeUserHashConn {
 public:
  virtual ~HTTPMaskEarlyHandshakeUserHashConn() = default;
  virtual std::string HTTPMaskEarlyHandshakeUserHash() const = 0;
};

class earlyHandshakeConn final : public net::ConnWrapper,
                                 public HTTPMaskEarlyHandshakeUserHashConn,
                                 public net::WriteCloser {
 public:
  earlyHandshakeConn(std::unique_ptr<net::Conn> conn, std::string userHash)
      : ConnWrapper(std::move(conn)), userHash_(std::move(userHash)) {}
  std::string HTTPMaskEarlyHandshakeUserHash() const override { return userHash_; }
  Status CloseWrite() override {
    if (auto* wc = net::FindWriteCloser(inner_.get())) return wc->CloseWrite();
    return {};
  }

 private:
  std::string userHash_;
};

struct EarlyUserHash {
  std::string userHash;
  bool found = false;
};
EarlyUserHash EarlyHandshakeUserHash(net::Layer* conn);

// The tunnel's stream as the caller gets it: keyed by the early handshake when that completed,
// else through the upgrade (the ordinary handshake), else as it is.
using TunnelUpgradeFunc =
    std::function<Task<Result<std::unique_ptr<net::Conn>>>(std::unique_ptr<net::Conn>)>;
Task<Result<std::unique_ptr<net::Conn>>> applyEarlyHandshakeOrUpgrade(
    std::unique_ptr<net::Conn> conn, const std::shared_ptr<ClientEarlyHandshake>& early,
    const TunnelUpgradeFunc& upgrade);

}  // namespace tessik::sudoku::httpmask
