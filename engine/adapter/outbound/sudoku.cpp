#include "adapter/outbound/sudoku.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/text/unicode.h"
#include "log/log.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/httpmask_tunnel.h"
#include "transport/sudoku/kip.h"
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
    auto dial = [this](context::ContextPtr dialCtx, std::string,
                       std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
      co_return co_await Base::DialServer(std::move(dialCtx));
    };
    auto upgrade =
        [inner](std::unique_ptr<net::Conn> tunnel) -> Task<Result<std::unique_ptr<net::Conn>>> {
      co_return co_await sudoku::ClientHandshake(std::move(tunnel), inner.get());
    };
    const int seconds = std::max(config.HandshakeTimeoutSeconds, 15);
    auto [bounded, cancel] = context::WithTimeout(ctx, std::chrono::seconds(seconds));
    auto conn = co_await context::RunWithContext(
        bounded,
        sudoku::DialHTTPMaskTunnel(bounded, Addr(), &config, std::move(dial), std::move(upgrade)));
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
