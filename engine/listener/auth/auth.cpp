#include "listener/auth/auth.h"

namespace tessik::listener::auth {

namespace {

class authStore final : public AuthStore {
 public:
  explicit authStore(AuthenticatorPtr authenticator) : authenticator_(std::move(authenticator)) {}
  AuthenticatorPtr Authenticator() const override { return authenticator_.load(); }
  void SetAuthenticator(AuthenticatorPtr authenticator) override {
    authenticator_.store(std::move(authenticator));
  }

 private:
  std::atomic<AuthenticatorPtr> authenticator_;
};

class nilAuthStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator) {
  return std::make_shared<authStore>(std::move(authenticator));
}

const AuthStorePtr& DefaultAuthStore() {
  static const auto* store = new AuthStorePtr(NewAuthStore(nullptr));  // lives for the process
  return *store;
}

const AuthStorePtr& NilAuthStore() {
  static const auto* store = new AuthStorePtr(std::make_shared<nilAuthStore>());
  return *store;
}

}  // namespace tessik::listener::auth
