#pragma once
// User names and passwords that the engine's own inbound proxy servers accept.
// An authenticator does not change after it is made and may be used by any number of tasks at
// once; the configuration replaces the process-wide one as a whole.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual const std::vector<std::string>& Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};

// None for an empty list: no authentication is asked for. A later entry with the same name
// replaces the earlier password; `Users` still lists the name twice.
std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every pair and lists no users; the SOCKS5 server's stand-in when a client insists
// on user-name authentication and the listener has none.
const Authenticator& AlwaysValid();

}  // namespace tessik::auth
