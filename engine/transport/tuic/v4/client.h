#pragma once
// The TUIC version 4 client and its UDP associations.

#include <chrono>
#include <memory>

#include "transport/tuic/types/association.h"
#include "transport/tuic/types/client.h"
#include "transport/tuic/v4/protocol.h"

namespace tessik::tuic::v4 {

struct ClientOption {
  Token token{};
  UdpRelayMode udpRelayMode = UdpRelayMode::Native;
  // How long a stream waits for the server's Response; 0: no limit.
  std::chrono::milliseconds requestTimeout{8000};
  size_t maxUdpRelayPacketSize = 1252;
  // Hand the stream out before the Response; its first read checks it.
  bool fastOpen = false;
  int64_t maxOpenStreams = 90;
  std::chrono::milliseconds releaseDelay{5000};
};

class Association final : public tuic::Association {
 public:
  explicit Association(Params params) : tuic::Association(std::move(params), &Send) {}
  ~Association() override { (void)Close(); }

 protected:
  Status CheckSize(size_t size) const override;
  static Task<Status> Send(const Params& params, std::span<const uint8_t> payload,
                           const Address& to);
  Task<Result<std::pair<std::vector<uint8_t>, Address>>> NextPacket() override;
};

// "connect failed": the server answered a Connect with reply 0xFF.
const Error& ErrConnectFailed();

std::shared_ptr<Client> NewClient(const ClientOption& option, bool udp, DialFunc dial,
                                  asio::any_io_executor home);

}  // namespace tessik::tuic::v4
