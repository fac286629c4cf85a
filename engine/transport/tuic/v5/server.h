#pragma once
// The server side of TUIC version 5 on one connection.

#include <map>
#include <memory>
#include <string>

#include "transport/tuic/types/server_handler.h"
#include "transport/tuic/v5/client.h"
#include "transport/tuic/v5/protocol.h"

namespace tessik::tuic::v5 {

struct ServerOption {
  HandleTcpFn handleTcp;
  HandleUdpFn handleUdp;
  std::map<Uuid, std::string> users;
  size_t maxUdpRelayPacketSize = kMaxFragSize;
};

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option,
                                                ConnPtr conn, asio::any_io_executor home,
                                                std::string connUuid);

// The canonical 8-4-4-4-12 text of a UUID.
std::string UuidText(const Uuid& uuid);

}  // namespace tessik::tuic::v5
