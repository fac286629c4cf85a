#pragma once
// The server side of TUIC version 4 on one connection.

#include <memory>
#include <vector>

#include "transport/tuic/types/server_handler.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v4/protocol.h"

namespace tessik::tuic::v4 {

struct ServerOption {
  HandleTcpFn handleTcp;
  HandleUdpFn handleUdp;
  std::vector<Token> tokens;
  size_t maxUdpRelayPacketSize = 1252;
};

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option,
                                                ConnPtr conn, asio::any_io_executor home,
                                                std::string connUuid);

}  // namespace tessik::tuic::v4
