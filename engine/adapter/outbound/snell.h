#pragma once
// `Snell`: a client of the Snell protocol (versions 1 to 3), optionally below the simple-obfs
// HTTP or TLS obfuscation; version 3 also carries UDP inside a Snell stream.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/shadowsocks.h"
#include "transport/snell/snell.h"

namespace tessik::outbound {

struct SnellOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Psk{};
  bool UDP = false;
  int Version = 0;
  utils::Value ObfsOpts{};

  static constexpr auto Fields() {
    using S = SnellOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::Psk>("psk"), structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::Version>("version,omitempty"),
        structure::Field<&S::ObfsOpts>("obfs-opts,omitempty"));
  }
};

class Snell final : public Base {
 public:
  Snell(const BaseParams& params, SnellOption option);

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Obfuscation and the Snell cipher on a stream to the server, then the request header.
  Task<Result<std::unique_ptr<net::Conn>>> StreamConnContext(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> c,
                                                             MetadataPtr metadata);

  const SnellOption& Option() const { return option_; }
  // Obfuscation and the Snell cipher on a stream to the server.
  std::unique_ptr<snell::Snell> Wrap(std::unique_ptr<net::Conn> c) const;
  // The request header on a wrapped stream, bounded like a handshake; closes it on failure.
  Task<Result<std::unique_ptr<net::Conn>>> WriteRequest(context::ContextPtr ctx,
                                                        std::unique_ptr<net::Conn> s,
                                                        MetadataPtr metadata);
  // Version 2's idle connections (null for the other versions).
  const std::shared_ptr<snell::Pool>& ConnPool() const { return pool_; }
  int Version() const { return version_; }

 private:
  friend Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

  SnellOption option_;
  std::vector<uint8_t> psk_;
  simpleObfsOption obfsOption_;
  int version_ = 1;
  std::shared_ptr<snell::Pool> pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace tessik::outbound
