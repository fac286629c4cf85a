#pragma once
// QUIC transport parameters (RFC 9000, section 18; RFC 9221's max_datagram_frame_size): the
// values one endpoint announces in its TLS handshake, encoded and checked.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace tessik::quic {

struct TransportParameters {
  std::optional<std::vector<uint8_t>> originalDestinationConnectionId;
  uint64_t maxIdleTimeoutMs = 0;
  std::optional<std::array<uint8_t, 16>> statelessResetToken;
  uint64_t maxUdpPayloadSize = 65527;
  uint64_t initialMaxData = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0;
  uint64_t initialMaxStreamDataBidiRemote = 0;
  uint64_t initialMaxStreamDataUni = 0;
  uint64_t initialMaxStreamsBidi = 0;
  uint64_t initialMaxStreamsUni = 0;
  uint64_t ackDelayExponent = 3;
  uint64_t maxAckDelayMs = 25;
  bool disableActiveMigration = false;
  uint64_t activeConnectionIdLimit = 2;
  std::optional<std::vector<uint8_t>> initialSourceConnectionId;
  std::optional<std::vector<uint8_t>> retrySourceConnectionId;
  uint64_t maxDatagramFrameSize = 0;  // 0: datagrams not accepted

  std::vector<uint8_t> Encode() const;
  // Parses the peer's parameters; `fromServer` allows the server-only ones. Failures are
  // TRANSPORT_PARAMETER_ERROR.
  static Result<TransportParameters> Decode(std::span<const uint8_t> data, bool fromServer);
};

}  // namespace tessik::quic
