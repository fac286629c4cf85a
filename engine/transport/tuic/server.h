#pragma once
// The TUIC server on one UDP socket: accepts QUIC connections, installs the congestion
// controller, serves versions 4 and 5 side by side (each stream, unidirectional stream and
// datagram goes by its first byte, the version) and closes connections that do not
// authenticate in time.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/quic/quic.h"
#include "transport/tuic/types/server_handler.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

namespace tessik::tuic {

struct ServerOption {
  HandleTcpFn handleTcp;
  HandleUdpFn handleUdp;
  std::shared_ptr<const tls::TlsSettings> tls;
  quic::Config quic;
  std::vector<v4::Token> tokens;          // not empty: version 4 is served
  std::map<v5::Uuid, std::string> users;  // not empty: version 5 is served
  std::string congestionController;
  int cwnd = 32;
  std::string bbrProfile;
  std::chrono::milliseconds authenticationTimeout{1000};
  size_t maxUdpRelayPacketSize = 1252;
};

class Server {
 public:
  // Listens on `conn`, read on `executor`'s worker; the connections are spread over `workers`
  // (none: all on `executor`'s), each served on its own. Fails with the QUIC layer's error.
  static Result<std::unique_ptr<Server>> New(ServerOption option, asio::any_io_executor executor,
                                             std::unique_ptr<net::PacketConn> conn,
                                             std::vector<asio::any_io_executor> workers = {});
  ~Server();
  // Accepts until the listener fails or is closed; that error. The task holds what it needs:
  // the server may be destroyed before it first runs.
  Task<Status> Serve();
  Status Close();
  net::Addr Addr() const;

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tessik::tuic
