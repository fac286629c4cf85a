#pragma once
// Authentication stores: which users a listener asks for. A store holds one authenticator or
// none (none: no credentials are asked for); a listener reads it anew for every connection.
// Thread-safe: the authenticator is replaced by one atomic exchange.

#include <atomic>
#include <memory>

#include "component/auth/auth.h"

namespace tessik::listener::auth {

using AuthenticatorPtr = std::shared_ptr<const tessik::auth::Authenticator>;

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store holding `authenticator` (which may be none).
AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator);

// The global "authentication" users; none at start. The store of the global HTTP, SOCKS and
// mixed listeners and of configured ones without "users".
const AuthStorePtr& DefaultAuthStore();
// Never holds an authenticator: no authentication at all.
const AuthStorePtr& NilAuthStore();

}  // namespace tessik::listener::auth
