#include "listener/socks/server.h"

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/net/copy.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "common/sockopt/reuseaddr.h"
#include "log/log.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::socks {

namespace {

// The live UDP associations of the whole process: a count per (client IP, local port), so a
// client with several control connections stays associated until the last one ends.
struct Associations {
  std::mutex mu;  // guards counts; taken by control connections and the relays' read loops
  std::map<std::pair<net::IpAddr, uint16_t>, int> counts;
};

Associations& associations() {
  static auto* a = new Associations();  // read by relay tasks until the process ends
  return *a;
}

void Associate(const net::IpAddr& ip, uint16_t port) {
  auto& a = associations();
  std::lock_guard lock(a.mu);
  ++a.counts[{ip.Unmap(), port}];
}

// The association of a control connection: its client's address and the listener's port.
struct Association {
  net::IpAddr ip;
  uint16_t localPort = 0;
};

Association Associate(const net::Conn& control) {
  net::Addr remote = control.RemoteAddr();
  Association association{remote.IsIp() ? remote.Ip().Unmap() : net::IpAddr(),
                          control.LocalAddr().Port()};
  Associate(association.ip, association.localPort);
  return association;
}

void Dissociate(const net::IpAddr& ip, uint16_t port) {
  auto& a = associations();
  std::lock_guard lock(a.mu);
  auto it = a.counts.find({ip.Unmap(), port});
  if (it != a.counts.end() && --it->second <= 0) a.counts.erase(it);
}

bool Associated(const net::IpAddr& ip, uint16_t port) {
  auto& a = associations();
  std::lock_guard lock(a.mu);
  return a.counts.contains({ip.Unmap(), port});
}

// The metadata of an accepted stream, with the inbound user last over what the listener's
// additions set (empty when none was checked), without a copy of the listener's list.
constant::MetadataPtr NewStream(std::span<const uint8_t> target, const net::Conn& conn,
                                constant::Type type, const tessik::inbound::Additions& additions,
                                std::string user) {
  auto metadata = tessik::inbound::NewSocket(target, conn, type, additions);
  metadata->InUser = std::move(user);
  return metadata;
}

Task<void> HandleConn(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                      tessik::inbound::Additions additions) {
  return ServeByFirstByte(std::move(conn), std::move(tunnel), std::move(store),
                          std::move(additions), nullptr);
}

// One received datagram as the tunnel takes it; replies leave through the relay's socket.
class Packet final : public stream::ReceivedPacket {
 public:
  using ReceivedPacket::ReceivedPacket;
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    co_return Send(payload, from);
  }

 private:
  Result<size_t> Send(std::span<const uint8_t> payload, const net::Addr& from) {
    auto datagram = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(from), payload);
    if (!datagram) return Fail(datagram.error());
    return socket_->SendTo(*datagram, from_);
  }
};

// The SOCKS5 handshake's view of a client connection: reads pass through; the success reply
// to the request is held until Release. A client may send its first datagram the moment it
// reads that reply, so an association must be in place before it goes. The answers before it
// (method, authentication) wait as long as the client's next bytes are already buffered: a
// client that sends its greeting and request at once then gets all answers in one segment
// instead of one each; a read that has to wait for the client sends them first.
class HeldReplyConn final : public net::Conn {
  // Room for the answers to an IP request in place: most handshakes then allocate nothing.
  using Answers = boost::container::small_vector<uint8_t, 32>;

