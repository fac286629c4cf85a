#pragma once
// The AnyTLS server: TLS listeners whose clients send the SHA-256 digest of a user's password
// and a padding length (all in their first bytes), then run an AnyTLS session whose every stream
// names its destination first. A client with an unknown digest or a short first read is closed
// without a byte of reply.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "listener/sing/handler.h"
#include "listener/stream/server.h"
#include "transport/anytls/padding.h"

namespace tessik::listener::anytls {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;                        // one or more host:port, separated by ","
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;  // empty: the default scheme

  config::TLSOptions TLS() const {
    return {Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, {}, {}};
  }
  // The JSON object with the configuration's keys.
  std::string String() const;
  friend bool operator==(const AnyTLSServer&, const AnyTLSServer&) = default;
};

// A running server. Thread-safe.
class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-ANYTLS".
  static Result<std::unique_ptr<Listener>> New(const AnyTLSServer& config, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

  // What every connection reads; fixed once the server runs.
  struct Shared {
    std::map<std::array<uint8_t, 32>, std::string> users;  // password digest -> user name
    std::shared_ptr<tessik::anytls::PaddingSlot> padding;
    sing::ListenerHandlerPtr handler;
  };

 private:
  Listener() = default;

  AnyTLSServer config_;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
};

// Serves one client connection (after TLS) to its end.
Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn);

}  // namespace tessik::listener::anytls
