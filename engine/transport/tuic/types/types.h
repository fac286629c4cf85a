#pragma once
// What both TUIC versions share: the close codes and errors, the relay modes, the address of
// their commands and the readers that parse commands from a stream or from one datagram.
//
// Both versions encode an address the same way: a type byte (0 a name with a length byte,
// 1 IPv4, 2 IPv6; version 5 also 0xFF, no address and no port), the address, a big-endian
// port. Every integer on the wire is big-endian.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream_wrappers.h"
#include "common/runtime.h"
#include "transport/socks5/socks5.h"

namespace tessik::constant {
class Metadata;
}

namespace tessik::tuic {

// QUIC application error codes of a TUIC connection.
inline constexpr uint64_t kCloseForced = 0xFFFFFFF0;
inline constexpr uint64_t kCloseAuthFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCloseAuthTimeout = 0xFFFFFFF2;
inline constexpr std::string_view kReasonAuthFailed = "AuthenticationFailed";
inline constexpr std::string_view kReasonAuthTimeout = "AuthenticationTimeout";

// TUIC's datagram frame size counts the TUIC packet that a QUIC DATAGRAM frame carries; QUIC's
// transport parameter counts the whole frame (RFC 9221: its type and its 2-byte length too).
// The parameter is the setting plus these 3 bytes, so that a packet of the full size is sent
// whole instead of being refused or fragmented again.
inline constexpr size_t kDatagramFrameHeader = 3;

// Known by identity, also when wrapped.
const Error& ErrClientClosed();        // "tuic: client closed"
const Error& ErrTooManyOpenStreams();  // "tuic: too many open streams"

enum class UdpRelayMode : uint8_t { Quic = 0, Native = 1 };

inline constexpr uint8_t kAddrDomain = 0;
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrIPv6 = 2;
inline constexpr uint8_t kAddrNone = 0xFF;  // version 5 only

struct Address {
  uint8_t type = kAddrNone;
  // A name keeps its length byte in front: L + 1 bytes. An IP is held in place: an address
  // comes with every packet, and a heap block for each cost the packet path an allocation.
  boost::container::small_vector<uint8_t, 16> addr;
  uint16_t port = 0;

  static Address None() { return {}; }
  // Fails for a name over 255 bytes, which one length byte cannot carry.
  static Result<Address> Domain(std::string_view name, uint16_t port);
  // An IPv4-mapped address is unmapped first; the invalid address gives type IPv6, no bytes.
  static Address FromIp(const net::IpAddr& ip, uint16_t port);
  // The host name when set, else the destination IP, else an empty name.
  static Result<Address> FromMetadata(const constant::Metadata& metadata);
  // An IP endpoint directly; anything else through its "host:port" text.
  static Result<Address> FromNetAddr(const net::Addr& addr);

  // `none` is true when the version has the none type (version 5).
  size_t BytesLen(bool none) const;
  void AppendTo(std::vector<uint8_t>& out, bool none) const;
  // The SOCKS form: type 3, 1 or 4 (0 for none and unknown types), ADDR as stored, PORT.
  socks5::Addr SocksAddr() const;
  // The ADDR bytes as an IP (valid for 4 or 16 bytes only) and PORT.
  net::Addr UDPAddr() const;
  std::string String() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// A source of command bytes: a buffered stream or one datagram held in memory.
class Reader {
 public:
  virtual ~Reader() = default;
  // Exactly out.size() bytes; end of stream before the first gives ErrEOF(), inside them
  // ErrUnexpectedEOF().
  virtual Task<Status> ReadFull(std::span<uint8_t> out) = 0;
  Task<Result<uint8_t>> ReadByte();
  Task<Result<uint16_t>> ReadU16();
  Task<Result<uint32_t>> ReadU32();
};

// Bytes in memory (a datagram arrives whole). The readers below take them without a coroutine
// per field where they find one of these.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Task<Status> ReadFull(std::span<uint8_t> out) override;
  std::span<const uint8_t> Rest() const { return bytes_.subspan(pos_); }
  // The next `n` bytes, failing as ReadFull does (and then at the end).
  Result<std::span<const uint8_t>> Take(size_t n);
  Result<uint8_t> TakeByte();
  Result<uint16_t> TakeU16();
  Result<uint32_t> TakeU32();

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

class BufReaderSource final : public Reader {
 public:
  explicit BufReaderSource(net::BufReader& reader) : reader_(reader) {}
  Task<Status> ReadFull(std::span<uint8_t> out) override;

 private:
  net::BufReader& reader_;
};

// The address of a command. A type that is neither a name nor an IP (nor none, with `none`)
// carries a port only and gives an empty ADDR.
Task<Result<Address>> ReadAddress(Reader& reader, bool none);
Result<Address> ParseAddress(SpanReader& reader, bool none);

void AppendU16(std::vector<uint8_t>& out, uint16_t v);
void AppendU32(std::vector<uint8_t>& out, uint32_t v);

struct CommandHead {
  uint8_t ver = 0;
  uint8_t type = 0;
};
// VER then TYPE; the version is not checked here.
Task<Result<CommandHead>> ReadCommandHead(Reader& reader);
Result<CommandHead> ParseCommandHead(SpanReader& reader);
void AppendHead(std::vector<uint8_t>& out, uint8_t version, uint8_t type);
// A head, then the command that `withHead` reads after it.
template <typename T>
Task<Result<T>> ReadCommand(Reader& reader, Task<Result<T>> (*withHead)(CommandHead, Reader&)) {
  auto head = co_await ReadCommandHead(reader);
  if (!head) co_return Fail(head.error());
  co_return co_await withHead(*head, reader);
}

// "UnknowCommand: 0x7" for a type outside the table of names.
std::string CommandTypeText(uint8_t type, bool hasResponse);
// "error command type: %s".
Error CommandTypeError(uint8_t type, bool hasResponse);
// The command-type error when the head is not of type `want`.
Status CheckCommandType(CommandHead head, uint8_t want, bool hasResponse);

// Whether an error means the connection beneath is dead (a time-out, a closed or reset
// connection, a socket failure), so that a client drops it and dials anew.
bool IsNetworkError(const Error& err);

}  // namespace tessik::tuic
