#pragma once
// Protocol sniffers: each takes a domain name out of the first bytes of a connection. HTTP
// reads the Host header of a request, TLS the server name of a ClientHello, and QUIC the
// server name of the ClientHello carried in a UDP flow's Initial packets (decrypted as they
// pass; QUIC version 1 and draft 29). Every parser checks each length against the bytes
// present: input comes straight from the network.
//
// The stream sniffers keep no state and may run from any number of tasks at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/sniffer/sniffer.h"

namespace tessik::sniffer {

// "not enough information for making a decision"
const Error& ErrNoClue();
// "not an HTTP method"
const Error& ErrNotHTTPMethod();
// "host is ip"
const Error& ErrHostIsIP();
// "not TLS header"
const Error& ErrNotTLSHeader();
// "not client hello"
const Error& ErrNotClientHello();
// "not QUIC"
const Error& ErrNotQUIC();
// "not QUIC initial packet"
const Error& ErrNotQUICInitial();
// "unsupported sniffer"
const Error& ErrUnsupportedSniffer();

// Why a sniff gave no name. `needAtLeast` above 0 marks a stream that may still complete:
// the sniffer wants that many bytes in all and should be asked again with them; the error's
// text is then "<cause>, need at least length: <n>" and it wraps the cause.
struct SniffError {
  Error err;
  size_t needAtLeast = 0;
};
using SniffResult = std::expected<std::string, SniffError>;

// Called with a flow's metadata and a sniffed name to apply it (the dispatcher decides).
using ReplaceDomain = std::function<void(constant::Metadata& metadata, const std::string& host)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  virtual SniffResult SniffData(std::span<const uint8_t> bytes) const = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};

// A sniffer that inspects several packets of a flow by sitting in its packet path.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                                  ReplaceDomain replaceDomain) const = 0;
};

// The ports a sniffer serves (empty: every port) and its network.
struct BaseSniffer {
  utils::IntRanges<uint16_t> ports;
  constant::NetWork supportNetworkType = constant::NetWork::TCP;

  bool SupportPort(uint16_t port) const { return ports.Check(port); }
};

// An empty port list becomes the kind's default port (HTTP 80, TLS 443, QUIC 443). The
// override flag belongs to the dispatcher; the sniffer does not keep it.
Result<std::shared_ptr<Sniffer>> NewSniffer(constant::sniffer::Type kind,
                                            utils::IntRanges<uint16_t> ports);

// The Host header of an HTTP/1 request.
SniffResult SniffHTTP(std::span<const uint8_t> bytes);
// The server name of the ClientHello in a TLS record; a record not yet complete gives
// needAtLeast.
SniffResult SniffTLS(std::span<const uint8_t> bytes);
// The server name of a ClientHello handshake message (from its 4-byte header on).
Result<std::string> ReadClientHello(std::span<const uint8_t> message);

// The QUIC sniffer with a chosen give-up time for DoSniff (3 seconds in service).
std::shared_ptr<Sniffer> NewQuicSniffer(utils::IntRanges<uint16_t> ports,
                                        std::chrono::steady_clock::duration sniffTimeout);

}  // namespace tessik::sniffer