 public:
  explicit HeldReplyConn(net::Conn& conn)
      : conn_(conn),
        buffered_(dynamic_cast<net::BufferedConn*>(&conn)),
        socket_(dynamic_cast<net::TcpConn*>(net::UnwrapWriter(&conn))) {}
  // Mostly the bytes are buffered already: the read is then the connection's own, without a
  // task frame of this wrapper's on every field of the handshake.
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (!early_.empty() && (buffered_ == nullptr || buffered_->Buffered() == 0)) {
      return FlushThenRead(buffer);
    }
    return conn_.Read(buffer);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    Queue(bytes);
    return Written(bytes.size());
  }
  // What Write does, without a task.
  void Queue(std::span<const uint8_t> bytes) {
    // The method and authentication answers are two bytes; the request's answer is VER, REP,
    // RSV and an address.
    bool reply = bytes.size() >= 7 && bytes[0] == 5 && bytes[1] == 0 && bytes[2] == 0;
    auto& into = reply && held_.empty() ? held_ : early_;
    into.insert(into.end(), bytes.begin(), bytes.end());
  }
  Status Close() override { return conn_.Close(); }
  net::Addr LocalAddr() const override { return conn_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_.RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_.SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_.SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_.SetWriteDeadline(t); }

  // Writes the answers not yet sent, without the held reply: what a client that fails the
  // handshake gets before the connection closes.
  Task<Status> Flush() { return Send(early_); }

  // Writes the answers not yet sent and the held reply, in one write.
  Task<Status> Release() {
    Unhold();
    return Send(early_);
  }
  // Release when the socket takes everything at once, without a task; false leaves what it did
  // not take to Release.
  bool ReleaseNow() {
    Unhold();
    if (socket_ == nullptr || early_.empty()) return early_.empty();
    size_t sent = socket_->WriteNow({early_.data(), early_.size()});
    early_.erase(early_.begin(), early_.begin() + static_cast<ptrdiff_t>(sent));
    return early_.empty();
  }

 private:
  static net::Awaitable<Result<size_t>> Written(size_t n) { co_return n; }
  net::Awaitable<Result<size_t>> FlushThenRead(std::span<uint8_t> buffer) {
    if (auto s = co_await Flush(); !s) co_return Fail(s.error());
    co_return co_await conn_.Read(buffer);
  }
  void Unhold() {
    early_.insert(early_.end(), held_.begin(), held_.end());
    held_.clear();
  }
  Task<Status> Send(Answers& bytes) {
    if (bytes.empty()) co_return Status{};
    // A few bytes, which a socket takes at once: then without a trip through the worker's queue.
    std::span<const uint8_t> all(bytes.data(), bytes.size());
    size_t sent = socket_ != nullptr ? socket_->WriteNow(all) : 0;
    if (sent < bytes.size()) {
      auto n = co_await conn_.Write(all.subspan(sent));
      if (!n) {
        bytes.clear();
        co_return Fail(n.error());
      }
    }
    bytes.clear();
    co_return Status{};
  }
  net::Conn& conn_;
  net::BufferedConn* buffered_;
  net::TcpConn* socket_;  // the socket beneath, when writes reach it unchanged
  Answers early_;
  Answers held_;
};

constexpr uint8_t kMethodUserPass = 2;

// A greeting and request whose every byte the client sent at once (they are buffered), read as
// the handshake reads them.
struct BufferedRequest {
  size_t length = 0;
  uint8_t command = 0;
  socks5::Addr target;
};

// The greeting and request at the start of `bytes`, when they are whole and the handshake
// would answer them with no authentication and a success reply: no authenticator, not the lone
// user-name method, CONNECT or UDP ASSOCIATE to an address of a known type. Anything else is
// left to the handshake itself, with every byte still unread.
std::optional<BufferedRequest> ParseBuffered(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes.size() < 2 + size_t{bytes[1]} + 3) return std::nullopt;
  size_t methods = bytes[1];
  if (methods == 1 && bytes[2] == kMethodUserPass) return std::nullopt;
  auto request = bytes.subspan(2 + methods);
  BufferedRequest parsed;
  parsed.command = request[1];
  if (parsed.command != socks5::CmdConnect && parsed.command != socks5::CmdUDPAssociate) {
    return std::nullopt;
  }
  parsed.target = socks5::SplitAddr(request.subspan(3));
  if (parsed.target.empty()) return std::nullopt;
  parsed.length = 2 + methods + 3 + parsed.target.size();
  return parsed;
}

