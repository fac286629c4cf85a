#pragma once
// The ShadowsocksR "protocol" layer (client side): the innermost of the three layers on a
// connection to a ShadowsocksR server, next to the payload. It authenticates the client,
// frames the stream into checked records with random padding, and checks datagrams.
//
// A `Protocol` made by PickProtocol is one configured proxy's instance: shared by all its
// connections, read-only but for the connection numbering (locked). StreamConn and
// PacketConn give each connection a state of its own, which the codec operations change:
// the encode side by the one writer, the decode side by the one reader.
//
// A record that fails its check fails the read, and every later read of that connection with
// the same error: unchecked bytes never reach the application.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/ssr/tools.h"

namespace tessik::ssr::protocol {

using tools::Bytes;

struct Base {
  // The stream cipher's key, or 16 bytes from the password for "none" and "dummy".
  Bytes Key{};
  // The obfuscation's overhead on entry; PickProtocol adds the protocol's own.
  int Overhead = 0;
  // "protocol-param": "<decimal user id>:<user key>" for the families that read one.
  std::string Param{};
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Moves the payload of every complete record at the front of `in` to `out`; an incomplete
  // record stays. A record that fails its check empties `in` and fails.
  virtual Status Decode(Bytes& out, Bytes& in) = 0;
  // One received datagram checked and opened in place; the payload is a part of it.
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) = 0;
  // Appends the wire form of `data`; the first call also makes the authentication record.
  virtual void Encode(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual void EncodePacket(Bytes& out, std::span<const uint8_t> data) = 0;
  // Wrappers with a state of their own (some protocols hand the connection back unchanged).
  // `iv` is the client-to-server IV of the stream cipher below (empty without one).
  virtual std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn,
                                                std::span<const uint8_t> iv) const = 0;
  virtual std::unique_ptr<net::EnhancePacketConn> PacketConn(
      std::unique_ptr<net::EnhancePacketConn> pc) const = 0;
};

// "protocol <name> not supported" for a name outside the table (exact letter case).
Result<std::shared_ptr<const Protocol>> PickProtocol(std::string_view name, Base& base);

// The identity numbering a proxy's connections.
struct AuthSnapshot {
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
};

class AuthData {
 public:
  // A fresh number for one connection: a new random identity when the counter is unused or
  // past 0xFF000000, else the next number.
  AuthSnapshot Next();
  // For tests: the counter as if `id` had been the last number handed out.
  void SetConnectionID(uint32_t id);

 private:
  std::mutex mutex_;
  AuthSnapshot current_;
};

// The 12 plain authentication bytes: time (seconds, 32 bits LE), client id, connection id LE.
void PutAuthData(Bytes& out, const AuthSnapshot& auth);
// The 16-byte AES-128-CBC block of time, identity and the two values, keyed from the
// Base64 user key and `salt`.
void PutEncryptedData(Bytes& out, const AuthSnapshot& auth, std::span<const uint8_t> userKey,
                      std::string_view salt, uint16_t first, uint16_t second);
// The head length of the first record: the destination address and some random bytes more,
// never more than `data` holds.
size_t GetDataLength(std::span<const uint8_t> data);

// Parses "<id>:<key>" of a protocol parameter: the id, and the key text. Nothing when the
// parameter has no colon; a warning naming `protocol` when the id is not decimal digits.
struct UserParam {
  uint32_t id = 0;
  std::string key;
};
std::optional<UserParam> ParseUserParam(std::string_view param, std::string_view protocol);

// The user of the families that carry one: from "<id>:<key>" (the key text through `digest`,
// or as it stands without one), else the cipher key and an id drawn once.
struct UserData {
  Bytes userKey;
  std::array<uint8_t, 4> userID{};
};
std::shared_ptr<const UserData> MakeUserData(const Base& base, std::string_view protocol,
                                             Bytes (*digest)(std::span<const uint8_t>));

// A stream write cut as the framing protocols cut it: the first write's head (GetDataLength
// bytes) to `header`, then records of at most `limit` bytes to `record`.
template <typename Header, typename Record>
void EncodeStream(bool& hasSentHeader, std::span<const uint8_t> data, size_t limit, Header header,
                  Record record) {
  if (!hasSentHeader) {
    size_t h = GetDataLength(data);
    header(data.first(h));
    hasSentHeader = true;
    data = data.subspan(h);
  }
  while (data.size() > limit) {
    record(data.first(limit));
    data = data.subspan(limit);
  }
  if (!data.empty()) record(data);
}

// After a failed record, what arrives is handed on unchecked; true when that is the case.
inline bool PassThrough(bool rawTrans, Bytes& out, Bytes& in) {
  if (!rawTrans) return false;
  tools::Append(out, in);
  in.clear();
  return true;
}

// The per-connection stream wrapper every framing protocol runs through.
class Conn final : public tools::LayerConn {
 public:
  Conn(std::unique_ptr<net::Conn> inner, std::unique_ptr<Protocol> state);

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;

  Protocol& State() { return *state_; }

 private:
  std::unique_ptr<Protocol> state_;
  tools::Pending decoded_;
  Bytes underDecoded_;
  std::optional<Error> failed_;  // the decode error every later read repeats
};

// The datagram wrapper: each datagram through EncodePacket / DecodePacket.
std::unique_ptr<net::EnhancePacketConn> NewPacketConn(std::unique_ptr<net::EnhancePacketConn> pc,
                                                      std::unique_ptr<Protocol> state);

namespace detail {
std::shared_ptr<const Protocol> NewOrigin();
std::shared_ptr<const Protocol> NewAuthSHA1V4(std::shared_ptr<const Base> base);
std::shared_ptr<const Protocol> NewAuthAES128MD5(std::shared_ptr<const Base> base);
std::shared_ptr<const Protocol> NewAuthAES128SHA1(std::shared_ptr<const Base> base);
std::shared_ptr<const Protocol> NewAuthChainA(std::shared_ptr<const Base> base);
std::shared_ptr<const Protocol> NewAuthChainB(std::shared_ptr<const Base> base);
}  // namespace detail

}  // namespace tessik::ssr::protocol
