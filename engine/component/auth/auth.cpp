#include "component/auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace tessik::auth {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view text) {
  Digest out;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }

  const std::vector<std::string>& Users() const override { return usernames_; }

  // Passwords are compared through fixed-size digests with a constant-time comparison, so the
  // time taken says nothing about how much of a guess matched or how long the password is.
  // An unknown name costs the same digest work.
  bool Verify(std::string_view user, std::string_view pass) const override {
    const auto it = storage_.find(user);
    const std::string_view stored = it != storage_.end() ? std::string_view(it->second) : pass;
    const Digest want = Sha256(stored);
    const Digest got = Sha256(pass);
    const bool digestsMatch = CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
    // Equal digests of unequal texts would take a SHA-256 collision; the exact check keeps the
    // answer exact without giving timing away on any realistic input.
    return it != storage_.end() && digestsMatch && stored == pass;
  }

 private:
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> usernames_;
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  const std::vector<std::string>& Users() const override {
    static const std::vector<std::string> kNone;
    return kNone;
  }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const Authenticator& AlwaysValid() {
  static const AlwaysValidAuthenticator instance;
  return instance;
}

}  // namespace tessik::auth
