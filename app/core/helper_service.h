#pragma once

// The app's side of the helper service: the loopback HTTP client ("/ping", "/start", "/stop"),
// the service's state and its installation through the service manager. On Linux the service
// manager is systemd: the state comes from systemctl, and the installation is one elevated step
// (pkexec, or run directly when the app already is root) with a fixed script and its values as
// separate arguments.
//
// Trust: "/ping" is public (it answers the digest the helper pins). A request that carries the
// secret goes only to a port whose listening socket belongs to root, checked right before the
// request; an impostor on one of the ports never sees the secret.
//
// Threads: the event loop's thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/core_connection.h"
#include "core/http_service.h"
#include "model/enums.h"

namespace tessik::app {

inline constexpr const char* kHelperServiceName = "tessikHelperService";
inline constexpr std::uint16_t kHelperPorts[] = {49890, 50090, 50190, 50290, 50390};
inline constexpr std::int64_t kHelperCallTimeoutMs = 2000;

// Where an installation puts things; `root` is "/" for the real one, a temporary directory in
// the test form.
struct HelperLayout {
  std::string root = "/";
  std::string programDir() const;  // <root>/usr/libexec/tessik
  std::string unitPath() const;    // <root>/etc/systemd/system/tessikHelperService.service
  std::string stateDir() const;    // <root>/var/lib/tessikHelperService
  std::string secretPath() const;  // <stateDir>/secret
};

struct ProcessResult {
  int exitCode = -1;  // -1: could not run
  std::string out;
  std::string err;
};
// Runs a program with an argument array (no command interpreter) to its end.
async::Future<ProcessResult> runProcess(std::string program, std::vector<std::string> args,
                                        std::vector<std::pair<std::string, std::string>> env = {});

// The service manager's part: the Linux layer in place of the Windows service tools.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // none: not installed; presence: installed but not active; running: active. Whether it
  // answers as ours is the caller's check.
  virtual async::Future<WindowsHelperServiceStatus> queryUnitState() = 0;
  // The one elevated step: drop an unrecognised unit (when `replace`), copy the helper, write
  // the unit, make the secret for `uid`, enable and start. True when the step succeeded.
  virtual async::Future<bool> installElevated(bool replace, unsigned uid) = 0;
};

// systemd through systemctl; pkexec unless already root.
class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::string helperProgram, HelperLayout layout = {});
  async::Future<WindowsHelperServiceStatus> queryUnitState() override;
  async::Future<bool> installElevated(bool replace, unsigned uid) override;

 private:
  std::string helperProgram_;
  HelperLayout layout_;
};

// The installation script the elevated step runs: fixed text, values as positional arguments.
extern const char* const kInstallScript;
// The unit file the installation writes.
std::string helperUnitText(const std::string& programPath);

class HelperServiceClient : public CoreServiceClient {
 public:
  struct Options {
    HttpService* http = nullptr;
    ServiceManager* manager = nullptr;
    std::string expectedDigest;  // what "/ping" must answer
    std::string coreProgram;     // the core executable the helper starts
    std::string homeDir;
    HelperLayout layout;
    std::vector<std::uint16_t> ports{std::begin(kHelperPorts), std::end(kHelperPorts)};
    std::shared_ptr<Timers> timers;
    // Each call's limit. "/start" copies and checks the core first, which a test build's
    // sanitised core (hundreds of megabytes) does not finish within the shipped limit.
    std::int64_t callTimeoutMs = kHelperCallTimeoutMs;
  };
  explicit HelperServiceClient(Options options);
  // The digest may come later (hashing the core executable is slow): until then no helper
  // answers as ours.
  void setExpectedDigest(std::string digest) { options_.expectedDigest = std::move(digest); }

  async::Future<bool> isHelperServiceRunning() override;
  async::Future<bool> startCoreViaService(std::string portText) override;
  async::Future<bool> stopCoreViaService() override;
  async::Future<bool> shutdownService();

  async::Future<WindowsHelperServiceStatus> queryHelperServiceStatus();
  async::Future<bool> installHelperService();
  async::Future<std::optional<std::uint16_t>> findHelperServicePort();
  async::Future<std::uint16_t> getHelperPort();
  async::Future<bool> isHelperReachable();
  // One operation for every concurrent caller: one elevation prompt at a time.
  async::Future<AuthorizeCode> ensureHelperService();

 private:
  async::Future<bool> pingIsOurs(std::uint16_t port);
  async::Future<HttpReply> authorizedPost(std::string path, std::string body);
  async::Future<AuthorizeCode> ensureOnce();
  std::optional<std::string> readSecret() const;

  Options options_;
  std::optional<async::Future<AuthorizeCode>> pendingEnsure_;
};

// The digest of a file (SHA-256, lowercase hexadecimal), or "" when it cannot be read.
std::string sha256File(const std::string& path);

}  // namespace tessik::app
