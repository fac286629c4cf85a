#pragma once
// The Sudoku server: on each listen address a plain TCP socket whose clients run the Sudoku
// handshake (the legacy HTTP header in front unless the mask is off) and then open one TCP
// target or a UDP-over-TCP session. A client that fails the handshake on what it sent is
// passed, with every byte it sent so far, to the configured fallback address, so the port
// answers like the service behind it; without a fallback it is closed unanswered.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "constant/listener.h"
#include "listener/sing/handler.h"
#include "listener/sing/mux_option.h"
#include "listener/stream/server.h"
#include "transport/sudoku/httpmask_tunnel.h"
#include "transport/sudoku/protocol.h"

namespace tessik::listener::sudoku {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

struct SudokuServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, separated by ","
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  sing::MuxOption MuxOption;

  // The JSON object with the configuration's keys.
  std::string String() const;
  friend bool operator==(const SudokuServer&, const SudokuServer&) = default;
};

// A running server. Thread-safe.
class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-SUDOKU".
  static Result<std::unique_ptr<Listener>> New(const SudokuServer& config, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

  // What every connection reads; fixed once the server runs.
  struct Shared {
    ::tessik::sudoku::ProtocolConfig protoConf;
    std::string fallback;
    TunnelPtr tunnel;
    sing::ListenerHandlerPtr handler;
    // Classifies each connection first when the mask runs in a tunnel mode.
    std::shared_ptr<::tessik::sudoku::HTTPMaskTunnelServer> tunnelServer;
  };

 private:
  Listener() = default;
  SudokuServer config_;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
};

// Serves one accepted connection to its end.
Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn);

}  // namespace tessik::listener::sudoku