// The handshake of a client whose greeting and request are buffered, answered from the buffer
// without a task per field: the same answers (queued on `answers`) and the same outcome (into
// `result`) as socks5::ServerHandshake. False when the handshake itself must run.
bool AnswerBuffered(net::Conn& conn, HeldReplyConn& answers,
                    std::optional<socks5::ServerHandshakeResult>& result) {
  auto* buffered = dynamic_cast<net::BufferedConn*>(&conn);
  if (buffered == nullptr || buffered->Reader() == nullptr) return false;
  auto parsed = ParseBuffered(buffered->Reader()->BufferedBytes());
  if (!parsed) return false;
  socks5::Addr bound = socks5::ParseAddrToSocksAddr(conn.LocalAddr());
  if (bound.empty()) return false;
  buffered->Reader()->DiscardBuffered(parsed->length);
  static constexpr uint8_t kNoAuth[2] = {5, 0};
  answers.Queue(kNoAuth);
  uint8_t reply[3 + socks5::MaxAddrLen] = {5, 0, 0};
  std::memcpy(reply + 3, bound.data(), bound.size());
  answers.Queue({reply, 3 + bound.size()});
  result.emplace();
  result->target = parsed->target;
  result->command = parsed->command;
  return true;
}

// The handshake itself, its outcome into `result`: the caller's frame then holds one outcome,
// not a copy per way of making it.
Task<void> Handshake(HeldReplyConn& answers, const tessik::auth::Authenticator* authenticator,
                     std::optional<socks5::ServerHandshakeResult>& result) {
  result = co_await socks5::ServerHandshake(answers, authenticator);
}

// The association lives as long as its control connection; what the client sends on it is read
// and dropped. In a frame of its own: its buffer would make every CONNECT's frame larger.
Task<void> HoldAssociation(std::unique_ptr<net::Conn> conn, Association association) {
  (void)conn->SetDeadline(net::kNoDeadline);
  uint8_t sink[512];
  for (;;) {
    auto n = co_await conn->Read(sink);
    if (!n) break;
  }
  Dissociate(association.ip, association.localPort);
  (void)conn->Close();
}

// The metadata of a CONNECT stream. A user name counts as the inbound user only when an
// authenticator verified it (not when any pair passes because the listener has no users).
constant::MetadataPtr NewSocks5Stream(const socks5::ServerHandshakeResult& hs,
                                      const net::Conn& conn,
                                      const tessik::inbound::Additions& additions,
                                      bool authenticated) {
  return NewStream(hs.target.Bytes(), conn, constant::Type::SOCKS5, additions,
                   authenticated ? hs.user : std::string());
}

// What the handshake needed of the listener, let go before the tunnel takes the stream: this
// frame stays for the whole relay, and with it the copy of the listener's list (a few hundred
// bytes on every idle stream) and the counts of the shared store.
void LetGo(tessik::inbound::Additions& additions, auth::AuthStorePtr& store,
           auth::AuthenticatorPtr& authenticator) {
  tessik::inbound::Additions().swap(additions);
  store.reset();
  authenticator.reset();
}

}  // namespace

Task<void> ServeByFirstByte(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel,
                            auth::AuthStorePtr store, tessik::inbound::Additions additions,
                            stream::ProtocolHandler other) {
  conn = net::BufferedConn::New(std::move(conn));
  auto* buffered = static_cast<net::BufferedConn*>(conn.get());
  uint8_t version;
  if (auto now = buffered->PeekBuffered(); !now.empty()) {
    version = now[0];
  } else {
    auto first = co_await buffered->Peek(1);
    if (!first) {
      (void)conn->Close();
      co_return;
    }
    version = (*first)[0];
  }
  if (version == 4) {
    co_await HandleSocks4(std::move(conn), std::move(tunnel), std::move(store),
                          std::move(additions));
  } else if (version == 5) {
    co_await HandleSocks5(std::move(conn), std::move(tunnel), std::move(store),
                          std::move(additions));
  } else if (other != nullptr) {
    co_await other(std::move(conn), std::move(tunnel), std::move(store), std::move(additions));
  } else {
    (void)conn->Close();
  }
}

Task<void> HandleSocks4(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                        tessik::inbound::Additions additions) {
  auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks4::ServerHandshake(*conn, authenticator.get());
  if (!hs.status) {
    (void)conn->Close();
    co_return;
  }
  auto target = socks5::ParseAddr(hs.addr);
  if (target.empty()) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetDeadline(net::kNoDeadline);
  // A user id counts as the inbound user only when an authenticator checked it.
  auto metadata = NewStream(target.Bytes(), *conn, constant::Type::SOCKS4, additions,
                            authenticator ? hs.user : std::string());
  LetGo(additions, store, authenticator);
  co_await stream::HandOver(std::move(tunnel), std::move(conn), std::move(metadata));
}

