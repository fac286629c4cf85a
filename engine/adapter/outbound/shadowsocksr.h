#pragma once
// `ShadowSocksR`: a ShadowsocksR client for streams and datagrams. Three layers sit on the
// connection to the server: the obfuscation next to the socket, then the Shadowsocks stream
// cipher (or none), then the protocol next to the payload. Writes pass protocol, cipher,
// obfuscation; reads the reverse.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace tessik::shadowsocks::core {
class Cipher;
}
namespace tessik::ssr::obfs {
class Obfs;
}
namespace tessik::ssr::protocol {
class Protocol;
}

namespace tessik::outbound {

struct ShadowSocksROption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Password{};
  std::string Cipher{};
  std::string Obfs{};
  std::string ObfsParam{};
  std::string Protocol{};
  std::string ProtocolParam{};
  bool UDP = false;

  static constexpr auto Fields() {
    using S = ShadowSocksROption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::Password>("password"), structure::Field<&S::Cipher>("cipher"),
        structure::Field<&S::Obfs>("obfs"), structure::Field<&S::ObfsParam>("obfs-param,omitempty"),
        structure::Field<&S::Protocol>("protocol"),
        structure::Field<&S::ProtocolParam>("protocol-param,omitempty"),
        structure::Field<&S::UDP>("udp,omitempty"));
  }
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(const BaseParams& params, ShadowSocksROption option);
  ~ShadowSocksR() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  // The three layers on a stream already connected to the server, then the destination.
  Task<Result<std::unique_ptr<net::Conn>>> StreamConnContext(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> c,
                                                             MetadataPtr metadata);

  const ShadowSocksROption& Option() const { return option_; }
  // The overhead the protocol was told (obfuscation's and its own).
  int Overhead() const { return overhead_; }

 private:
  friend Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

  ShadowSocksROption option_;
  std::shared_ptr<const shadowsocks::core::Cipher> cipher_;
  std::shared_ptr<const ssr::obfs::Obfs> obfs_;
  std::shared_ptr<const ssr::protocol::Protocol> protocol_;
  bool dummy_ = false;
  int overhead_ = 0;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace tessik::outbound
