#include "transport/sudoku/httpmask_tunnel.h"

#include "common/format.h"
#include "transport/sudoku/obfs/httpmask/header.h"

namespace tessik::sudoku {

bool isHTTPMaskTunnelMode(std::string_view mode) {
  return httpmask::normalizeTunnelMode(mode) != "legacy";
}

Task<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> newClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& config) {
  auto picked = pickClientTable(&config);
  if (!picked) co_return Fail(picked.error());
  co_return co_await NewHTTPMaskClientEarlyHandshake(
      newHTTPMaskEarlyCodecConfig(config, ClientAEADSeed(config.Key)), picked->table, picked->hint,
      picked->sendHint, kipUserHashFromKey(config.Key), kipFeatures);
}

Task<Result<std::unique_ptr<net::Conn>>> DialHTTPMaskTunnel(context::ContextPtr ctx,
                                                            std::string serverAddress,
                                                            const ProtocolConfig* config,
                                                            httpmask::TunnelDialFunc dial,
                                                            httpmask::TunnelUpgradeFunc upgrade) {
  if (config == nullptr) co_return Fail("config is required");
  if (config->DisableHTTPMask) co_return Fail("http mask is disabled");
  if (!isHTTPMaskTunnelMode(config->HTTPMaskMode))
    co_return Fail(
        fmt::format("http-mask-mode={:?} does not use http tunnel", config->HTTPMaskMode));
  httpmask::TunnelDialOptions options;
  if (upgrade) {
    auto early = co_await newClientHTTPMaskEarlyHandshake(*config);
    if (!early) co_return Fail(early.error());
    options.EarlyHandshake = std::move(*early);
  }
  options.Mode = config->HTTPMaskMode;
  options.TLSEnabled = config->HTTPMaskTLSEnabled;
  options.HostOverride = config->HTTPMaskHost;
  options.PathRoot = config->HTTPMaskPathRoot;
  options.AuthKey = ClientAEADSeed(config->Key);
  options.Upgrade = std::move(upgrade);
  options.Multiplex = config->HTTPMaskMultiplex;
  options.DialContext = std::move(dial);
  co_return co_await httpmask::DialTunnel(std::move(ctx), std::move(serverAddress),
                                          std::move(options));
}

std::shared_ptr<HTTPMaskTunnelServer> HTTPMaskTunnelServer::New(const ProtocolConfig* config,
                                                                bool passThroughOnReject) {
  auto s = std::make_shared<HTTPMaskTunnelServer>();
  s->cfg = config;
  if (config == nullptr) return s;
  s->own_ = std::shared_ptr<const ProtocolConfig>(std::shared_ptr<void>(), config);
  if (config->DisableHTTPMask || !isHTTPMaskTunnelMode(config->HTTPMaskMode)) return s;
  httpmask::TunnelServerOptions options;
  options.mode = config->HTTPMaskMode;
  options.pathRoot = config->HTTPMaskPathRoot;
  options.authKey = ServerAEADSeed(config->Key);
  options.passThroughOnReject = passThroughOnReject;
  options.earlyHandshake = NewHTTPMaskServerEarlyHandshake(
      newHTTPMaskEarlyCodecConfig(*config, ServerAEADSeed(config->Key)),
      [](const std::string& userHash, std::chrono::system_clock::time_point now,
         const std::array<uint8_t, 16>& nonce) {
        return kipReplayProtector().allow(userHash, now, nonce);
      },
      config->TableList());
  s->ts = httpmask::TunnelServer::New(std::move(options));
  auto tunnelled = std::make_shared<ProtocolConfig>(*config);
  tunnelled->DisableHTTPMask = true;
  if (tunnelled->HandshakeTimeoutSeconds < 15) tunnelled->HandshakeTimeoutSeconds = 15;
  s->tunnelled_ = std::move(tunnelled);
  return s;
}

Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(
    std::unique_ptr<net::Conn> conn) {
  Wrapped out;
  if (!conn) {
    out.done = true;
    out.err = Error::New("nil conn");
    co_return out;
  }
  if (!ts) {
    out.conn = std::move(conn);
    out.config = own_;
    co_return out;
  }
  auto handled = co_await ts->HandleConn(std::move(conn));
  if (handled.err) {
    if (handled.conn) (void)handled.conn->Close();
    out.done = true;
    out.err = handled.err;
    co_return out;
  }
  switch (handled.result) {
    case httpmask::HandleResult::HandlePassThrough:
      out.conn = std::move(handled.conn);
      out.config = own_;
      break;
    case httpmask::HandleResult::HandleStartTunnel:
      out.conn = std::move(handled.conn);
      out.config = tunnelled_;
      break;
    case httpmask::HandleResult::HandleDone:
      out.done = true;
      break;
  }
  co_return out;
}

}  // namespace tessik::sudoku
