#pragma once

// The operating system's protected per-user credential store, behind a narrow interface:
// the WebDAV password, the chain proxies' credentials and the sign-in secrets live there,
// never in a plain file. On Linux the Secret Service (through qtkeychain); tests use the
// in-memory store.
//
// Threads: call from the event loop's thread; completions run on it as well.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessik::app {

// The entry of the WebDAV backup password.
inline constexpr const char* webdavPasswordEntry = "webdavPassword";

class CredentialStore {
 public:
  using ReadResult = std::expected<std::optional<std::string>, std::string>;
  using WriteResult = std::expected<void, std::string>;

  virtual ~CredentialStore() = default;
  // None when the entry does not exist; an error text when the store cannot be reached.
  virtual void read(const std::string& key, std::function<void(ReadResult)> done) = 0;
  virtual void write(const std::string& key, const std::string& secret,
                     std::function<void(WriteResult)> done) = 0;
  // Removing an entry that does not exist succeeds.
  virtual void remove(const std::string& key, std::function<void(WriteResult)> done) = 0;
};

// The desktop's Secret Service, entries under the given service name.
std::unique_ptr<CredentialStore> makeSystemCredentialStore(std::string service = "tessik");

// Keeps entries in memory; `setAvailable(false)` makes every call fail as a missing Secret
// Service does. Completes at once.
class MemoryCredentialStore : public CredentialStore {
 public:
  void read(const std::string& key, std::function<void(ReadResult)> done) override;
  void write(const std::string& key, const std::string& secret,
             std::function<void(WriteResult)> done) override;
  void remove(const std::string& key, std::function<void(WriteResult)> done) override;

  void setAvailable(bool available) { available_ = available; }
  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  bool available_ = true;
  std::map<std::string, std::string> entries_;
};

}  // namespace tessik::app
