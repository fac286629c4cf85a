#include "adapter/outbound/mieru.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "log/log.h"

namespace tessik::outbound {

namespace {

constexpr std::string_view kMieruMultiplexingLevels[] = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF",
                                                         "MULTIPLEXING_LOW", "MULTIPLEXING_MIDDLE",
                                                         "MULTIPLEXING_HIGH"};
constexpr std::string_view kMieruHandshakeModes[] = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD",
                                                     "HANDSHAKE_NO_WAIT"};

template <size_t N>
std::optional<int> mieruEnumIndex(const std::string_view (&names)[N], std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool mieruParseDecimal(std::string_view text, int& out) {
  if (text.empty() || text.size() > 9) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view text) {
  const size_t dash = text.find('-');
  int begin = 0;
  int end = 0;
  if (dash == std::string_view::npos || !mieruParseDecimal(text.substr(0, dash), begin) ||
      !mieruParseDecimal(text.substr(dash + 1), end)) {
    return Fail("invalid port-range format");
  }
  if (begin < 1 || begin > 65535) return Fail("begin port must be between 1 and 65535");
  if (end < 1 || end > 65535) return Fail("end port must be between 1 and 65535");
  if (end < begin) return Fail("begin port must be less than or equal to end port");
  return std::pair{begin, end};
}

Status validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail("name is empty");
  if (o.Server.empty()) return Fail("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Fail("either port or port-range must be set");
  if (o.Port != 0 && !o.PortRange.empty()) {
    return Fail("port and port-range cannot be set at the same time");
  }
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) {
    return Fail("port must be between 1 and 65535");
  }
  if (!o.PortRange.empty()) {
    if (auto range = beginAndEndPortFromPortRange(o.PortRange); !range) {
      return Fail(range.error());
    }
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail("transport must be TCP or UDP");
  if (o.UserName.empty()) return Fail("username is empty");
  if (o.Password.empty()) return Fail("password is empty");
  if (!o.Multiplexing.empty() && !mieruEnumIndex(kMieruMultiplexingLevels, o.Multiplexing)) {
    return Fail(Errorf("invalid multiplexing level: {}", o.Multiplexing));
  }
  if (!o.HandshakeMode.empty() && !mieruEnumIndex(kMieruHandshakeModes, o.HandshakeMode)) {
    return Fail(Errorf("invalid handshake mode: {}", o.HandshakeMode));
  }
  if (!o.TrafficPattern.empty()) return mieru::ValidateTrafficPattern(o.TrafficPattern);
  return {};
}

Result<MieruClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto st = validateMieruOption(o); !st) {
    return Fail(
        Error::WithCause("failed to validate mieru option: " + st.error().Text(), st.error()));
  }
  MieruClientConfig c;
  c.profileName = o.Name;
  c.user = o.UserName;
  c.password = o.Password;
  c.server = o.Server;
  c.serverIsIP = net::IpAddr::Parse(o.Server).has_value();
  c.transport = o.Transport;
  if (!o.PortRange.empty()) {
    const auto range = beginAndEndPortFromPortRange(o.PortRange);
    c.portRange = o.PortRange;
    c.firstPort = static_cast<uint16_t>(range->first);
    c.lastPort = static_cast<uint16_t>(range->second);
  } else {
    c.port = o.Port;
    c.firstPort = c.lastPort = static_cast<uint16_t>(o.Port);
  }
  c.multiplexing = mieruEnumIndex(kMieruMultiplexingLevels, o.Multiplexing);
  c.handshakeMode = mieruEnumIndex(kMieruHandshakeModes, o.HandshakeMode);
  c.trafficPattern = o.TrafficPattern;
  if (!o.TrafficPattern.empty()) c.pattern = *mieru::DecodeTrafficPattern(o.TrafficPattern);
  return c;
}

Mieru::Mieru(const BaseParams& params, MieruOption option, MieruClientConfig config)
    : Base(params), option_(std::move(option)), config_(std::move(config)) {
  SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
  static constexpr size_t kSessionsByLevel[] = {4, 1, 4, 16, 64};
  maxSessions_ = kSessionsByLevel[config_.multiplexing.value_or(0)];
}

uint16_t Mieru::drawPort() const {
  if (config_.lastPort <= config_.firstPort) return config_.firstPort;
  return static_cast<uint16_t>(config_.firstPort +
                               mieru::RandomU32() % (config_.lastPort - config_.firstPort + 1u));
}

Task<Result<std::shared_ptr<mieru::Underlay>>> Mieru::dialUnderlay(context::ContextPtr ctx) {
  const std::string address = ServerAddr(config_.server, drawPort());
  auto raw = co_await Dialer()->DialContext(ctx, "tcp", address);
  if (!raw) co_return Fail(Error::Wrap(raw.error(), address + " connect error"));
  const auto key =
      mieru::KeyAt(mieru::HashPassword(config_.password, config_.user), mieru::UnixSeconds());
  auto executor = co_await asio::this_coro::executor;
  co_return mieru::Underlay::Client(std::move(*raw), key, config_.user, executor, config_.pattern);
}