Task<void> HandleSocks5(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                        tessik::inbound::Additions additions) {
  auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  HeldReplyConn handshake(*conn);
  std::optional<socks5::ServerHandshakeResult> outcome;
  if (authenticator != nullptr || !AnswerBuffered(*conn, handshake, outcome)) {
    co_await Handshake(handshake, authenticator.get(), outcome);
  }
  socks5::ServerHandshakeResult& hs = *outcome;
  if (!hs.status) {
    (void)co_await handshake.Flush();
    (void)conn->Close();
    co_return;
  }
  // The association is in place before the reply goes: a client may send its first datagram
  // the moment it reads it.
  std::optional<Association> association;
  if (hs.command == socks5::CmdUDPAssociate) association = Associate(*conn);
  bool released = handshake.ReleaseNow();
  if (!released) released = (co_await handshake.Release()).has_value();
  if (!released) {
    if (association) Dissociate(association->ip, association->localPort);
    (void)conn->Close();
    co_return;
  }
  if (association) {
    co_await HoldAssociation(std::move(conn), *association);
    co_return;
  }
  (void)conn->SetDeadline(net::kNoDeadline);
  auto metadata = NewSocks5Stream(hs, *conn, additions, authenticator != nullptr);
  LetGo(additions, store, authenticator);
  co_await stream::HandOver(std::move(tunnel), std::move(conn), std::move(metadata));
}

Result<std::unique_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& settings,
                                                          TunnelPtr tunnel,
                                                          tessik::inbound::Additions additions) {
  auto server = stream::Server::Serve(settings, std::move(tunnel), std::move(additions),
                                      "DEFAULT-SOCKS", HandleConn);
  if (!server) return Fail(server.error());
  auto listener = std::make_unique<Listener>();
  listener->server_ = std::move(*server);
  return listener;
}

Result<std::unique_ptr<UDPListener>> UDPListener::NewUDP(const std::string& address,
                                                         TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-SOCKS");
  auto socket = tessik::inbound::ListenPacketContext(context::Background(), "udp", address);
  if (!socket) return Fail(socket.error());
  if (auto st = (*socket)->Control(sockopt::reuseControl); !st) {
    log::Warnln("Failed to Reuse UDP Address: {}", st.error().Text());
  }
  std::shared_ptr<tessik::inbound::PacketSocket> relay = std::move(*socket);
  uint16_t localPort = relay->LocalAddr().Port();
  auto handle = [relay, additions = std::move(additions), localPort](
                    tessik::inbound::Datagram d) -> std::optional<stream::PacketServer::HandOff> {
    if (!d.data.HasStorage() || !d.from.IsIp() || !Associated(d.from.Ip(), localPort)) {
      return std::nullopt;  // the block goes back to the pool with `d`
    }
    auto decoded = socks5::DecodeUDPPacket(d.data.Bytes());
    if (!decoded) return std::nullopt;
    socks5::Addr target = decoded->addr;
    size_t offset = static_cast<size_t>(decoded->payload.data() - d.data.Bytes().data());
    auto packet = std::make_unique<Packet>(relay, d.from, std::move(d.data), offset);
    auto metadata =
        tessik::inbound::NewPacket(target.Bytes(), *packet, constant::Type::SOCKS5, additions);
    return stream::PacketServer::HandOff{std::move(packet), std::move(metadata)};
  };
  auto listener = std::make_unique<UDPListener>();
  listener->rawAddress_ = address;
  listener->server_ = stream::PacketServer::Start(relay, std::move(tunnel), std::move(handle));
  return listener;
}

int AssociationCount(const net::IpAddr& client, uint16_t localPort) {
  auto& a = associations();
  std::lock_guard lock(a.mu);
  auto it = a.counts.find({client.Unmap(), localPort});
  return it == a.counts.end() ? 0 : it->second;
}

}  // namespace tessik::listener::socks
