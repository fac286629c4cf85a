#pragma once
// `Ssh`: carries TCP through "direct-tcpip" channels of one SSH connection to the server,
// opened at the first dial and made again at the first dial after it ended. No UDP.
//
// Without "host-key" the first key a server shows is trusted and kept per server address in
// the cache file, so a later connection (after a restart too) refuses any other key.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/sync/mutex.h"

namespace tessik::outbound {

namespace sshclient {
class Session;
struct SessionConfig;
}  // namespace sshclient

struct SshOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string UserName{};
  std::string Password{};
  std::string PrivateKey{};
  std::string PrivateKeyPassphrase{};
  std::vector<std::string> HostKey{};
  std::vector<std::string> HostKeyAlgorithms{};

  static constexpr auto Fields() {
    using S = SshOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::UserName>("username"),
        structure::Field<&S::Password>("password,omitempty"),
        structure::Field<&S::PrivateKey>("private-key,omitempty"),
        structure::Field<&S::PrivateKeyPassphrase>("private-key-passphrase,omitempty"),
        structure::Field<&S::HostKey>("host-key,omitempty"),
        structure::Field<&S::HostKeyAlgorithms>("host-key-algorithms,omitempty"));
  }
};

class Ssh final : public Base {
 public:
  // What the connections share with the task that watches each SSH connection.
  struct State;

  Ssh(const BaseParams& params, SshOption option, std::shared_ptr<sshclient::SessionConfig> config);
  ~Ssh() override;

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  // Closes the current SSH connection, if any; a later dial connects again.
  Status Close() override;

  // The client version text this adapter sends.
  const std::string& Banner() const;

 private:
  friend Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);
  Task<Result<std::shared_ptr<sshclient::Session>>> connect(context::ContextPtr ctx);

  SshOption option_;
  std::shared_ptr<State> state_;
};

// The client version text: "SSH-2.0-OpenSSH_" with "7." and 0-9 or "8." and 0-8, drawn once.
std::string RandomSshBanner();

// Fails with the not-safe-path error, the key file's read error, the key's parse error or
// "parse host key :<cause>".
Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace tessik::outbound
