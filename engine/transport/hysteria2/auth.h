#pragma once
// The authentication of Hysteria 2: the client POSTs to https://hysteria/auth over HTTP/3 with
// its password and receive rate; the server answers status 233 when it accepts, with whether
// it relays UDP and its own receive rate (or "auto"). Every message carries random padding so
// that its length says nothing. A request that is no valid authentication is answered by the
// masquerade site instead.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/httpclient/header.h"

namespace tessik::transport::hysteria2 {

inline constexpr std::string_view AuthHost = "hysteria";
inline constexpr std::string_view AuthPath = "/auth";
inline constexpr int StatusAuthOK = 233;

inline constexpr std::string_view HeaderAuth = "Hysteria-Auth";
inline constexpr std::string_view HeaderCCRX = "Hysteria-CC-RX";
inline constexpr std::string_view HeaderPadding = "Hysteria-Padding";
inline constexpr std::string_view HeaderUDP = "Hysteria-UDP";

// Printable padding of a random length between 64 and 511 bytes.
std::string RandomPadding();

// The client's request headers: the password, its receive rate in bytes per second (0 when
// unknown) and padding.
httpclient::Header AuthRequestHeader(std::string_view password, uint64_t recvBps);

struct AuthReply {
  bool udp = false;
  std::string rx;  // a decimal rate or "auto"
};
// The server's answer: any status but 233 fails with "authentication failed, status code: %d".
Result<AuthReply> ParseAuthReply(int status, const httpclient::Header& header);

// The server's reply headers.
httpclient::Header AuthReplyHeader(bool udp, std::string_view rx);

// The receive rate a client announced; 0 when it is missing or no decimal number.
uint64_t ClientRx(const httpclient::Header& request);

// The server's user table: user name to password.
class Users {
 public:
  // Warns about every pair of users that share one password, naming them: such users cannot
  // be told apart, and the first in name order is the one matched.
  explicit Users(std::map<std::string, std::string> passwords);
  // The user whose password `offered` is. Every password is compared, each in constant time,
  // so the time taken says nothing about which one is close.
  std::optional<std::string> Match(std::string_view offered) const;
  bool Empty() const { return passwords_.empty(); }

 private:
  std::map<std::string, std::string> passwords_;
};

}  // namespace tessik::transport::hysteria2
