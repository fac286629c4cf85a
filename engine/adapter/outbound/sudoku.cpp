#include "adapter/outbound/sudoku.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/text/unicode.h"
#include "log/log.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/httpmask_tunnel.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/uot.h"

namespace tessik::outbound {

namespace {

std::string sudokuTrimmed(std::string_view s) {
  return std::string(text::TrimSpace(s));
}

std::string sudokuLowerTrimmed(std::string_view s) {
  std::string out = sudokuTrimmed(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Sudoku::Sudoku(const BaseParams& params, SudokuOption option)
    : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
}

Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const constant::Metadata& metadata) const {
  if (metadata.DstPort == 0 || !metadata.Valid()) {
    return Fail("invalid metadata for sudoku outbound");
  }
  sudoku::ProtocolConfig config = baseConf_;
  config.TargetAddress = metadata.RemoteAddress();
  if (auto st = config.ValidateClient(); !st) return Fail(st.error());
  return config;
}

Task<Result<std::unique_ptr<net::Conn>>> Sudoku::dialAndHandshake(
    context::ContextPtr ctx, const sudoku::ProtocolConfig& config) {
  if (!config.DisableHTTPMask && sudoku::isHTTPMaskTunnelMode(config.HTTPMaskMode)) {
    // The handshake runs over the tunnel with the mask off: the tunnel is the mask.
    auto inner = std::make_shared<sudoku::ProtocolConfig>(config);
    inner->DisableHTTPMask = true;
    auto dial = serverDial();
    auto upgrade =
        [inner](std::unique_ptr<net::Conn> tunnel) -> Task<Result<std::unique_ptr<net::Conn>>> {
      co_return co_await sudoku::ClientHandshake(std::move(tunnel), inner.get());
    };
    const int seconds = std::max(config.HandshakeTimeoutSeconds, 15);
    auto [bounded, cancel] = context::WithTimeout(ctx, std::chrono::seconds(seconds));
    Result<std::unique_ptr<net::Conn>> conn = Fail("no tunnel dialled");
    bool dialled = false;
    const std::string mode = sudokuLowerTrimmed(config.HTTPMaskMode);
    if (sudokuLowerTrimmed(config.HTTPMaskMultiplex) == "auto" && mode != "ws") {
      // One pool of HTTP connections for every tunnel to this server.
      if (auto client = getOrCreateHTTPMaskClient(config)) {
        sudoku::httpmask::TunnelDialOptions options;
        options.Mode = config.HTTPMaskMode;
        options.TLSEnabled = config.HTTPMaskTLSEnabled;
        options.HostOverride = config.HTTPMaskHost;
        options.PathRoot = config.HTTPMaskPathRoot;
        options.AuthKey = sudoku::ClientAEADSeed(config.Key);
        options.Upgrade = std::move(upgrade);
        options.Multiplex = config.HTTPMaskMultiplex;
        options.DialContext = std::move(dial);
        conn = co_await context::RunWithContext(bounded,
                                                (*client)->DialTunnel(bounded, std::move(options)));
        if (!conn) resetHTTPMaskClient();
        dialled = true;
      }
    }
    if (!dialled) {
      conn = co_await context::RunWithContext(
          bounded, sudoku::DialHTTPMaskTunnel(bounded, Addr(), &config, std::move(dial),
                                              std::move(upgrade)));
    }
    cancel();
    if (!conn) co_return Fail(Error::Wrap(conn.error(), fmt::format("{} connect error", Addr())));
    co_return std::move(*conn);
  }
  auto raw = co_await Base::DialServer(ctx);
  if (!raw) co_return Fail(raw.error());
  net::Conn* rawPtr = raw->get();
  Result<std::unique_ptr<net::Conn>> handshaken = Fail("sudoku handshake did not run");
  auto step = [&handshaken, &config, conn = std::move(*raw)]() mutable -> Task<Status> {
    handshaken = co_await sudoku::ClientHandshake(std::move(conn), &config);
    if (!handshaken) co_return Fail(handshaken.error());
    co_return Status{};
  };
  auto st = co_await RunHandshake(std::move(ctx), *rawPtr, "sudoku handshake", step());
  if (!st) {
    if (handshaken) (void)(*handshaken)->Close();
    co_return Fail(st.error());
  }
  co_return std::move(*handshaken);
}

Task<Result<std::unique_ptr<constant::Conn>>> Sudoku::DialContext(context::ContextPtr ctx,
                                                                  MetadataPtr metadata) {
  auto config = buildConfig(*metadata);
  if (!config) co_return Fail(config.error());
  if (sudokuLowerTrimmed(config->HTTPMaskMultiplex) == "on" && !config->DisableHTTPMask &&
      sudoku::isHTTPMaskTunnelMode(config->HTTPMaskMode)) {
    auto stream = co_await dialMultiplex(ctx, config->TargetAddress);
    if (!stream) co_return Fail(stream.error());
    co_return NewConn(std::move(*stream), *this);
  }
  auto conn = co_await dialAndHandshake(ctx, *config);
  if (!conn) co_return Fail(conn.error());
  auto address = sudoku::EncodeAddress(config->TargetAddress);
  if (!address) {
    (void)(*conn)->Close();
    co_return Fail(Error::WithCause("encode target address failed: " + address.error().Text(),
                                    address.error()));
  }
  auto st = co_await sudoku::WriteKIPMessage(conn->get(), sudoku::KIPTypeOpenTCP, *address);
  if (!st) {
    (void)(*conn)->Close();
    co_return Fail(
        Error::WithCause("send target address failed: " + st.error().Text(), st.error()));
  }
  co_return NewConn(std::move(*conn), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Sudoku::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto config = buildConfig(*metadata);
  if (!config) co_return Fail(config.error());
  auto conn = co_await dialAndHandshake(ctx, *config);
  if (!conn) co_return Fail(conn.error());
  auto st = co_await sudoku::WriteKIPMessage(conn->get(), sudoku::KIPTypeStartUoT, {});
  if (!st) {
    (void)(*conn)->Close();
    co_return Fail(Error::WithCause("start uot failed: " + st.error().Text(), st.error()));
  }
  auto packets = std::make_unique<sudoku::UoTPacketConn>(std::move(*conn));
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(packets)), *this);
}

sudoku::httpmask::TunnelDialFunc Sudoku::serverDial() const {
  // Tunnels and their pooled HTTP connections may outlive the adapter: the dial holds what it
  // needs, not the adapter.
  return
      [dialer = Dialer(), addr = Addr()](context::ContextPtr ctx, std::string,
                                         std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
        auto c = co_await dialer->DialContext(std::move(ctx), "tcp", addr);
        if (!c) co_return Fail(Error::Wrap(c.error(), addr + " connect error"));
        co_return std::move(*c);
      };
}

Task<Result<std::unique_ptr<net::Conn>>> Sudoku::dialMultiplex(context::ContextPtr ctx,
                                                               const std::string& target) {
  for (int round = 0; round < 2; ++round) {
    auto client = co_await getOrCreateMuxClient(ctx);
    if (!client) co_return Fail(client.error());
    auto stream = co_await (*client)->Dial(ctx, target);
    if (stream) co_return std::move(*stream);
    resetMuxClient();
  }
  co_return Fail("multiplex open stream failed");
}

Task<Result<std::shared_ptr<sudoku::MultiplexClient>>> Sudoku::getOrCreateMuxClient(
    context::ContextPtr ctx) {
  // Every proxied connection passes here, from every worker: a live client is taken without
  // queueing on the dial's lock, which only one dial of a new session needs.
  {
    std::lock_guard lock(muxClientMu_);
    if (muxClient_ && !muxClient_->IsClosed()) co_return muxClient_;
  }
  auto guard = co_await muxMu_.Lock();
  if (!guard) co_return Fail(guard.error());
  {
    std::lock_guard lock(muxClientMu_);
    if (muxClient_ && !muxClient_->IsClosed()) co_return muxClient_;
  }
  auto conn = co_await dialAndHandshake(ctx, baseConf_);
  if (!conn) co_return Fail(conn.error());
  auto started = co_await sudoku::StartMultiplexClient(std::move(*conn));
  if (!started) co_return Fail(started.error());
  std::shared_ptr<sudoku::MultiplexClient> client(std::move(*started));
  std::lock_guard lock(muxClientMu_);
  muxClient_ = client;
  co_return client;
}

void Sudoku::resetMuxClient() {
  std::shared_ptr<sudoku::MultiplexClient> old;
  {
    std::lock_guard lock(muxClientMu_);
    old = std::move(muxClient_);
  }
  if (old) (void)old->Close();
}

Result<std::shared_ptr<sudoku::httpmask::TunnelClient>> Sudoku::getOrCreateHTTPMaskClient(
    const sudoku::ProtocolConfig& config) {
  const std::string key = config.ServerAddress + "|" +
                          (config.HTTPMaskTLSEnabled ? "true" : "false") + "|" +
                          sudokuTrimmed(config.HTTPMaskHost);
  {
    std::lock_guard lock(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) return httpMaskClient_;
  }
  auto dial = serverDial();
  auto made = sudoku::httpmask::TunnelClient::New(config.ServerAddress, config.HTTPMaskTLSEnabled,
                                                  config.HTTPMaskHost, std::move(dial), 32);
  if (!made) return Fail(made.error());
  std::lock_guard lock(httpMaskMu_);
  if (httpMaskClient_ && httpMaskKey_ == key) {
    (*made)->CloseIdleConnections();
    return httpMaskClient_;
  }
  if (httpMaskClient_) httpMaskClient_->CloseIdleConnections();
  httpMaskClient_ = *made;
  httpMaskKey_ = key;
  return *made;
}

void Sudoku::resetHTTPMaskClient() {
  std::lock_guard lock(httpMaskMu_);
  if (httpMaskClient_) httpMaskClient_->CloseIdleConnections();
  httpMaskClient_.reset();
  httpMaskKey_.clear();
}

Status Sudoku::Close() {
  resetMuxClient();
  resetHTTPMaskClient();
  return {};
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& input) {
  const SudokuOption& option = input;
  if (option.Server.empty()) return Fail("server is required");
  if (option.Port < 1 || option.Port > 65535) return Fail(Errorf("invalid port: {}", option.Port));
  if (option.Key.empty()) return Fail("key is required");

  auto tableType = sudoku::NormalizeTableType(option.TableType);
  if (!tableType) return Fail(tableType.error());

  sudoku::ProtocolConfig conf;
  conf.Key = option.Key;
  conf.AEADMethod = option.AEADMethod.empty() ? "chacha20-poly1305" : option.AEADMethod;
  const auto padding = sudoku::paddingFromSettings(option.PaddingMin, option.PaddingMax);
  conf.PaddingMin = padding.min;
  conf.PaddingMax = padding.max;
  conf.EnablePureDownlink = option.EnablePureDownlink.value_or(true);
  conf.HandshakeTimeoutSeconds = 5;
  conf.DisableHTTPMask = option.HTTPMask.has_value() && !*option.HTTPMask;
  std::string mode = option.HTTPMaskMode.empty() ? "legacy" : option.HTTPMaskMode;
  conf.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
  conf.HTTPMaskHost = option.HTTPMaskHost;
  conf.HTTPMaskPathRoot = sudokuTrimmed(option.PathRoot);
  conf.HTTPMaskMultiplex = option.HTTPMaskMultiplex.empty() ? "off" : option.HTTPMaskMultiplex;
  if (const auto& block = option.HTTPMaskOptions) {
    conf.DisableHTTPMask = block->Disable;
    conf.HTTPMaskTLSEnabled = block->TLS;
    conf.HTTPMaskHost = block->Host;
    if (!sudokuTrimmed(block->PathRoot).empty())
      conf.HTTPMaskPathRoot = sudokuTrimmed(block->PathRoot);
    conf.HTTPMaskMultiplex =
        sudokuTrimmed(block->Multiplex).empty() ? "off" : sudokuTrimmed(block->Multiplex);
    if (!block->Mode.empty()) mode = block->Mode;
  }
  conf.HTTPMaskMode = mode;
  const std::string addr = ServerAddr(option.Server, option.Port);
  conf.ServerAddress = addr;

  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(option.Key), *tableType,
                                                    option.CustomTable, option.CustomTables);
  if (!tables) {
    return Fail(
        Error::WithCause("build table(s) failed: " + tables.error().Text(), tables.error()));
  }
  conf.SetTables(std::move(*tables));

  if (sudoku::ClientAEADSeed(option.Key) == sudokuLowerTrimmed(option.Key) &&
      sudokuTrimmed(option.Key).size() == 64) {
    // A private key whose bytes also read as a point is taken as that public key: the server,
    // holding the private key's real public key, would then refuse every handshake silently.
    log::Warnln(
        "[Sudoku] {}: the 32-byte key is used as a public key; a private key whose "
        "bytes also read as a point would not match the server's",
        option.Name);
  }
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Sudoku, true);
  auto s = std::make_shared<Sudoku>(params, option);
  s->baseConf_ = std::move(conf);
  return s;
}

}  // namespace tessik::outbound