Task<Result<std::shared_ptr<mieru::PacketUnderlay>>> Mieru::dialPacketUnderlay(
    context::ContextPtr ctx) {
  // The server's name is resolved here (the stream dialer resolves it for TCP).
  const std::string address = ServerAddr(config_.server, drawPort());
  auto server = co_await resolveUDPAddr(ctx, "udp", address, Prefer());
  if (!server) {
    co_return Fail(Error::WithCause(
        fmt::format("{} connect error: can't resolve ip: {}", address, server.error().Text()),
        server.error()));
  }
  auto pc = co_await Dialer()->ListenPacket(ctx, "udp", "", server->ToSocks());
  if (!pc) co_return Fail(Error::Wrap(pc.error(), address + " connect error"));
  const auto key =
      mieru::KeyAt(mieru::HashPassword(config_.password, config_.user), mieru::UnixSeconds());
  auto executor = co_await asio::this_coro::executor;
  co_return mieru::PacketUnderlay::Client(std::move(*pc), *server, key, config_.user, executor,
                                          config_.pattern);
}

template <typename U>
std::shared_ptr<U> Mieru::pooled(std::vector<std::weak_ptr<U>>& pool) {
  // Every connection is listed, so that Close reaches it; only a level above off shares one.
  std::lock_guard lock(poolMu_);
  std::erase_if(pool, [](const std::weak_ptr<U>& w) {
    auto u = w.lock();
    return !u || u->Broken();
  });
  for (const auto& w : pool) {
    auto u = w.lock();
    if (maxSessions_ > 1 && u && u->Sessions() < maxSessions_) return u;
  }
  return nullptr;
}

Task<Result<std::unique_ptr<net::Conn>>> Mieru::newSession(context::ContextPtr ctx) {
  const auto mode =
      config_.handshakeMode == 2 ? mieru::HandshakeMode::NoWait : mieru::HandshakeMode::Standard;
  auto openOn = [&](auto& pool, auto dial) -> Task<Result<std::unique_ptr<net::Conn>>> {
    if (auto u = pooled(pool)) {
      auto session = co_await u->Open(mode);
      // A pooled connection that closed meanwhile gives way to a new one.
      if (session || !u->Broken()) co_return session;
    }
    auto fresh = co_await dial();
    if (!fresh) co_return Fail(fresh.error());
    {
      std::lock_guard lock(poolMu_);
      pool.push_back(*fresh);
    }
    co_return co_await (*fresh)->Open(mode);
  };
  if (config_.transport == "UDP") {
    co_return co_await openOn(packetPool_, [&] { return dialPacketUnderlay(ctx); });
  }
  co_return co_await openOn(pool_, [&] { return dialUnderlay(ctx); });
}

Task<Result<std::unique_ptr<net::Conn>>> Mieru::openSession(context::ContextPtr ctx,
                                                            uint8_t command,
                                                            const socks5::Addr& target) {
  auto step = [this, ctx, command, target]() -> Task<Result<std::unique_ptr<net::Conn>>> {
    auto session = co_await newSession(ctx);
    if (!session) co_return Fail(session.error());
    if (auto st = co_await mieru::WriteRequest(**session, command, target); !st) {
      co_return Fail(st.error());
    }
    if (auto st = co_await mieru::ReadReply(**session); !st) co_return Fail(st.error());
    co_return std::move(*session);
  };
  auto opened = co_await context::RunWithContext(ctx, step());
  if (!opened) {
    co_return Fail(Error::WithCause(
        fmt::format("dial to {} failed: {}", target.String(), opened.error().Text()),
        opened.error()));
  }
  co_return std::move(*opened);
}

Status Mieru::Close() {
  std::vector<std::weak_ptr<mieru::Underlay>> pool;
  std::vector<std::weak_ptr<mieru::PacketUnderlay>> packetPool;
  {
    std::lock_guard lock(poolMu_);
    pool.swap(pool_);
    packetPool.swap(packetPool_);
  }
  for (const auto& w : pool) {
    if (auto u = w.lock()) (void)u->Close();
  }
  for (const auto& w : packetPool) {
    if (auto u = w.lock()) (void)u->Close();
  }
  return {};
}

Task<Result<std::unique_ptr<constant::Conn>>> Mieru::DialContext(context::ContextPtr ctx,
                                                                 MetadataPtr metadata) {
  const socks5::Addr target(serializesSocksAddr(*metadata));
  auto session = co_await openSession(std::move(ctx), socks5::CmdConnect, target);
  if (!session) co_return Fail(session.error());
  co_return NewConn(std::move(*session), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Mieru::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  const socks5::Addr target = socks5::AddrFromStdAddrPort(metadata->DstIP, metadata->DstPort);
  auto session = co_await openSession(std::move(ctx), socks5::CmdUDPAssociate, target);
  if (!session) co_return Fail(session.error());
  auto packets = std::make_unique<mieru::AssociationPacketConn>(std::move(*session));
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(packets)), *this);
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto config = buildMieruClientConfig(option);
  if (!config) {
    return Fail(Error::WithCause("failed to build mieru client config: " + config.error().Text(),
                                 config.error()));
  }
  const std::string addr = ServerAddr(option.Server, config->firstPort);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Mieru, option.UDP);
  return std::make_shared<Mieru>(params, option, std::move(*config));
}

}  // namespace tessik::outbound
