#pragma once
// `Mieru`: reaches a mieru server over TCP or UDP. Each connection opens a session with the
// user's keys, names its destination in SOCKS5 request form and then carries the stream; a UDP
// flow is an association inside one session. Sessions share TCP connections (or UDP sockets) as
// the multiplexing level allows; the server's port is the single "port" or one drawn from
// "port-range" for each new TCP connection or UDP socket.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mieru/packet.h"
#include "transport/mieru/session.h"

namespace tessik::outbound {

struct MieruOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string PortRange{};
  std::string Transport{};
  bool UDP = false;
  std::string UserName{};
  std::string Password{};
  std::string Multiplexing{};
  std::string HandshakeMode{};
  std::string TrafficPattern{};

  static constexpr auto Fields() {
    using S = MieruOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port,omitempty"),
        structure::Field<&S::PortRange>("port-range,omitempty"),
        structure::Field<&S::Transport>("transport"), structure::Field<&S::UDP>("udp,omitempty"),
        structure::Field<&S::UserName>("username"), structure::Field<&S::Password>("password"),
        structure::Field<&S::Multiplexing>("multiplexing,omitempty"),
        structure::Field<&S::HandshakeMode>("handshake-mode,omitempty"),
        structure::Field<&S::TrafficPattern>("traffic-pattern,omitempty"));
  }
};

// The client's profile as the options give it. The multiplexing levels put at most 1 (off),
// 4 (low, also the default), 16 (middle) or 64 (high) sessions on one connection.
struct MieruClientConfig {
  std::string profileName;
  std::string user;
  std::string password;
  std::string server;
  bool serverIsIP = false;
  int port = 0;           // 0 when portRange is set
  std::string portRange;  // "first-last"
  uint16_t firstPort = 0;
  uint16_t lastPort = 0;
  std::string transport;             // "TCP" or "UDP"
  std::optional<int> multiplexing;   // 0..4
  std::optional<int> handshakeMode;  // 0..2
  std::string trafficPattern;
  mieru::TrafficPattern pattern;  // trafficPattern decoded
};

Status validateMieruOption(const MieruOption& option);
Result<MieruClientConfig> buildMieruClientConfig(const MieruOption& option);
// "2000-2010" as its two ports; "invalid port-range format" and the range checks.
Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view text);

class Mieru final : public Base {
 public:
  Mieru(const BaseParams& params, MieruOption option, MieruClientConfig config);

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes the pooled connections, and with them their sessions; a later dial opens anew.
  Status Close() override;

  const MieruOption& Option() const { return option_; }
  const MieruClientConfig& Config() const { return config_; }

 private:
  // A session to the server that has asked for `command` to `target` and read the reply.
  Task<Result<std::unique_ptr<net::Conn>>> openSession(context::ContextPtr ctx, uint8_t command,
                                                       const socks5::Addr& target);
  // A session on a connection of the pool with room for one more, else on a new one.
  Task<Result<std::unique_ptr<net::Conn>>> newSession(context::ContextPtr ctx);
  // A pooled connection (`Pool` of `U`) with room for one more session, else none.
  template <typename U>
  std::shared_ptr<U> pooled(std::vector<std::weak_ptr<U>>& pool);
  Task<Result<std::shared_ptr<mieru::Underlay>>> dialUnderlay(context::ContextPtr ctx);
  Task<Result<std::shared_ptr<mieru::PacketUnderlay>>> dialPacketUnderlay(context::ContextPtr ctx);
  uint16_t drawPort() const;

  MieruOption option_;
  MieruClientConfig config_;
  // Sessions one connection carries, by the multiplexing level.
  size_t maxSessions_ = 1;
  std::mutex poolMu_;
  std::vector<std::weak_ptr<mieru::Underlay>> pool_;
  std::vector<std::weak_ptr<mieru::PacketUnderlay>> packetPool_;
};

// Fails with "failed to build mieru client config: failed to validate mieru option: <check>".
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace tessik::outbound
