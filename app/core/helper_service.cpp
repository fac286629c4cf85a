#include "core/helper_service.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <fstream>

#include "core/app_paths.h"
#include "core/socket_owner.h"
#include "model/app_log.h"

namespace tessik::app {

std::string HelperLayout::programDir() const {
  return joinPath(root, "usr/libexec/tessik");
}
std::string HelperLayout::unitPath() const {
  return joinPath(root, std::string("etc/systemd/system/") + kHelperServiceName + ".service");
}
std::string HelperLayout::stateDir() const {
  return joinPath(root, std::string("var/lib/") + kHelperServiceName);
}
std::string HelperLayout::secretPath() const {
  return joinPath(stateDir(), "secret");
}

std::string sha256File(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&f)) return {};
  return hash.result().toHex().toStdString();
}

async::Future<ProcessResult> runProcess(std::string program, std::vector<std::string> args,
                                        std::vector<std::pair<std::string, std::string>> env) {
  auto* process = new QProcess();
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  process->setProgram(QString::fromStdString(program));
  process->setArguments(list);
  if (!env.empty()) {
    auto e = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : env) e.insert(QString::fromStdString(k), QString::fromStdString(v));
    process->setProcessEnvironment(e);
  }
  async::Promise<ProcessResult> done;
  QObject::connect(process, &QProcess::finished, process,
                   [process, done](int code, QProcess::ExitStatus how) {
                     ProcessResult r;
                     r.exitCode = how == QProcess::NormalExit ? code : -1;
                     r.out = process->readAllStandardOutput().toStdString();
                     r.err = process->readAllStandardError().toStdString();
                     process->deleteLater();
                     done.set(std::move(r));
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, done](QProcess::ProcessError e) {
                     if (e != QProcess::FailedToStart) return;
                     ProcessResult r;
                     r.err = process->errorString().toStdString();
                     process->deleteLater();
                     done.set(std::move(r));
                   });
  process->start();
  return done.future();
}

std::string helperUnitText(const std::string& programPath) {
  return "[Unit]\n"
         "Description=tessik helper service (starts the proxy core with root rights on the app's "
         "request)\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         programPath +
         "\n"
         "StateDirectory=" +
         kHelperServiceName +
         "\n"
         "StateDirectoryMode=0755\n"
         "KillMode=process\n"
         "Restart=no\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// $1 root, $2 helper program to copy, $3 user id, $4 replace (1/0), $5 how to start
// ("systemd" or "none"), $6 unit text. Nothing of it is built from outside text.
const char* const kInstallScript = R"SH(set -eu
root=$1; source=$2; owner=$3; replace=$4; how=$5; unit_text=$6
name=tessikHelperService
programs="$root/usr/libexec/tessik"
units="$root/etc/systemd/system"
state="$root/var/lib/$name"
if [ "$replace" = 1 ]; then
  if [ "$how" = systemd ]; then systemctl disable --now "$name.service" >/dev/null 2>&1 || true; fi
  rm -f "$units/$name.service"
fi
install -d -m 0755 -o 0 -g 0 "$programs" "$units" "$state"
install -m 0755 -o 0 -g 0 "$source" "$programs/$name.new"
mv -f "$programs/$name.new" "$programs/$name"
printf '%s' "$unit_text" > "$units/$name.service.new"
chmod 0644 "$units/$name.service.new"
mv -f "$units/$name.service.new" "$units/$name.service"
umask 077
od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > "$state/secret.new"
chown "$owner" "$state/secret.new"
chmod 0400 "$state/secret.new"
mv -f "$state/secret.new" "$state/secret"
if [ "$how" = systemd ]; then
  systemctl daemon-reload
  systemctl enable "$name.service"
  systemctl restart "$name.service"
fi
)SH";

SystemdServiceManager::SystemdServiceManager(std::string helperProgram, HelperLayout layout)
    : helperProgram_(std::move(helperProgram)), layout_(std::move(layout)) {}

async::Future<WindowsHelperServiceStatus> SystemdServiceManager::queryUnitState() {
  // Named first: GCC 12 rejects a braced list of literals as a coroutine call's argument.
  std::vector<std::string> args;
  args.emplace_back("show");
  args.emplace_back("--property=LoadState,ActiveState");
  args.push_back(std::string(kHelperServiceName) + ".service");
  auto r = co_await runProcess("systemctl", std::move(args));
  if (r.exitCode != 0) co_return WindowsHelperServiceStatus::none;
  if (r.out.find("LoadState=not-found") != std::string::npos ||
      r.out.find("LoadState=") == std::string::npos) {
    co_return WindowsHelperServiceStatus::none;
  }
  if (r.out.find("ActiveState=active") != std::string::npos) {
    co_return WindowsHelperServiceStatus::running;
  }
  co_return WindowsHelperServiceStatus::presence;
}

async::Future<bool> SystemdServiceManager::installElevated(bool replace, unsigned uid) {
  const std::string installed = joinPath(layout_.programDir(), kHelperServiceName);
  std::vector<std::string> args{"-c",
                                kInstallScript,
                                "sh",
                                layout_.root,
                                helperProgram_,
                                std::to_string(uid),
                                replace ? "1" : "0",
                                "systemd",
                                helperUnitText(installed)};
  std::string program = "/bin/sh";
  if (::geteuid() != 0) {
    args.insert(args.begin(), program);
    program = "pkexec";
  }
  auto r = co_await runProcess(program, args);
  logApp("helper service install: " + program + " exit " + std::to_string(r.exitCode) +
             (r.err.empty() ? "" : ": " + r.err),
         AppLogLevel::warning);
  co_return r.exitCode == 0;
}

