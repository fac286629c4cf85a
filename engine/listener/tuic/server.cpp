#include "listener/tuic/server.h"

#include <boost/asio/ip/udp.hpp>
#include <unordered_map>

#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/pool/frames.h"
#include "common/utils/uuid.h"
#include "component/ca/ca.h"
#include "component/ntp/ntp.h"
#include "listener/inner/udp_listen.h"
#include "listener/sing/handler.h"
#include "log/log.h"
#include "transport/tuic/v5/server.h"

namespace tessik::listener::tuic {

namespace {

namespace tt = ::tessik::tuic;

// The listener's additions with each configured user's own last (what a hand-off adds for
// its user), made once: a packet then copies neither them nor its user's name.
using AdditionsByUser = std::unordered_map<std::string, tessik::inbound::Additions>;

// The metadata this thread last built for a packet, kept for the next ones: an association's
// packets are handed on one after another on its drain's thread, mostly to one destination,
// and the tunnel changes a packet's metadata only in ways that hold for the next packets too
// (or on a copy, when a flow starts). Building it anew cost each packet about ten allocations.
// The key and the additions are compared by identity: both are held while an association's
// packets pass (the additions by the listener, for the listener's life).
struct RecentMetadata {
  std::shared_ptr<const std::string> key;
  const tessik::inbound::Additions* additions = nullptr;
  socks5::Addr target;
  constant::MetadataPtr metadata;
};
thread_local RecentMetadata tRecent;

constant::MetadataPtr PacketMetadata(const socks5::Addr& target, const constant::UDPPacket& packet,
                                     const tessik::inbound::Additions& additions) {
  return tessik::inbound::NewPacket(target.Bytes(), packet, constant::Type::TUIC, additions);
}

constant::MetadataPtr RecentPacketMetadata(const socks5::Addr& target,
                                           const constant::UDPPacket& packet,
                                           const tessik::inbound::Additions& additions) {
  auto key = packet.SharedKey();
  RecentMetadata& recent = tRecent;
  if (key == nullptr || recent.key != key || recent.additions != &additions ||
      !(recent.target == target)) {
    recent.metadata = PacketMetadata(target, packet, additions);
    recent.key = std::move(key);
    recent.additions = &additions;
    recent.target = target;
  }
  return recent.metadata;
}

// The server's UDP hand-over answers with a status; the packet's own fate is the tunnel's. It
// goes to its flow (each association is a flow of its own) right here, on the association's
// worker, which the server gave it and which hands the association's packets over in order:
// the flows of one connection go out on several workers at once, and none passes a worker
// queue on its way. Both references are the server's handler's (its captures) or the
// caller's, which outlive the task: the association's drain awaits each hand-off. One comes
// and goes with every packet: its frame is from the worker's cache. `additions` that live as
// long as the listener (`recent`) let the packet share the metadata of the one before it.
Task<Status> HandOffTuicPacketOf(pool::PooledFrame, const TunnelPtr& tunnel,
                                 const tessik::inbound::Additions& additions, bool recent,
                                 socks5::Addr target, std::unique_ptr<constant::UDPPacket> packet) {
  auto metadata = recent ? RecentPacketMetadata(target, *packet, additions)
                         : PacketMetadata(target, *packet, additions);
  co_await tunnel->HandOffUDPPacketHere(std::move(packet), std::move(metadata));
  co_return Status{};
}

// As above for a user not in the table (version 4 has none): the listener's additions and the
// user's own.
Task<Status> HandOffTuicPacket(TunnelPtr tunnel, tessik::inbound::Additions additions,
                               socks5::Addr target, std::unique_ptr<constant::UDPPacket> packet,
                               std::string user) {
  if (!user.empty()) additions.push_back(tessik::inbound::WithInUser(std::move(user)));
  co_return co_await HandOffTuicPacketOf({}, tunnel, additions, false, std::move(target),
                                         std::move(packet));
}

// Every worker of the process: a listener's connections are spread over them.
std::vector<asio::any_io_executor> TuicServerWorkers() {
  std::vector<asio::any_io_executor> all;
  auto& workers = Workers::Default();
  for (size_t i = 0; i < workers.Size(); ++i) all.push_back(workers.At(i).get_executor());
  return all;
}

constexpr size_t kMaxFrame = 1400;

bool UsesV4(const config::TuicServer& config) {
  return !config.Token.empty();
}

Task<void> Serve(Task<Status> serve) {
  (void)co_await std::move(serve);
}

}  // namespace

Sizes SizesOf(const config::TuicServer& config) {
  const size_t overhead = UsesV4(config) ? tt::v4::kPacketOverhead : tt::v5::kPacketOverhead;
  const size_t relay =
      config.MaxUdpRelayPacketSize > 0 ? static_cast<size_t>(config.MaxUdpRelayPacketSize) : 1500;
  const size_t frame = std::min(relay + overhead, kMaxFrame);
  return {frame - overhead, frame};
}

Listener::~Listener() {
  (void)Close();
}

Status Listener::Close() {
  Status result = {};
  for (auto& server : servers_) {
    if (auto st = server->Close(); !st) result = st;
  }
  servers_.clear();
  return result;
}

Result<std::unique_ptr<Listener>> Listener::New(const config::TuicServer& config, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-TUIC");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::TUIC,
      .Additions = additions,
      .MuxOption = {},
  });
  if (!handler) return Fail(handler.error());

  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Clock = [] { return ntp::Now(); };
  settings->MinVersion = tls::VersionTLS13;
  auto loader =
      ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey, ca::EnginePathPolicy());
  if (!loader) return Fail(loader.error());
  settings->GetCertificate = [loader =
                                  *loader](const tls::ClientHelloInfo&) -> Result<tls::KeyPairPtr> {
    return loader();
  };
  settings->NextProtos = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;

  const Sizes sizes = SizesOf(config);
  tt::ServerOption option;
  option.tls = settings;
  option.quic.maxIdleTimeout =
      std::chrono::milliseconds(config.MaxIdleTime > 0 ? config.MaxIdleTime : 15000);
  option.quic.maxIncomingStreams = (uint64_t{1} << 32) - 1;
  option.quic.maxIncomingUniStreams = (uint64_t{1} << 32) - 1;
  option.quic.enableDatagrams = true;
  option.quic.maxDatagramFrameSize = sizes.maxDatagramFrameSize + tt::kDatagramFrameHeader;
  // 0-RTT from returning clients; a ticket is redeemed once, so a replayed flight's early
  // data (version 4's static token, the Connects behind it) is refused, never served twice.
  option.quic.allow0Rtt = true;
  option.quic.disableMigration = true;
  option.quic.initialStreamWindow = 1572864;
  option.quic.maxStreamWindow = 15728640;
  option.quic.initialConnectionWindow = 6710886;
  option.quic.maxConnectionWindow = 67108864;
  option.quic.packetSize =
      static_cast<uint16_t>(std::clamp<size_t>(sizes.maxDatagramFrameSize + 40, 1252, 1452));
  option.authenticationTimeout = std::chrono::milliseconds(
      config.AuthenticationTimeout > 0 ? config.AuthenticationTimeout : 1000);
  option.maxUdpRelayPacketSize = sizes.maxUdpRelayPacketSize;
  option.congestionController = config.CongestionController;
  option.cwnd = config.CWND > 0 ? config.CWND : 32;
  for (const auto& token : config.Token) option.tokens.push_back(tt::v4::GenTKN(token));
  for (const auto& [text, password] : config.Users) {
    tt::v5::Uuid uuid{};
    if (auto parsed = utils::UUID::FromString(text)) {
      uuid = parsed->bytes;
    } else {
      log::Warnln("tuic: user {:?} is no UUID; it stands for the all-zero UUID", text);
    }
    option.users[uuid] = password;
  }
  auto byUser = std::make_shared<AdditionsByUser>();
  (*byUser)[""] = additions;  // version 4 names no user
  for (const auto& [uuid, password] : option.users) {
    auto& own = (*byUser)[tt::v5::UuidText(uuid)];
    own = additions;
    own.push_back(tessik::inbound::WithInUser(tt::v5::UuidText(uuid)));
  }
  auto shared = *handler;
  option.handleTcp = [shared](std::unique_ptr<net::Conn> conn, socks5::Addr target,
                              std::string user) -> Status {
    tessik::inbound::Additions extra;
    if (!user.empty()) extra.push_back(tessik::inbound::WithInUser(std::move(user)));
    // On the worker the stream names, one beside its QUIC connection's: round-robin put a
    // relay on the connection's own worker now and then, which then did both in turns.
    auto* placed = net::FindCapability<net::HomeWorker>(conn.get());
    auto executor = placed != nullptr ? placed->HomeExecutor() : Workers::Default().Next();
    Spawn(executor, [shared, target, c = std::move(conn), extra]() mutable -> Task<void> {
      co_await shared->HandleSocket(target, std::move(c), std::move(extra));
    });
    return {};
  };
  option.handleUdp = [tunnel, additions, byUser = std::shared_ptr<const AdditionsByUser>(byUser)](
                         socks5::Addr target, std::unique_ptr<constant::UDPPacket> packet,
                         const std::string& user) {
    if (auto own = byUser->find(user); own != byUser->end()) {
      return HandOffTuicPacketOf({}, tunnel, own->second, true, std::move(target),
                                 std::move(packet));
    }
    return HandOffTuicPacket(tunnel, additions, std::move(target), std::move(packet), user);
  };

  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  size_t start = 0;
  const std::string& listen = config.Listen;
  while (start <= listen.size()) {
    size_t comma = listen.find(',', start);
    if (comma == std::string::npos) comma = listen.size();
    const std::string address = listen.substr(start, comma - start);
    start = comma + 1;
    auto executor = Workers::Default().Next();
    auto socket = inner::ListenUdp(address, executor);
    if (!socket) return Fail(socket.error());  // ~Listener closes what was opened
    // Its connections are spread over every worker.
    auto server = tt::Server::New(option, executor, std::move(*socket), TuicServerWorkers());
    if (!server) return Fail(server.error());
    listener->addrs_.push_back((*server)->Addr());
    Spawn(executor, Serve((*server)->Serve()));
    listener->servers_.push_back(std::move(*server));
  }
  return listener;
}

}  // namespace tessik::listener::tuic
