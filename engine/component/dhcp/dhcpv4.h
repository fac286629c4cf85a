#pragma once
// The DHCPv4 message (RFC 2131, options of RFC 2132): just what name-server discovery needs,
// a DISCOVER to send and the OFFER to read back. Decoding is bounds-checked throughout; a
// datagram that is not a well-formed DHCP message gives an error, never a partial message.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::dhcp {

enum class MessageType : uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

// Option codes used here.
inline constexpr uint8_t OptionPad = 0;
inline constexpr uint8_t OptionSubnetMask = 1;
inline constexpr uint8_t OptionRouter = 3;
inline constexpr uint8_t OptionDomainNameServer = 6;
inline constexpr uint8_t OptionDomainName = 15;
inline constexpr uint8_t OptionMessageType = 53;
inline constexpr uint8_t OptionParameterRequestList = 55;
inline constexpr uint8_t OptionEnd = 255;

struct Message {
  uint8_t op = 1;  // 1 request, 2 reply
  uint8_t htype = 1;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;  // 0x8000: broadcast
  std::array<uint8_t, 4> ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  std::vector<uint8_t> chaddr;  // at most 16 bytes; its length is hlen
  // Options by code; a code given several times is concatenated (RFC 3396).
  std::map<uint8_t, std::vector<uint8_t>> options;

  std::optional<MessageType> Type() const;
};

// A DISCOVER from `hardwareAddr` with transaction id `xid`, the broadcast flag and the
// parameter request list `requested`.
Result<Message> NewDiscovery(std::span<const uint8_t> hardwareAddr, uint32_t xid,
                             std::span<const uint8_t> requested);

// The wire form, padded to the 300 bytes that BOOTP relays expect at least.
std::vector<uint8_t> Encode(const Message& message);
Result<Message> Decode(std::span<const uint8_t> datagram);

// The addresses of option 6 in order; none when the option is missing, empty, or not a
// whole number of IPv4 addresses.
std::optional<std::vector<net::IpAddr>> DomainNameServers(const Message& message);

}  // namespace tessik::dhcp
