// The controller's four listener kinds: each kind has one slot holding the server that serves
// it; a re-creation closes the slot's server and starts the new one under the slot's lock, so
// the last call's server is the one that stays.

#include "listener/stream/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "adapter/inbound/listen.h"
#include "common/net/addr.h"
#include "common/net/socket_conn.h"
#include "component/ca/ca.h"
#include "component/ca/path_policy.h"
#include "component/ech/ech.h"
#include "component/ntp/ntp.h"
#include "component/tls/tls_conn.h"
#include "constant/path.h"
#include "core/route/call.h"
#include "core/route/route.h"
#include "listener/reality/server_tls.h"
#include "log/log.h"

namespace tessik::core::route {

namespace {

enum Kind { kTcp = 0, kTls = 1, kUnix = 2, kPipe = 3 };

struct Slot {
  // Guards acceptor and retired; held by the kind's starter and CloseAll, never across I/O.
  std::mutex mu;
  std::unique_ptr<listener::stream::Acceptor> acceptor;
  std::shared_ptr<std::atomic<bool>> retired;
};

std::array<Slot, 4>& Slots() {
  static auto* const slots = new std::array<Slot, 4>();
  return *slots;
}

std::mutex uiMu;  // guards uiPath
std::string uiPath;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

void CloseSlotLocked(Slot& slot) {
  if (slot.acceptor) {
    (void)slot.acceptor->Close();
    slot.acceptor.reset();
  }
  if (slot.retired) {
    slot.retired->store(true);
    slot.retired.reset();
  }
}

// The route table of a new server in `slot`, retired when the slot's server closes.
httpserver::Handler SlotRouter(Slot& slot, const Config& cfg, std::string secret) {
  slot.retired = std::make_shared<std::atomic<bool>>(false);
  return retirableRouter(cfg.IsDebug, std::move(secret), cfg.DohServer, cfg.Cors, slot.retired);
}

// Replies go out as a head and a body, and clients keep the connection for the next request:
// with Nagle's algorithm the body's last piece would wait for the client's delayed ACK (up to
// 40 ms a reply).
void NoDelay(net::Conn& conn) {
  if (auto* tcp = dynamic_cast<net::TcpConn*>(&conn)) {
    boost::system::error_code ignored;
    tcp->Socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

listener::stream::ServeFunc PlainServe(httpserver::Handler handler) {
  return [handler = std::move(handler)](std::unique_ptr<net::Conn> conn) -> Task<void> {
    NoDelay(*conn);
    return httpserver::ServeConn(std::move(conn), handler);
  };
}

Task<void> ServeTls(std::shared_ptr<const listener::reality::ServerTLS> tls,
                    httpserver::Handler handler, std::unique_ptr<net::Conn> conn) {
  NoDelay(*conn);
  (void)conn->SetDeadline(net::DeadlineAfter(inbound::HandshakeTimeout()));
  auto secured = co_await listener::reality::AcceptTLS(*tls, std::move(conn));
  if (!secured) co_return;
  (void)(*secured)->SetDeadline(net::Deadline{});
  co_await httpserver::ServeConn(std::move(*secured), handler);
}

void Install(Kind kind, std::unique_ptr<inbound::StreamListener> listener,
             listener::stream::ServeFunc serve, std::string_view format) {
  // The inbound listeners' acceptor: its accept loops on several workers serve each client on
  // the worker that accepted it, so concurrent clients (a dashboard's parallel requests, the
  // app's streams) are answered in parallel. A single loop serving on its own worker made
  // eight clients' GET /proxies 2.3-2.7 times slower; one handing each client to the next
  // worker measured the same as these loops.
  auto acceptor = listener::stream::Acceptor::Start(std::move(listener), std::move(serve));
  log::Infoln(fmt::runtime(format), acceptor->Address());
  Slots()[kind].acceptor = std::move(acceptor);
}

void WarnNoSecret(const Config& cfg, const std::string& address) {
  if (!cfg.Secret.empty()) return;
  auto host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto ip = net::IpAddr::Parse(host);
  if (host == "localhost" || (ip && ip->IsLoopback())) return;
  log::Warnln("External controller {} has no secret: anyone who can reach it controls the core",
              address);
}

void start(const Config& cfg) {
  auto& slot = Slots()[kTcp];
  std::lock_guard lock(slot.mu);
  CloseSlotLocked(slot);
  if (cfg.Addr.empty()) return;
  auto listener = inbound::ListenContext(context::Background(), "tcp", cfg.Addr);
  if (!listener) {
    log::Errorln("External controller listen error: {}", listener.error().Text());
    return;
  }
  WarnNoSecret(cfg, cfg.Addr);
  Install(kTcp, std::move(*listener), PlainServe(SlotRouter(slot, cfg, cfg.Secret)),
          "RESTful API listening at: {}");
}

// The protocol servers' TLS server for the controller's settings: with "ech-key" the engine's
// server role answers.
Result<listener::reality::ServerTLS> TlsServerContext(const Config& cfg, bool& serveError) {
  auto paths = ca::EnginePathPolicy();
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey, paths);
  if (!loader) return Fail(loader.error());
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Clock = [] { return ntp::Now(); };
  settings->NextProtos = {"h2", "http/1.1"};
  settings->GetCertificate = [loader =
                                  *loader](const tls::ClientHelloInfo&) -> Result<tls::KeyPairPtr> {
    return loader();
  };
  auto mode = ca::ClientAuthTypeFromString(cfg.ClientAuthType);
  if (!cfg.ClientAuthCert.empty() && mode == tls::ClientAuthType::NoClientCert) {
    mode = tls::ClientAuthType::RequireAndVerifyClientCert;
  }
  settings->ClientAuth = mode;
  if (mode == tls::ClientAuthType::VerifyClientCertIfGiven ||
      mode == tls::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(cfg.ClientAuthCert, paths);
    if (!pool) return Fail(pool.error());
    settings->ClientCAs = *pool;
  }
  if (auto st = ech::LoadECHKey(cfg.EchKey, *settings, paths); !st) {
    serveError = true;
    return Fail(st.error());
  }
  return listener::reality::ServerTLSFor(std::move(settings));
}

void startTLS(const Config& cfg) {
  auto& slot = Slots()[kTls];
  std::lock_guard lock(slot.mu);
  CloseSlotLocked(slot);
  if (cfg.TLSAddr.empty()) return;
  bool serveError = false;
  auto context = TlsServerContext(cfg, serveError);
  if (!context) {
    if (serveError) {
      log::Errorln("External controller tls serve error: {}", context.error().Text());
    } else {
      log::Errorln("External controller tls listen error: {}", context.error().Text());
    }
    return;
  }
  auto listener = inbound::ListenContext(context::Background(), "tcp", cfg.TLSAddr);
  if (!listener) {
    log::Errorln("External controller tls listen error: {}", listener.error().Text());
    return;
  }
  WarnNoSecret(cfg, cfg.TLSAddr);
  auto handler = SlotRouter(slot, cfg, cfg.Secret);
  auto tls = std::make_shared<const listener::reality::ServerTLS>(std::move(*context));
  listener::stream::ServeFunc serve = [tls,
                                       handler](std::unique_ptr<net::Conn> conn) -> Task<void> {
    return ServeTls(tls, handler, std::move(conn));
  };
  Install(kTls, std::move(*listener), std::move(serve), "RESTful API tls listening at: {}");
}

// Removes a socket left at `path` by an earlier run; any other file stays where it is.
void RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

Result<std::unique_ptr<inbound::StreamListener>> ListenSocketFile(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Errorf("mkdir {}: {}", dir.string(), ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ec);
  }
  RemoveStaleSocket(path);
  // The owner-only socket of the named-pipe helper: nobody else on the machine may steer the
  // core through a file that asks for no secret.
  return inbound::ListenNamedPipe(path);
}

// The socket-file kinds: never asked for the secret. The caller holds the slot's lock.
void ServeSocketFile(Kind kind, Slot& slot, const Config& cfg, const std::string& path,
                     std::string_view kindName) {
  auto listener = ListenSocketFile(path);
  if (!listener) {
    log::Errorln("External controller {} listen error: {}", kindName, listener.error().Text());
    return;
  }
  Install(kind, std::move(*listener), PlainServe(SlotRouter(slot, cfg, "")),
          fmt::format("RESTful API {} listening at: {{}}", kindName));
}

void startUnix(const Config& cfg) {
  auto& slot = Slots()[kUnix];
  std::lock_guard lock(slot.mu);
  CloseSlotLocked(slot);
  if (cfg.UnixAddr.empty()) return;
  ServeSocketFile(kUnix, slot, cfg, constant::path().Resolve(cfg.UnixAddr), "unix");
}

void startPipe(const Config& cfg) {
  auto& slot = Slots()[kPipe];
  std::lock_guard lock(slot.mu);
  CloseSlotLocked(slot);
  if (cfg.PipeAddr.empty()) return;
  if (!cfg.PipeAddr.starts_with(kPipePrefix)) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with \"{}\"",
                 kPipePrefix);
    return;
  }
  // A pipe name becomes a socket in the home directory's "pipe" folder.
  std::string name = cfg.PipeAddr.substr(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    log::Errorln("External controller pipe listen error: invalid pipe name {}", cfg.PipeAddr);
    return;
  }
  ServeSocketFile(kPipe, slot, cfg, constant::path().Resolve("pipe/" + name), "pipe");
}

}  // namespace

void ReCreateServer(Config cfg) {
  static std::mutex recreateMu;  // serialises the starters of successive calls
  static std::atomic<uint64_t> generation{0};
  auto shared = std::make_shared<const Config>(std::move(cfg));
  const uint64_t mine = generation.fetch_add(1) + 1;
  // The starters open sockets and read key files, so they run on a thread of their own, never
  // on a worker. A call overtaken by a later one leaves the work to it: the last call's
  // servers are the ones that stay.
  std::thread([shared, mine] {
    std::lock_guard lock(recreateMu);
    if (generation.load() != mine) return;
    start(*shared);
    startTLS(*shared);
    startUnix(*shared);
    startPipe(*shared);
  }).detach();
}

void CloseAll() {
  for (auto& slot : Slots()) {
    std::lock_guard lock(slot.mu);
    CloseSlotLocked(slot);
  }
}

void SetUIPath(std::string path) {
  std::lock_guard lock(uiMu);
  uiPath = std::move(path);
}

std::string UIPath() {
  std::lock_guard lock(uiMu);
  return uiPath;
}

}  // namespace tessik::core::route
