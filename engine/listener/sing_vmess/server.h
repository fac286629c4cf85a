#pragma once
// The VMess server: TCP listeners (plain, or in TLS) whose clients send a VMess request; the
// decrypted stream goes to the common handler with the user's name as inbound user. UDP rides
// in VMess streams (the UDP command) and in multiplexed connections.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "listener/stream/server.h"

namespace tessik::listener::sing_vmess {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// The "vmess-config" text, a URL "scheme://name:uuid@host:port" (the scheme is not looked at).
struct VmessURL {
  std::string listen;
  std::string username;
  std::string uuid;
};
Result<VmessURL> ParseVmessURL(std::string_view text);

// The record of a "vmess-config" text: one user of alter ID 1 on the listen address.
config::VmessServer FromURL(const VmessURL& url);

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-VMESS". A user id that is no
  // UUID text stands for its name-based UUID (version 5 in the nil namespace).
  static Result<std::unique_ptr<Listener>> New(const config::VmessServer& config, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  config::VmessServer config_;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
};

}  // namespace tessik::listener::sing_vmess
