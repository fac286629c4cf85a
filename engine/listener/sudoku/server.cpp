#include "listener/sudoku/server.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/net/home_conn.h"
#include "common/net/relay.h"
#include "common/run_on.h"
#include "common/text/unicode.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/uot.h"

namespace tessik::listener::sudoku {

namespace {

using namespace std::chrono_literals;
using SharedPtr = std::shared_ptr<const Listener::Shared>;
namespace transport = ::tessik::sudoku;

// How long the fallback may take to accept the replayed bytes.
constexpr auto kFallbackWriteTimeout = 3s;
// The workers that relay one multiplexed session's streams.
constexpr size_t kPartnerWorkers = 4;

Result<std::unique_ptr<net::Conn>> openFallback(const Listener::Shared& shared) {
  return inner::HandleTcp(shared.tunnel, shared.fallback, "");
}

Task<void> relayToFallback(std::vector<uint8_t> replay, std::unique_ptr<net::Conn> accepted,
                           std::unique_ptr<net::Conn> fallback) {
  if (!replay.empty()) {
    (void)fallback->SetWriteDeadline(net::DeadlineAfter(kFallbackWriteTimeout));
    auto n = co_await fallback->Write(replay);
    if (!n) {
      (void)fallback->Close();
      (void)accepted->Close();
      co_return;
    }
    (void)fallback->SetWriteDeadline(net::kNoDeadline);
  }
  co_await net::Relay(std::move(accepted), std::move(fallback));
}

}  // namespace

std::string SudokuServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  j["key"] = Key;
  if (!AEADMethod.empty()) j["aead-method"] = AEADMethod;
  if (PaddingMin) j["padding-min"] = *PaddingMin;
  if (PaddingMax) j["padding-max"] = *PaddingMax;
  if (!TableType.empty()) j["table-type"] = TableType;
  if (HandshakeTimeoutSecond) j["handshake-timeout"] = *HandshakeTimeoutSecond;
  if (EnablePureDownlink) j["enable-pure-downlink"] = *EnablePureDownlink;
  if (!CustomTable.empty()) j["custom-table"] = CustomTable;
  if (!CustomTables.empty()) j["custom-tables"] = CustomTables;
  if (DisableHTTPMask) j["disable-http-mask"] = DisableHTTPMask;
  if (!HTTPMaskMode.empty()) j["http-mask-mode"] = HTTPMaskMode;
  if (!PathRoot.empty()) j["path-root"] = PathRoot;
  if (!Fallback.empty()) j["fallback"] = Fallback;
  j["mux-option"] = {{"padding", MuxOption.Padding}};
  return j.dump();
}

Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn) {
  const std::string peer = conn->RemoteAddr().String();
  log::Debugln("[Sudoku] accepted {}", peer);
  // The handshake sets its own read deadline.
  (void)conn->SetDeadline(net::kNoDeadline);
  const transport::ProtocolConfig* protoConf = &shared->protoConf;
  std::shared_ptr<const transport::ProtocolConfig> tunnelled;
  if (shared->tunnelServer) {
    auto wrapped = co_await shared->tunnelServer->WrapConn(std::move(conn));
    if (wrapped.err || wrapped.done) {
      if (wrapped.conn) (void)wrapped.conn->Close();
      co_return;
    }
    conn = std::move(wrapped.conn);
    if (transport::httpmask::IsHTTPMaskRejected(conn.get())) {
      // A refused tunnel request is answered by the fallback as if it had come to it.
      if (!shared->fallback.empty()) {
        if (auto fallback = openFallback(*shared)) {
          co_await relayToFallback({}, std::move(conn), std::move(*fallback));
          co_return;
        }
      }
      (void)conn->Close();
      co_return;
    }
    tunnelled = std::move(wrapped.config);
    if (tunnelled) protoConf = tunnelled.get();
  }
  auto hs = co_await transport::ServerHandshake(std::move(conn), protoConf);
  if (!hs.ok()) {
    if (hs.suspicious) {
      log::Warnln("[Sudoku] suspicious handshake from {}: {}", peer, hs.err->Text());
      if (!shared->fallback.empty() && hs.conn) {
        auto fallback = openFallback(*shared);
        if (fallback) {
          co_await relayToFallback(std::move(*hs.suspicious), std::move(hs.conn),
                                   std::move(*fallback));
          co_return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from {}: {}", peer, hs.err->Text());
    }
    if (hs.conn) (void)hs.conn->Close();
    co_return;
  }
  std::unique_ptr<net::Conn> stream = std::move(hs.conn);
  // A client silent after the handshake must not hold its task: the first session message
  // comes under the handshake's time-out too.
  const int timeout =
      protoConf->HandshakeTimeoutSeconds > 0 ? protoConf->HandshakeTimeoutSeconds : 5;
  (void)stream->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(timeout)));
  auto session = co_await transport::ReadServerSession(stream.get(), &hs.meta);
  (void)stream->SetReadDeadline(net::kNoDeadline);
  if (!session) {
    log::Warnln("[Sudoku] read session failed from {}: {}", peer, session.error().Text());
    (void)stream->Close();
    co_return;
  }
  switch (session->Type) {
    case transport::SessionType::TCP: {
      auto target = socks5::ParseAddr(session->Target);
      if (target.empty()) {
        log::Warnln("[Sudoku] invalid target from {}: {:?}", peer, session->Target);
        (void)stream->Close();
        co_return;
      }
      co_await shared->handler->HandleSocket(std::move(target), std::move(stream), {});
      co_return;
    }
    case transport::SessionType::UoT: {
      sing::ConnContext ctx;
      sing::Metadata metadata;
      metadata.protocol = "sudoku";
      metadata.source = stream->RemoteAddr().ToSocks();
      auto packets = std::make_unique<transport::UoTPacketConn>(std::move(stream));
      // A malformed datagram or the client's end closes the session.
      (void)co_await shared->handler->NewPacketConnection(std::move(ctx), std::move(packets),
                                                          std::move(metadata));
      co_return;
    }
    case transport::SessionType::Multiplex: {
      auto mux =
          co_await transport::AcceptMultiplexServer(std::move(stream));
      if (!mux) co_return;
      auto home = co_await asio::this_coro::executor;
      auto& workers = Workers::Default();
      std::vector<asio::any_io_executor> near;
      for (size_t i = 0; i < workers.Size() && near.size() < kPartnerWorkers; ++i) {
        auto worker = workers.Next();
        if (!SameWorker(worker, home)) near.push_back(std::move(worker));
      }
      if (near.empty()) near.push_back(home);
      size_t turn = 0;
      // Each stream is its own connection to the engine; the session ends with the first
      // accept error (the client's end among them). The session's framing and its one byte
      // stream keep this worker busy; each stream's dial, socket and relay go to one of a few
      // partner workers, and only its frames come back here. A few, not all: every hand-over
      // to a worker asleep in its poll costs this worker a wake-up call, and partners kept
      // busy by the session's streams are seldom asleep.
      for (;;) {
        auto accepted = co_await (*mux)->AcceptTCP();
        if (!accepted) break;
        auto target = socks5::ParseAddr(accepted->target);
        if (target.empty()) {
          log::Warnln("[Sudoku] invalid target from {}: {:?}", peer, accepted->target);
          (void)accepted->stream->Close();
          continue;
        }
        std::unique_ptr<net::Conn> conn = std::move(accepted->stream);
        auto executor = near[turn++ % near.size()];
        if (!SameWorker(executor, home))
          conn = std::make_unique<net::HomeConn>(home, std::move(conn));
        Spawn(executor,
              [shared, target = std::move(target), conn = std::move(conn)]() mutable -> Task<void> {
                co_await shared->handler->HandleSocket(std::move(target), std::move(conn), {});
              });
      }
      (void)(*mux)->Close();
      co_return;
    }
  }
}

