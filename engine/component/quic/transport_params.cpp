#include "component/quic/transport_params.h"

#include <algorithm>

#include "component/quic/wire.h"

namespace tessik::quic {
namespace {

enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialSourceCid = 0x0f,
  kRetrySourceCid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

void PutInt(std::vector<uint8_t>& out, uint64_t id, uint64_t value) {
  AppendVarint(out, id);
  AppendVarint(out, VarintSize(value));
  AppendVarint(out, value);
}

void PutBytes(std::vector<uint8_t>& out, uint64_t id, std::span<const uint8_t> value) {
  AppendVarint(out, id);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::vector<uint8_t> TransportParameters::Encode() const {
  std::vector<uint8_t> out;
  if (originalDestinationConnectionId)
    PutBytes(out, kOriginalDcid, *originalDestinationConnectionId);
  if (maxIdleTimeoutMs != 0) PutInt(out, kMaxIdleTimeout, maxIdleTimeoutMs);
  if (statelessResetToken) PutBytes(out, kStatelessResetToken, *statelessResetToken);
  if (maxUdpPayloadSize != 65527) PutInt(out, kMaxUdpPayloadSize, maxUdpPayloadSize);
  PutInt(out, kInitialMaxData, initialMaxData);
  PutInt(out, kInitialMaxStreamDataBidiLocal, initialMaxStreamDataBidiLocal);
  PutInt(out, kInitialMaxStreamDataBidiRemote, initialMaxStreamDataBidiRemote);
  PutInt(out, kInitialMaxStreamDataUni, initialMaxStreamDataUni);
  PutInt(out, kInitialMaxStreamsBidi, initialMaxStreamsBidi);
  PutInt(out, kInitialMaxStreamsUni, initialMaxStreamsUni);
  if (ackDelayExponent != 3) PutInt(out, kAckDelayExponent, ackDelayExponent);
  if (maxAckDelayMs != 25) PutInt(out, kMaxAckDelay, maxAckDelayMs);
  if (disableActiveMigration) {
    AppendVarint(out, kDisableActiveMigration);
    AppendVarint(out, 0);
  }
  if (activeConnectionIdLimit != 2) PutInt(out, kActiveConnectionIdLimit, activeConnectionIdLimit);
  if (initialSourceConnectionId) PutBytes(out, kInitialSourceCid, *initialSourceConnectionId);
  if (retrySourceConnectionId) PutBytes(out, kRetrySourceCid, *retrySourceConnectionId);
  if (maxDatagramFrameSize != 0) PutInt(out, kMaxDatagramFrameSize, maxDatagramFrameSize);
  return out;
}

Result<TransportParameters> TransportParameters::Decode(std::span<const uint8_t> data,
                                                        bool fromServer) {
  TransportParameters p;
  std::vector<uint64_t> seen;
  Reader r(data);
  auto bad = [](const char* what) {
    return Fail(Errorf("quic: invalid transport parameter: {}", what));
  };
  while (!r.Empty()) {
    uint64_t id = 0;
    std::span<const uint8_t> value;
    if (!r.Varint(id) || !r.Prefixed(value)) return bad("truncated");
    if (id < 0x40) {
      if (std::ranges::find(seen, id) != seen.end()) return bad("duplicate");
      seen.push_back(id);
    }
    Reader v(value);
    uint64_t n = 0;
    auto integer = [&]() { return v.Varint(n) && v.Empty(); };
    auto cid = [&]() -> std::optional<std::vector<uint8_t>> {
      if (value.size() > 20) return std::nullopt;
      return std::vector<uint8_t>(value.begin(), value.end());
    };
    switch (id) {
      case kOriginalDcid:
      case kRetrySourceCid:
      case kStatelessResetToken:
      case kPreferredAddress:
        if (!fromServer) return bad("server-only parameter from a client");
        break;
      default:
        break;
    }
    switch (id) {
      case kOriginalDcid:
        if (auto c = cid())
          p.originalDestinationConnectionId = *c;
        else
          return bad("cid");
        break;
      case kRetrySourceCid:
        if (auto c = cid())
          p.retrySourceConnectionId = *c;
        else
          return bad("cid");
        break;
      case kInitialSourceCid:
        if (auto c = cid())
          p.initialSourceConnectionId = *c;
        else
          return bad("cid");
        break;
      case kStatelessResetToken: {
        if (value.size() != 16) return bad("stateless reset token");
        std::array<uint8_t, 16> token{};
        std::copy(value.begin(), value.end(), token.begin());
        p.statelessResetToken = token;
        break;
      }
      case kDisableActiveMigration:
        if (!value.empty()) return bad("disable_active_migration");
        p.disableActiveMigration = true;
        break;
      case kPreferredAddress:
        break;  // not used: the client stays on the address it dialled
      case kMaxIdleTimeout:
      case kMaxUdpPayloadSize:
      case kInitialMaxData:
      case kInitialMaxStreamDataBidiLocal:
      case kInitialMaxStreamDataBidiRemote:
      case kInitialMaxStreamDataUni:
      case kInitialMaxStreamsBidi:
      case kInitialMaxStreamsUni:
      case kAckDelayExponent:
      case kMaxAckDelay:
      case kActiveConnectionIdLimit:
      case kMaxDatagramFrameSize: {
        if (!integer()) return bad("integer");
        switch (id) {
          case kMaxIdleTimeout:
            p.maxIdleTimeoutMs = n;
            break;
          case kMaxUdpPayloadSize:
            if (n < 1200) return bad("max_udp_payload_size");
            p.maxUdpPayloadSize = n;
            break;
          case kInitialMaxData:
            p.initialMaxData = n;
            break;
          case kInitialMaxStreamDataBidiLocal:
            p.initialMaxStreamDataBidiLocal = n;
            break;
          case kInitialMaxStreamDataBidiRemote:
            p.initialMaxStreamDataBidiRemote = n;
            break;
          case kInitialMaxStreamDataUni:
            p.initialMaxStreamDataUni = n;
            break;
          case kInitialMaxStreamsBidi:
            if (n > (uint64_t{1} << 60)) return bad("initial_max_streams_bidi");
            p.initialMaxStreamsBidi = n;
            break;
          case kInitialMaxStreamsUni:
            if (n > (uint64_t{1} << 60)) return bad("initial_max_streams_uni");
            p.initialMaxStreamsUni = n;
            break;
          case kAckDelayExponent:
            if (n > 20) return bad("ack_delay_exponent");
            p.ackDelayExponent = n;
            break;
          case kMaxAckDelay:
            if (n >= (1 << 14)) return bad("max_ack_delay");
            p.maxAckDelayMs = n;
            break;
          case kActiveConnectionIdLimit:
            if (n < 2) return bad("active_connection_id_limit");
            p.activeConnectionIdLimit = n;
            break;
          case kMaxDatagramFrameSize:
            p.maxDatagramFrameSize = n;
            break;
          default:
            break;
        }
        break;
      }
      default:
        break;  // unknown parameters are ignored
    }
  }
  return p;
}

}  // namespace tessik::quic
