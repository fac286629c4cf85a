#pragma once
// The VMess client: request header (the AEAD form for alter ID 0, the legacy form with its
// time-based authentication otherwise), response header, and the payload stream of every
// security type: AES-128-GCM, ChaCha20-Poly1305, AES-128-CFB, none, and "zero" (no chunk
// stream at all). Chunks carry a 16-bit length, masked with SHAKE128 when the request asks
// for it, optionally followed by random global padding, or sealed itself (authenticated
// length). Streams (TCP, the multiplexed command) may cut payload into any chunks; datagrams
// (the UDP command) travel one per chunk.
//
// A `Client` is made once per adapter and only read afterwards, by dials on any workers. A
// connection belongs to the worker of its stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/utils/uuid.h"

namespace tessik::vmess {

inline constexpr uint8_t SecurityLegacy = 1;  // AES-128-CFB
inline constexpr uint8_t SecurityAES128GCM = 3;
inline constexpr uint8_t SecurityChacha20Poly1305 = 4;
inline constexpr uint8_t SecurityNone = 5;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

inline constexpr uint8_t OptionChunkStream = 0x01;
inline constexpr uint8_t OptionChunkMasking = 0x04;
inline constexpr uint8_t OptionGlobalPadding = 0x08;
inline constexpr uint8_t OptionAuthenticatedLength = 0x10;

// "vmess: unsupported security type"; construction fails with it, then ": " and the name.
const Error& ErrUnsupportedSecurity();
// The response header does not match the request (wrong key or a foreign server).
const Error& ErrResponseHeader();
// A datagram too long for one chunk (lengths are 16 bits).
const Error& ErrPacketTooLarge();

struct ClientOptions {
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  // The clock of the request authentication; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// The command key of a user ID: MD5 of its bytes and a fixed text.
std::array<uint8_t, 16> CmdKey(const utils::UUID& id);
// The alter IDs of a user ID, each the MD5 of the one before and a fixed text.
std::vector<utils::UUID> NewAlterIDs(const utils::UUID& id, int count);

// What the chunk layer of one request does (decided from the security and the options).
struct Framing {
  uint8_t security = SecurityNone;
  uint8_t option = 0;
};

class Client {
 public:
  // `security` after lower-casing: "auto" and "aes-128-gcm", "chacha20-poly1305",
  // "aes-128-cfb", "none" and "zero". `userId` is a UUID or any text (its name-based UUID).
  static Result<std::shared_ptr<const Client>> New(std::string_view userId,
                                                   std::string_view security, int alterId,
                                                   ClientOptions options = {});

  // A stream to `destination` through `upstream`. With `early` the request header leaves with
  // the first write (and NeedHandshake reports true until then); otherwise it is written now
  // and a write failure is returned (the stream is then closed).
  Task<Result<std::unique_ptr<net::Conn>>> DialConn(std::unique_ptr<net::Conn> upstream,
                                                    const net::SocksAddress& destination,
                                                    bool early) const;
  // The UDP command to one destination: every write is one datagram, every read returns one
  // (failing with ErrShortBuffer() when it does not fit: that datagram is dropped).
  Task<Result<std::unique_ptr<net::Conn>>> DialPacketStream(std::unique_ptr<net::Conn> upstream,
                                                            const net::SocksAddress& destination,
                                                            bool early) const;
  // The multiplexed command (no address in the header): a stream for Mux.Cool frames.
  Task<Result<std::unique_ptr<net::Conn>>> DialMuxStream(std::unique_ptr<net::Conn> upstream,
                                                         bool early) const;

  const utils::UUID& ID() const { return id_; }
  int AlterIDCount() const { return static_cast<int>(alterIds_.size()); }
  Framing RequestFraming(uint8_t command) const;

  // The options as the header carries them, and the rest of what a dial needs.
  struct Dial;

 private:
  Client() = default;
  // `destination` by value: the task starts only when awaited, after the caller's temporaries
  // are gone.
  Task<Result<std::unique_ptr<net::Conn>>> Open(std::unique_ptr<net::Conn> upstream,
                                                uint8_t command, net::SocksAddress destination,
                                                bool early) const;

  utils::UUID id_;
  std::array<uint8_t, 16> cmdKey_{};
  std::vector<utils::UUID> alterIds_;
  uint8_t security_ = SecurityAES128GCM;
  bool zero_ = false;  // "zero": security none without the chunk stream
  ClientOptions options_;
};

// The pieces of a request, for tests and for the server side of the tests: the header bytes
// as they go on the wire and the body keys behind them.
struct RequestKeys {
  std::array<uint8_t, 16> requestKey{};
  std::array<uint8_t, 16> requestIV{};
  uint8_t responseV = 0;
};

}  // namespace tessik::vmess
