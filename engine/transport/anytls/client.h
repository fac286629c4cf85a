#pragma once
// The AnyTLS client of an outbound adapter: each proxied connection is a stream of a pooled
// session; a new session is a TCP connection through the adapter's dialer, TLS, and the
// authentication packet (the password's SHA-256 digest, then a padding length and as many
// zero bytes as the scheme's packet 0 asks).

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "context/context.h"
#include "transport/anytls/pool.h"
#include "transport/socks5/socks5.h"
#include "transport/vmess/tls.h"

namespace tessik::anytls {

// Opens a TCP connection to the server.
using DialFunc = std::function<Task<Result<std::unique_ptr<net::Conn>>>(context::ContextPtr)>;

struct ClientConfig {
  std::string Password;
  std::chrono::steady_clock::duration IdleSessionCheckInterval{};
  std::chrono::steady_clock::duration IdleSessionTimeout{};
  int MinIdleSession = 0;
  DialFunc Dialer;
  vmess::TLSConfig TLSConfig;
  session::NowFunc Now;  // the pool's clock (steady clock when empty)
};

// Turns Nagle's algorithm off on the TCP connection beneath `conn`, if there is one: a session
// interleaves small frames of many streams, and a small write waiting for the ACK of the one
// before (which the peer delays) would stall every stream behind it.
void SetNoDelay(net::Layer* conn);

// The authentication packet for `password` under `factory`.
std::vector<uint8_t> AuthPacket(const std::array<uint8_t, 32>& passwordSha256,
                                const PaddingFactory& factory);

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();

  // A stream to `destination`, whose address is its first bytes. A failed destination write
  // closes the stream.
  Task<Result<std::unique_ptr<net::Conn>>> CreateProxy(context::ContextPtr ctx,
                                                       const socks5::Addr& destination);
  Status Close();

  session::Client& Pool() const { return *sessionClient_; }
  const std::shared_ptr<PaddingSlot>& Padding() const { return padding_; }

 private:
  Task<Result<std::unique_ptr<net::Conn>>> createOutboundTLSConnection(context::ContextPtr ctx);

  std::array<uint8_t, 32> passwordSha256_{};
  std::shared_ptr<const vmess::TLSConfig> tlsConfig_;
  DialFunc dialer_;
  std::shared_ptr<session::Client> sessionClient_;
  std::shared_ptr<PaddingSlot> padding_;
};

}  // namespace tessik::anytls