HelperServiceClient::HelperServiceClient(Options options) : options_(std::move(options)) {
  if (!options_.timers) options_.timers = makeEventLoopTimers();
}

std::optional<std::string> HelperServiceClient::readSecret() const {
  std::ifstream in(options_.layout.secretPath());
  std::string secret;
  if (!(in >> secret) || secret.size() != 64) return std::nullopt;
  return secret;
}

namespace {

bool listenerIsRoot(std::uint16_t port) {
  auto owner = findListeningSocket(port);
  return owner && owner->uid == 0;
}

std::string pingUrl(std::uint16_t port, const char* path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

async::Future<bool> HelperServiceClient::pingIsOurs(std::uint16_t port) {
  // A helper runs as root; anything else on these ports is not ours, whatever it answers.
  if (!listenerIsRoot(port)) co_return false;
  auto r = co_await options_.http->get(pingUrl(port, "/ping"), options_.callTimeoutMs);
  co_return r.status == 200 && !options_.expectedDigest.empty() &&
      r.body == options_.expectedDigest;
}

async::Future<std::optional<std::uint16_t>> HelperServiceClient::findHelperServicePort() {
  for (std::uint16_t port : options_.ports) {
    if (co_await pingIsOurs(port)) {
      options_.http->helperPort = port;
      co_return port;
    }
  }
  co_return std::nullopt;
}

async::Future<std::uint16_t> HelperServiceClient::getHelperPort() {
  if (options_.http->helperPort) co_return *options_.http->helperPort;
  if (auto found = co_await findHelperServicePort()) co_return *found;
  co_return options_.ports.front();
}

async::Future<bool> HelperServiceClient::isHelperReachable() {
  if (auto cached = options_.http->helperPort) {
    if (co_await pingIsOurs(*cached)) co_return true;
    options_.http->helperPort.reset();
  }
  co_return (co_await findHelperServicePort()).has_value();
}

async::Future<WindowsHelperServiceStatus> HelperServiceClient::queryHelperServiceStatus() {
  const auto state = co_await options_.manager->queryUnitState();
  if (state == WindowsHelperServiceStatus::none) co_return WindowsHelperServiceStatus::none;
  // Plain statements: GCC 12 mishandles a co_await inside a short-circuit or conditional
  // operator.
  if (state == WindowsHelperServiceStatus::running) {
    const bool reachable = co_await isHelperReachable();
    if (reachable) co_return WindowsHelperServiceStatus::running;
  }
  co_return WindowsHelperServiceStatus::presence;
}

async::Future<bool> HelperServiceClient::isHelperServiceRunning() {
  if (!options_.manager) co_return false;
  co_return co_await queryHelperServiceStatus() == WindowsHelperServiceStatus::running;
}

async::Future<bool> HelperServiceClient::installHelperService() {
  auto status = co_await queryHelperServiceStatus();
  if (status == WindowsHelperServiceStatus::running) co_return true;
  const bool ok = co_await options_.manager->installElevated(
      status == WindowsHelperServiceStatus::presence, static_cast<unsigned>(::getuid()));
  co_await async::delay(*options_.timers, 300);
  for (int attempt = 0; attempt < 5; ++attempt) {
    status = co_await queryHelperServiceStatus();
    if (status == WindowsHelperServiceStatus::running) break;
  }
  const bool installed = ok && status == WindowsHelperServiceStatus::running;
  co_return installed;
}

async::Future<AuthorizeCode> HelperServiceClient::ensureOnce() {
  if (co_await isHelperServiceRunning()) co_return AuthorizeCode::none;
  const bool installed = co_await installHelperService();
  co_return installed ? AuthorizeCode::success : AuthorizeCode::error;
}

async::Future<AuthorizeCode> HelperServiceClient::ensureHelperService() {
  if (pendingEnsure_) co_return co_await *pendingEnsure_;
  auto op = ensureOnce();
  pendingEnsure_ = op;
  AuthorizeCode code = AuthorizeCode::error;
  try {
    code = co_await op;
  } catch (...) {
    pendingEnsure_.reset();
    throw;
  }
  pendingEnsure_.reset();
  co_return code;
}

async::Future<HttpReply> HelperServiceClient::authorizedPost(std::string path, std::string body) {
  const std::uint16_t port = co_await getHelperPort();
  // Checked right before the request: the secret goes to root's listener or nowhere.
  if (!listenerIsRoot(port)) co_return HttpReply{0, {}, "the helper's port is not root's"};
  auto secret = readSecret();
  if (!secret) co_return HttpReply{0, {}, "no helper secret"};
  std::map<std::string, std::string> headers{{"Authorization", "Bearer " + *secret}};
  if (!body.empty()) headers["Content-Type"] = "application/json";
  co_return co_await options_.http->post(pingUrl(port, path.c_str()), std::move(body),
                                         options_.callTimeoutMs, std::move(headers));
}

async::Future<bool> HelperServiceClient::startCoreViaService(std::string portText) {
  Json body = Json::object();
  body["path"] = options_.coreProgram;
  body["arg"] = portText;
  body["home_dir"] = options_.homeDir;
  auto r = co_await authorizedPost("/start", dumpJson(body));
  if (r.status == 200 && !r.body.empty()) logApp("helper /start: " + r.body, AppLogLevel::warning);
  co_return r.status == 200 && r.body.empty();
}

async::Future<bool> HelperServiceClient::stopCoreViaService() {
  auto r = co_await authorizedPost("/stop", {});
  co_return r.status == 200 && r.body.empty();
}

async::Future<bool> HelperServiceClient::shutdownService() {
  auto r = co_await authorizedPost("/shutdown", {});
  co_return r.status == 200 && r.body.empty();
}

}  // namespace tessik::app