Listener::~Listener() {
  (void)Close();
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> addresses;
  stream::AppendAddrs(listeners_, false, addresses);
  return addresses;
}

Status Listener::Close() {
  return stream::CloseEach(listeners_);
}

Result<std::unique_ptr<Listener>> Listener::New(const SudokuServer& config, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-SUDOKU");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::SUDOKU,
      .Additions = std::move(additions),
      .MuxOption = config.MuxOption,
  });
  if (!handler) return Fail(handler.error());
  auto tableType = transport::NormalizeTableType(config.TableType);
  if (!tableType) return Fail(tableType.error());
  auto shared = std::make_shared<Shared>();
  shared->handler = *handler;
  shared->tunnel = tunnel;
  transport::ProtocolConfig& conf = shared->protoConf;
  conf.Key = config.Key;
  conf.AEADMethod = config.AEADMethod.empty() ? "chacha20-poly1305" : config.AEADMethod;
  const auto padding = transport::paddingFromSettings(config.PaddingMin, config.PaddingMax);
  conf.PaddingMin = padding.min;
  conf.PaddingMax = padding.max;
  conf.EnablePureDownlink = config.EnablePureDownlink.value_or(true);
  auto tables = transport::NewServerTablesWithCustomPatterns(
      transport::ServerAEADSeed(config.Key), *tableType, config.CustomTable, config.CustomTables);
  if (!tables) return Fail(tables.error());
  conf.SetTables(std::move(*tables));
  conf.HandshakeTimeoutSeconds = config.HandshakeTimeoutSecond.value_or(5);
  conf.DisableHTTPMask = config.DisableHTTPMask;
  conf.HTTPMaskMode = config.HTTPMaskMode;
  conf.HTTPMaskPathRoot = config.PathRoot;
  shared->fallback = config.Fallback;
  shared->tunnelServer = transport::HTTPMaskTunnelServer::New(
      &shared->protoConf, !text::TrimSpace(config.Fallback).empty());

  SharedPtr served = std::move(shared);
  auto servers = stream::StartEach(
      config.Listen, config::TLSOptions{}, "", "", tunnel,
      [served](std::unique_ptr<net::Conn> conn) { return HandleConn(served, std::move(conn)); });
  if (!servers) return Fail(servers.error());
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  listener->listeners_ = std::move(*servers);
  return listener;
}

}  // namespace tessik::listener::sudoku
