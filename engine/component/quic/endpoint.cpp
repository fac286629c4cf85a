// The endpoint under QUIC connections (one packet connection, its read loop, connection IDs)
// and the interface of quic.h over the connection state.

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/net/socket_conn.h"
#include "common/run_on.h"
#include "component/quic/conn_impl.h"
#include "component/quic/wire.h"

namespace tessik::quic {

using detail::ConnImpl;
using detail::ConnPhase;
using detail::Endpoint;
using detail::StreamState;

const Error& ErrIdleTimeout() {
  static const Error& e = *new Error(Error::Sentinel("quic: no recent network activity", true));
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error& e =
      *new Error(Error::Sentinel("quic: handshake did not complete in time", true));
  return e;
}
const Error& ErrApplicationClose() {
  static const Error& e = *new Error(Error::Sentinel("quic: closed by the application"));
  return e;
}
const Error& ErrTransportClose() {
  static const Error& e = *new Error(Error::Sentinel("quic: closed by a transport error"));
  return e;
}
const Error& ErrStatelessReset() {
  static const Error& e = *new Error(Error::Sentinel("quic: received a stateless reset"));
  return e;
}
const Error& ErrStreamReset() {
  static const Error& e = *new Error(Error::Sentinel("quic: stream reset by the peer"));
  return e;
}
const Error& ErrStreamStopped() {
  static const Error& e = *new Error(Error::Sentinel("quic: the peer stopped reading the stream"));
  return e;
}
const Error& ErrStreamCanceled() {
  static const Error& e = *new Error(Error::Sentinel("quic: stream canceled locally"));
  return e;
}
const Error& ErrTooManyStreams() {
  static const Error& e = *new Error(Error::Sentinel("quic: too many open streams"));
  return e;
}
const Error& ErrDatagramTooLarge() {
  static const Error& e = *new Error(Error::Sentinel("quic: datagram too large"));
  return e;
}
const Error& ErrDatagramsDisabled() {
  static const Error& e = *new Error(Error::Sentinel("quic: datagrams not negotiated"));
  return e;
}
const Error& Err0RttRejected() {
  static const Error& e = *new Error(Error::Sentinel("quic: 0-RTT rejected"));
  return e;
}

namespace {

// Numbers carried in the text of an error, read back by the accessors below.
std::optional<uint64_t> NumberAfter(const std::string& text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + marker.size(), nullptr, 0);
}

// A window's worth of packets arrives in bursts faster than one worker reads them: the system's
// default receive buffer (about 200 KiB, some 90 packets) overflows, and every drop is a loss
// that halves the sender's window. Up to what the system allows (net.core.rmem_max).
void GrowSocketBuffers(int fd) {
  constexpr int kBytes = 8 << 20;
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int current = 0;
    socklen_t len = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, option, &current, &len) == 0 && current >= kBytes) continue;
    int want = kBytes;
    (void)::setsockopt(fd, SOL_SOCKET, option, &want, sizeof want);
  }
}

}  // namespace

std::optional<CloseInfo> CloseInfoOf(const Error& err) {
  bool app = Is(err, ErrApplicationClose());
  if (!app && !Is(err, ErrTransportClose())) return std::nullopt;
  CloseInfo info;
  info.application = app;
  const std::string& text = err.Text();
  info.code = NumberAfter(text, "error ").value_or(0);
  info.remote = text.find("(remote)") != std::string::npos;
  if (auto at = text.find("): "); at != std::string::npos) info.reason = text.substr(at + 3);
  return info;
}

std::optional<uint64_t> StreamErrorCodeOf(const Error& err) {
  if (!Is(err, ErrStreamReset()) && !Is(err, ErrStreamStopped())) return std::nullopt;
  return NumberAfter(err.Text(), "code ");
}

std::optional<size_t> DatagramFitsOf(const Error& err) {
  if (!Is(err, ErrDatagramTooLarge())) return std::nullopt;
  return NumberAfter(err.Text(), "at most ");
}

}  // namespace tessik::quic

namespace tessik::quic::detail {

Endpoint::Endpoint(asio::any_io_executor executor, std::unique_ptr<net::PacketConn> conn,
                   bool server, Config config, std::shared_ptr<const tls::TlsSettings> tls,
                   bool early, std::vector<asio::any_io_executor> workers)
    : executor_(std::move(executor)),
      conn_(std::move(conn)),
      server_(server),
      config_(config),
      tls_(std::move(tls)),
      early_(early),
      workers_(std::move(workers)) {
  // Every connection of this endpoint gets its reset token from one key.
  if (config_.statelessResetKey) {
    resetKey_ = *config_.statelessResetKey;
  } else {
    tls::engine::RandomBytes(resetKey_);
    config_.statelessResetKey = resetKey_;
  }
  if (server_) tickets_ = std::make_shared<tls::engine::SessionTickets>();
  shards_.push_back(std::make_unique<Shard>());
  shards_[0]->executor = executor_;
}

Endpoint::~Endpoint() {
  if (!socketClosed_ && conn_) (void)conn_->Close();
}

void Endpoint::Start() {
  // A system socket is read and written in batches, through its descriptor.
  socket_ = dynamic_cast<net::SocketReadiness*>(conn_.get());
  if (socket_ != nullptr) GrowSocketBuffers(socket_->NativeHandle());
  localAddr_ = conn_->LocalAddr();
  // The other workers become shards, each with its own descriptor of the socket (a shard's
  // number fits the first byte of an ID).
  for (const auto& worker : workers_) {
    if (!server_ || socket_ == nullptr || shards_.size() >= 255) break;
    if (SameWorker(worker, executor_)) continue;
    int fd = ::fcntl(socket_->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    auto shard = std::make_unique<Shard>();
    shard->executor = worker;
    shard->fd = fd;
    shards_.push_back(std::move(shard));
  }
  workers_.clear();
  auto self = shared_from_this();
  Spawn(executor_, [self]() -> Task<void> { co_await self->ReadLoop(); });
}

std::vector<uint8_t> Endpoint::NewCid(size_t shard) const {
  std::vector<uint8_t> cid(kLocalCidLength);
  tls::engine::RandomBytes(cid);
  if (shards_.size() > 1) cid[0] = static_cast<uint8_t>(shard);
  return cid;
}

size_t Endpoint::ShardOf(std::span<const uint8_t> datagram) {
  const size_t n = shards_.size();
  if ((datagram[0] & 0x80) == 0) {
    // Short headers carry our IDs only.
    return datagram.size() > kLocalCidLength && datagram[1] < n ? datagram[1] : 0;
  }
  LongHeader h;
  if (!ParseLongHeader(datagram, h) || h.dcid.empty()) return 0;
  std::vector<uint8_t> key(h.dcid.begin(), h.dcid.end());
  if (auto it = routes_.find(key); it != routes_.end()) return it->second.shard;
  if (h.dcid.size() == kLocalCidLength && h.dcid[0] < n) return h.dcid[0];  // ours
  bool initial = h.version == kVersion1 && ((h.first >> 4) & 0x03) == 0 && datagram.size() >= 1200;
  if (!initial || closing_) return 0;
  // A new client: the shard given the fewest connections, this worker first (its packets then
  // need no hand-over).
  routed_.resize(n);
  size_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    if (routed_[i] < routed_[best]) best = i;
  }
  int64_t now = MonotonicNanos();
  if (routes_.size() >= 4096) {
    // Routes of handshakes that never became a connection, or of long-lived ones, go.
    std::erase_if(routes_, [&](const auto& kv) {
      bool old = now - kv.second.since > 60'000'000'000;
      if (old) --routed_[kv.second.shard];
      return old;
    });
  }
  routes_[std::move(key)] = Route{best, now};
  ++routed_[best];
  return best;
}

Task<void> Endpoint::ReadLoopBatched(net::SocketReadiness& socket) {
  auto self = shared_from_this();
  net::DatagramBatch batch;
  batch.EnableCoalescing(socket.NativeHandle());
  while (!socketClosed_) {
    int n = batch.Fill(socket.NativeHandle(), false);
    int64_t now = n >= 0 ? MonotonicNanos() : 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        batch.ReleaseSpare();
        auto ready = co_await socket.WaitReadable();
        if (!ready && !ready.error().IsTimeout()) break;
        continue;
      }
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      break;
    }
    while (!batch.Empty() && !socketClosed_) {
      auto d = batch.Take();
      std::span<uint8_t> bytes = d.data.Bytes();
      if (d.segmentSize == 0 || d.segmentSize >= bytes.size()) {
        // A handshake datagram costs a signature or a key agreement: its answer leaves before
        // the next is taken, instead of a whole read's worth of clients waiting for all of them.
        const bool handshake = !bytes.empty() && (bytes[0] & 0x80) != 0;
        OnDatagram(bytes, d.from, now);
        if (handshake && !batch.Empty()) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          now = MonotonicNanos();
        }
        continue;
      }
      // A coalesced run: the datagrams one by one (a client's in one go, its only connection
      // taking the run's header masks at once).
      if (!server_ && !config_.deobfuscate && clientConn) {
        clientConn->OnDatagramRun(bytes, d.segmentSize, d.from, now);
        continue;
      }
      for (size_t at = 0; at < bytes.size() && !socketClosed_; at += d.segmentSize) {
        OnDatagram(bytes.subspan(at, std::min(d.segmentSize, bytes.size() - at)), d.from, now);
      }
    }
    PostInbound();
  }
}

void Endpoint::PostInbound() {
  for (size_t index : inboundShards_) {
    Shard& shard = *shards_[index];
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(shard.inBytes));
    auto ends =
        std::make_shared<std::vector<std::pair<size_t, net::Addr>>>(std::move(shard.inEnds));
    shard.inBytes.clear();
    shard.inEnds.clear();
    asio::post(shard.executor, [self = shared_from_this(), index, bytes, ends] {
      size_t at = 0;
      int64_t now = MonotonicNanos();  // once for the batch, on the shard's own thread
      for (const auto& [end, from] : *ends) {
        if (self->socketClosed_) return;
        self->Deliver(index, std::span(*bytes).subspan(at, end - at), from, now);
        at = end;
      }
    });
  }
  inboundShards_.clear();
}

Task<void> Endpoint::SendBatch(size_t shardIndex, std::span<const net::OutDatagram> datagrams) {
  if (socketClosed_) co_return;
  std::vector<uint8_t> disguised;
  std::vector<net::OutDatagram> disguisedOut;
  if (config_.obfuscate) {
    // One buffer for the whole batch, sized first so that no span into it moves.
    size_t total = 0;
    for (const auto& d : datagrams) total += d.bytes.size() + config_.obfuscationOverhead;
    disguised.resize(total);
    size_t at = 0;
    for (const auto& d : datagrams) {
      auto out = std::span(disguised).subspan(at, d.bytes.size() + config_.obfuscationOverhead);
      auto n = config_.obfuscate(d.bytes, out);
      if (!n) continue;  // lost like any datagram: loss recovery sends it again
      disguisedOut.push_back({out.first(*n), d.to});
      at += *n;
    }
    datagrams = disguisedOut;
  }
  if (socket_ == nullptr) {
    for (const auto& d : datagrams) co_await Send(0, d.bytes, *d.to);
    co_return;
  }
  Shard& shard = *shards_[shardIndex];
  std::optional<sync::Mutex::Guard> guard;
  if (server_) {
    auto locked = co_await shard.sendMu.Lock();
    if (!locked) co_return;
    guard.emplace(std::move(*locked));
  }
  const bool own = shardIndex == 0;
  size_t done = 0;
  while (true) {
    SendStep step = SendRun(shard, own, datagrams, done);
    if (step == SendStep::kDone) break;
    if (step == SendStep::kNotBatched) {
      for (; done < datagrams.size(); ++done) {
        (void)co_await conn_->WriteTo(datagrams[done].bytes, *datagrams[done].to);
      }
      break;
    }
    // The socket's buffer is full: what is left waits for room.
    if (own) {
      auto writable = co_await socket_->WaitWritable();
      if (!writable) break;
    } else {
      asio::posix::stream_descriptor room(shard.executor);
      boost::system::error_code joined;
      (void)room.assign(shard.fd, joined);
      if (joined) break;  // the reactor took no more descriptors: lost like any datagram
      shard.waiting = &room;
      auto [ec] = co_await room.async_wait(asio::posix::descriptor_base::wait_write,
                                           asio::as_tuple(asio::use_awaitable));
      shard.waiting = nullptr;
      (void)room.release();
      if (socketClosed_ && shard.fd >= 0) {
        ::close(shard.fd);
        shard.fd = -1;
      }
      if (ec) break;
    }
  }
}

bool Endpoint::TrySendBatch(size_t shardIndex, std::span<const net::OutDatagram> datagrams,
                            size_t& done) {
  done = 0;
  if (socketClosed_) return true;
  if (config_.obfuscate || socket_ == nullptr) return false;
  Shard& shard = *shards_[shardIndex];
  std::optional<sync::Mutex::Guard> guard;
  if (server_) {
    guard = shard.sendMu.TryLock();
    if (!guard) return false;
  }
  return SendRun(shard, shardIndex == 0, datagrams, done) == SendStep::kDone;
}

Endpoint::SendStep Endpoint::SendRun(Shard& shard, bool own,
                                     std::span<const net::OutDatagram> datagrams, size_t& done) {
  while (done < datagrams.size() && !socketClosed_ && (own || shard.fd >= 0)) {
    int fd = own ? socket_->NativeHandle() : shard.fd;
    auto tally =
        net::SendDatagrams(fd, datagrams.subspan(done), shard.segment, net::OnRefusal::kLoseOne);
    done += tally.done;
    if (done >= datagrams.size()) break;
    if (tally.done == 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (!own) {
        ++done;  // lost like any datagram
        continue;
      }
      // Not for the system's batch path (no IP endpoint): one at a time.
      return SendStep::kNotBatched;
    }
    if (tally.done == 0) return SendStep::kFull;
  }
  return SendStep::kDone;
}

void Endpoint::EndShards(bool closeFirst) {
  for (size_t index = 0; index < shards_.size(); ++index) {
    RunOnSoon(shards_[index]->executor, [self = shared_from_this(), index, closeFirst] {
      auto conns = self->shards_[index]->byCid;
      for (auto& [cid, c] : conns) {
        if (closeFirst) {
          c->endImmediately = true;
          c->CloseLocal(true, 0, 0, "");
        } else if (c->phase != ConnPhase::Ended) {
          c->phase = ConnPhase::Ended;
          if (!c->endError) c->endError = ErrNetClosing();
          c->Wake();
        }
      }
    });
  }
}

void Endpoint::CloseSocket() {
  if (socketClosed_.exchange(true)) return;
  (void)conn_->Close();
  for (size_t index = 1; index < shards_.size(); ++index) {
    RunOnSoon(shards_[index]->executor, [self = shared_from_this(), index] {
      Shard& shard = *self->shards_[index];
      if (shard.waiting != nullptr) {
        // The waiting send closes the descriptor once it has left the reactor.
        boost::system::error_code ignored;
        (void)shard.waiting->cancel(ignored);
      } else if (shard.fd >= 0) {
        ::close(shard.fd);
        shard.fd = -1;
      }
    });
  }
}

Task<void> Endpoint::ReadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buffer(socket_ != nullptr ? 0 : 65536);
  if (socket_ != nullptr) co_await ReadLoopBatched(*socket_);
  while (!socketClosed_ && socket_ == nullptr) {
    auto got = co_await conn_->ReadFrom(buffer);
    if (!got) {
      if (socketClosed_) break;
      if (got.error().IsTimeout()) continue;
      // A refused send (an ICMP error) surfaces here on some systems; the socket goes on.
      if (IsCode(got.error(), std::make_error_code(std::errc::connection_refused))) continue;
      break;
    }
    OnDatagram(std::span<uint8_t>(buffer.data(), got->n), got->from, MonotonicNanos());
  }
  // The socket is gone: every connection on it ends.
  EndShards(false);
  if (clientConn && clientConn->phase != ConnPhase::Ended) {
    clientConn->phase = ConnPhase::Ended;
    if (!clientConn->endError) clientConn->endError = ErrNetClosing();
    clientConn->Wake();
  }
  acceptSignal_.Notify();
}

void Endpoint::OnDatagram(std::span<uint8_t> datagram, const net::Addr& from, int64_t receivedAt) {
  if (config_.deobfuscate) datagram = datagram.first(config_.deobfuscate(datagram));
  if (datagram.empty()) return;
  if (!server_) {
    if (clientConn) clientConn->OnDatagram(datagram, from, receivedAt);
    return;
  }
  size_t index = shards_.size() > 1 ? ShardOf(datagram) : 0;
  if (index == 0) {
    Deliver(0, datagram, from, receivedAt);
    return;
  }
  Shard& shard = *shards_[index];
  if (shard.inEnds.empty()) inboundShards_.push_back(index);
  shard.inBytes.insert(shard.inBytes.end(), datagram.begin(), datagram.end());
  shard.inEnds.emplace_back(shard.inBytes.size(), from);
}

void Endpoint::Deliver(size_t index, std::span<uint8_t> datagram, const net::Addr& from,
                       int64_t receivedAt) {
  Shard& shard = *shards_[index];
  LongHeader h;
  bool longHeader = (datagram[0] & 0x80) != 0;
  if (longHeader) {
    if (!ParseLongHeader(datagram, h)) return;
  } else if (datagram.size() < 1 + kLocalCidLength) {
    return;
  } else {
    h.dcid = datagram.subspan(1, kLocalCidLength);
  }
  uint8_t first = datagram[0];
  uint32_t version = h.version;
  std::span<const uint8_t> dcid = h.dcid;
  std::span<const uint8_t> scid = h.scid;
  if (auto it = shard.byCid.find(dcid); it != shard.byCid.end()) {
    auto conn = it->second;
    conn->OnDatagram(datagram, from, receivedAt);
    return;
  }
  if (!longHeader) {
    // A packet for a connection this endpoint does not know (a restart lost it): the peer
    // learns at once that it is gone.
    SendStatelessReset(index, datagram, from);
    return;
  }
  if (closing_) return;
  if (version != kVersion1) {
    if (version != 0 && datagram.size() >= 1200) SendVersionNegotiation(index, datagram, from);
    return;
  }
  uint8_t type = (first >> 4) & 0x03;
  if (type != 0 || datagram.size() < 1200 || dcid.size() < 8) return;
  Reader r(datagram);
  r.Skip(h.end);
  std::span<const uint8_t> token;
  if (!r.Prefixed(token)) return;
  std::optional<std::vector<uint8_t>> retriedFrom;
  bool knownAddress = false;
  if (!token.empty()) {
    knownAddress = CheckNewToken(token, from);
    if (!knownAddress) retriedFrom = CheckRetryToken(token, from);
  }
  if (config_.requireAddressValidation && !retriedFrom && !knownAddress) {
    SendRetry(index, h, from);
    return;
  }
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), true, config_, tls_, index);
  std::optional<std::span<const uint8_t>> odcid;
  if (retriedFrom) odcid = *retriedFrom;
  if (!conn->StartServer(from, dcid, scid, odcid)) return;
  if (knownAddress) conn->addressValidated = true;
  ++live_;
  Register(dcid, conn);
  Register(conn->localCid, conn);
  if (early_) {
    RunOnSoon(executor_, [self = shared_from_this(), conn] {
      if (self->closing_) return;
      self->acceptQueue_.push_back(conn);
      self->acceptSignal_.Notify();
    });
  }
  Spawn(shard.executor, [conn]() -> Task<void> { co_await conn->Run(); });
  conn->OnDatagram(datagram, from, receivedAt);
}

void Endpoint::SendVersionNegotiation(size_t shard, std::span<const uint8_t> datagram,
                                      const net::Addr& from) {
  LongHeader h;
  if (!ParseLongHeader(datagram, h)) return;
  std::span<const uint8_t> dcid = h.dcid, scid = h.scid;
  auto packet = std::make_shared<std::vector<uint8_t>>();
  uint8_t random = 0;
  tls::engine::RandomBytes(std::span<uint8_t>(&random, 1));
  packet->push_back(static_cast<uint8_t>(0x80 | (random & 0x7f)));
  packet->insert(packet->end(), {0, 0, 0, 0});
  packet->push_back(static_cast<uint8_t>(scid.size()));
  packet->insert(packet->end(), scid.begin(), scid.end());
  packet->push_back(static_cast<uint8_t>(dcid.size()));
  packet->insert(packet->end(), dcid.begin(), dcid.end());
  packet->insert(packet->end(), {0, 0, 0, 1});
  auto self = shared_from_this();
  auto to = from;
  Spawn(shards_[shard]->executor,
        [self, shard, packet, to]() -> Task<void> { co_await self->Send(shard, *packet, to); });
}

namespace {

constexpr int64_t kRetryTokenLifetime = 10'000'000'000;  // nanoseconds

// NEW_TOKEN tokens: a marker, the time (8 bytes) and a tag over both and the client's address
// without its port (a later connection comes from another port). Valid for a day.
constexpr uint8_t kNewTokenMarker = 0xff;
constexpr size_t kNewTokenSize = 1 + 8 + 16;
constexpr int64_t kNewTokenLifetime = 24LL * 3600 * 1'000'000'000;

void AppendTime(std::vector<uint8_t>& out, uint64_t time) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(time >> (8 * i)));
}

// The tag of a token: the first 16 bytes of an HMAC under the endpoint's key over what it
// covers, which ends with `addr`.
std::array<uint8_t, 16> TokenTag(std::span<const uint8_t, 32> key, std::vector<uint8_t> input,
                                 const std::string& addr) {
  input.insert(input.end(), addr.begin(), addr.end());
  auto mac = tls::engine::Hmac(tls::engine::HashKind::SHA256, key, input);
  std::array<uint8_t, 16> tag{};
  std::copy_n(mac.begin(), tag.size(), tag.begin());
  return tag;
}

// What a Retry token's tag covers: its time, the client's first destination and its address.
std::array<uint8_t, 16> RetryTokenTag(std::span<const uint8_t, 32> key, uint64_t time,
                                      std::span<const uint8_t> odcid, const net::Addr& from) {
  std::vector<uint8_t> input;
  AppendTime(input, time);
  input.push_back(static_cast<uint8_t>(odcid.size()));
  input.insert(input.end(), odcid.begin(), odcid.end());
  return TokenTag(key, std::move(input), from.String());
}

std::array<uint8_t, 16> NewTokenTag(std::span<const uint8_t, 32> key, uint64_t time,
                                    const net::Addr& from) {
  std::vector<uint8_t> input = {kNewTokenMarker};
  AppendTime(input, time);
  return TokenTag(key, std::move(input), from.Ip().String());
}

}  // namespace

std::vector<uint8_t> Endpoint::NewToken(const net::Addr& to) const {
  uint64_t now = static_cast<uint64_t>(MonotonicNanos());
  std::vector<uint8_t> token = {kNewTokenMarker};
  AppendTime(token, now);
  auto tag = NewTokenTag(resetKey_, now, to);
  token.insert(token.end(), tag.begin(), tag.end());
  return token;
}

bool Endpoint::CheckNewToken(std::span<const uint8_t> token, const net::Addr& from) const {
  if (token.size() != kNewTokenSize || token[0] != kNewTokenMarker) return false;
  uint64_t time = 0;
  for (int i = 1; i <= 8; ++i) time = time << 8 | token[i];
  auto tag = NewTokenTag(resetKey_, time, from);
  if (!tls::engine::ConstantTimeEqual(tag, token.subspan(9, 16))) return false;
  int64_t age = MonotonicNanos() - static_cast<int64_t>(time);
  return age >= 0 && age <= kNewTokenLifetime;
}

void Endpoint::SendRetry(size_t shard, const LongHeader& h, const net::Addr& from) {
  // Token: time (8 bytes), the first destination (length and bytes), a tag over both and the
  // client's address under the endpoint's key.
  uint64_t now = static_cast<uint64_t>(MonotonicNanos());
  std::vector<uint8_t> token;
  AppendTime(token, now);
  token.push_back(static_cast<uint8_t>(h.dcid.size()));
  token.insert(token.end(), h.dcid.begin(), h.dcid.end());
  auto tag = RetryTokenTag(resetKey_, now, h.dcid, from);
  token.insert(token.end(), tag.begin(), tag.end());
  // The client's next Initial goes to this ID: the shard it names creates the connection.
  std::vector<uint8_t> newCid = NewCid(shard);
  auto packet = std::make_shared<std::vector<uint8_t>>();
  uint8_t random = 0;
  tls::engine::RandomBytes(std::span<uint8_t>(&random, 1));
  packet->push_back(static_cast<uint8_t>(0xf0 | (random & 0x0f)));
  packet->insert(packet->end(), {0, 0, 0, 1});
  packet->push_back(static_cast<uint8_t>(h.scid.size()));
  packet->insert(packet->end(), h.scid.begin(), h.scid.end());
  packet->push_back(static_cast<uint8_t>(newCid.size()));
  packet->insert(packet->end(), newCid.begin(), newCid.end());
  packet->insert(packet->end(), token.begin(), token.end());
  auto integrity = RetryIntegrityTag(h.dcid, *packet);
  packet->insert(packet->end(), integrity.begin(), integrity.end());
  auto self = shared_from_this();
  auto to = from;
  Spawn(shards_[shard]->executor,
        [self, shard, packet, to]() -> Task<void> { co_await self->Send(shard, *packet, to); });
}

std::optional<std::vector<uint8_t>> Endpoint::CheckRetryToken(std::span<const uint8_t> token,
                                                              const net::Addr& from) const {
  if (token.size() < 8 + 1 + 16) return std::nullopt;
  uint64_t time = 0;
  for (int i = 0; i < 8; ++i) time = time << 8 | token[i];
  size_t len = token[8];
  if (len > 20 || token.size() != 8 + 1 + len + 16) return std::nullopt;
  auto odcid = token.subspan(9, len);
  auto tag = RetryTokenTag(resetKey_, time, odcid, from);
  if (!tls::engine::ConstantTimeEqual(tag, token.subspan(9 + len, 16))) return std::nullopt;
  int64_t age = MonotonicNanos() - static_cast<int64_t>(time);
  if (age < 0 || age > kRetryTokenLifetime) return std::nullopt;
  return std::vector<uint8_t>(odcid.begin(), odcid.end());
}

void Endpoint::SendStatelessReset(size_t shard, std::span<const uint8_t> datagram,
                                  const net::Addr& from) {
  // Shorter than what triggered it, so that two endpoints cannot reset each other forever.
  if (datagram.size() < 1 + kLocalCidLength + 22 || socketClosed_) return;
  size_t size = std::min<size_t>(datagram.size() - 1, 43);
  auto packet = std::make_shared<std::vector<uint8_t>>(size);
  tls::engine::RandomBytes(*packet);
  (*packet)[0] = static_cast<uint8_t>(0x40 | ((*packet)[0] & 0x3f));
  auto token = ResetToken(resetKey_, datagram.subspan(1, kLocalCidLength));
  std::copy(token.begin(), token.end(), packet->end() - 16);
  auto self = shared_from_this();
  auto to = from;
  Spawn(shards_[shard]->executor,
        [self, shard, packet, to]() -> Task<void> { co_await self->Send(shard, *packet, to); });
}

Task<void> Endpoint::Send(size_t shard, std::span<const uint8_t> datagram, const net::Addr& to) {
  if (socketClosed_) co_return;
  if (shard != 0) {
    // On the shard's own descriptor (its batch path disguises the datagram).
    net::OutDatagram one{datagram, &to};
    co_await SendBatch(shard, std::span(&one, 1));
    co_return;
  }
  std::vector<uint8_t> disguised;
  if (config_.obfuscate) {
    disguised.resize(datagram.size() + config_.obfuscationOverhead);
    auto n = config_.obfuscate(datagram, disguised);
    if (!n) co_return;
    datagram = std::span(disguised).first(*n);
  }
  if (!server_) {
    // One connection's task is the only sender.
    (void)co_await conn_->WriteTo(datagram, to);
    co_return;
  }
  auto guard = co_await shards_[0]->sendMu.Lock();
  if (!guard || socketClosed_) co_return;
  // A datagram the system refuses is lost like any other: loss recovery sends it again.
  (void)co_await conn_->WriteTo(datagram, to);
}

void Endpoint::Register(std::span<const uint8_t> cid, const std::shared_ptr<ConnImpl>& conn) {
  if (!server_) return;
  std::vector<uint8_t> key(cid.begin(), cid.end());
  shards_[conn->shard]->byCid[key] = conn;
  conn->registeredCids.push_back(std::move(key));
}

void Endpoint::UnregisterCid(std::span<const uint8_t> cid) {
  if (!server_) return;
  // Ours name their shard; the client's first choice is in the table of the shard it hashed to.
  for (auto& shard : shards_) {
    if (shard->byCid.erase(std::vector<uint8_t>(cid.begin(), cid.end())) > 0) return;
  }
}

std::array<uint8_t, 16> Endpoint::ResetTokenFor(std::span<const uint8_t> cid) const {
  return ResetToken(resetKey_, cid);
}

void Endpoint::Unregister(ConnImpl* conn) {
  if (server_) {
    auto& table = shards_[conn->shard]->byCid;
    for (const auto& cid : conn->registeredCids) {
      if (auto it = table.find(cid); it != table.end() && it->second.get() == conn) table.erase(it);
    }
    conn->registeredCids.clear();
    bool last = --live_ == 0;
    RunOnSoon(executor_, [self = shared_from_this(), conn, last, first = conn->originalDcid] {
      std::erase_if(self->acceptQueue_, [conn](const auto& c) { return c.get() == conn; });
      if (auto it = self->routes_.find(first); it != self->routes_.end()) {
        --self->routed_[it->second.shard];
        self->routes_.erase(it);
      }
      if (last && self->closing_ && self->live_ == 0) self->CloseSocket();
    });
    return;
  }
  // A client's endpoint serves its one connection: the socket goes with it.
  if (clientConn.get() == conn) clientConn.reset();
  CloseSocket();
}

void Endpoint::OnHandshakeComplete(const std::shared_ptr<ConnImpl>& conn) {
  if (!server_ || early_ || closing_) return;
  RunOnSoon(executor_, [self = shared_from_this(), conn] {
    if (self->closing_) return;
    self->acceptQueue_.push_back(conn);
    self->acceptSignal_.Notify();
  });
}

Task<Result<std::shared_ptr<Connection>>> Endpoint::Accept() {
  auto self = shared_from_this();
  while (true) {
    if (closing_ || socketClosed_) co_return Fail(ErrNetClosing());
    if (!acceptQueue_.empty()) {
      auto conn = acceptQueue_.front();
      acceptQueue_.pop_front();
      // (The phase of another shard's connection is not ours to read.)
      if (conn->shard == 0 && conn->phase == ConnPhase::Ended) continue;
      co_return std::make_shared<Connection>(conn);
    }
    co_await acceptSignal_.Wait(net::kNoDeadline);
    if (detail::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(detail::ErrWaitCancelled());
  }
}

Status Endpoint::Close() {
  if (closing_.exchange(true)) return {};
  acceptQueue_.clear();
  EndShards(true);
  if (live_ == 0) CloseSocket();
  acceptSignal_.Notify();
  return {};
}

net::Addr Endpoint::LocalAddr() const {
  // A listener's connections ask from their own workers: its address is taken once.
  return server_ ? localAddr_ : conn_->LocalAddr();
}

}  // namespace tessik::quic::detail

namespace tessik::quic {

// ---------------------------------------------------------------- Dial and Listen

Task<Result<std::shared_ptr<Connection>>> Dial(std::unique_ptr<net::PacketConn> conn,
                                               net::Addr remote,
                                               std::shared_ptr<const tls::TlsSettings> tls,
                                               Config config, bool early) {
  if (!conn) co_return Fail("quic: no packet connection");
  if (!tls) co_return Fail("quic: no TLS settings");
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = std::make_shared<Endpoint>(executor, std::move(conn), false, config, tls, false);
  auto impl = std::make_shared<ConnImpl>(endpoint, false, config, tls);
  endpoint->clientConn = impl;
  if (auto started = impl->StartClient(remote, early); !started) {
    (void)endpoint->Close();
    endpoint->Unregister(impl.get());
    endpoint->clientConn.reset();
    co_return Fail(started.error());
  }
  endpoint->Start();
  Spawn(executor, [impl]() -> Task<void> { co_await impl->Run(); });
  auto connection = std::make_shared<Connection>(impl);
  if (impl->zeroRttKeys) co_return connection;  // streams go as 0-RTT from now on
  if (auto done = co_await connection->HandshakeComplete(); !done) {
    (void)connection->CloseWithError(0, "");
    co_return Fail(done.error());
  }
  co_return connection;
}

Result<std::unique_ptr<Listener>> Listener::Listen(asio::any_io_executor executor,
                                                   std::unique_ptr<net::PacketConn> conn,
                                                   std::shared_ptr<const tls::TlsSettings> tls,
                                                   Config config, bool early,
                                                   std::vector<asio::any_io_executor> workers) {
  if (!conn) return Fail("quic: no packet connection");
  if (!tls || tls->NextProtos.empty()) return Fail("quic: an application protocol is required");
  if (tls->Certificates.empty() && !tls->GetCertificate) {
    return Fail("quic: the server has no certificate");
  }
  auto listener = std::unique_ptr<Listener>(new Listener());
  listener->endpoint_ = std::make_shared<Endpoint>(std::move(executor), std::move(conn), true,
                                                   config, tls, early, std::move(workers));
  listener->endpoint_->Start();
  return listener;
}

Listener::~Listener() {
  if (endpoint_) (void)Close();
}

Task<Result<std::shared_ptr<Connection>>> Listener::Accept() {
  return endpoint_->Accept();
}

Status Listener::Close() {
  // The endpoint and its connections belong to its worker, while the listener's owner may
  // close it from any thread: the close runs there (at once when the caller already does).
  RunOnSoon(endpoint_->Executor(), [endpoint = endpoint_] { (void)endpoint->Close(); });
  return {};
}

net::Addr Listener::Addr() const {
  return endpoint_->LocalAddr();
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<detail::ConnImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_ && impl_->phase != ConnPhase::Ended) (void)CloseWithError(0, "");
}

Task<Status> Connection::HandshakeComplete() {
  auto impl = impl_;
  while (!impl->handshakeComplete) {
    if (impl->phase != ConnPhase::Handshaking) co_return Fail(impl->EndError());
    co_await impl->handshakeSignal.Wait(net::kNoDeadline);
    if (detail::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(detail::ErrWaitCancelled());
  }
  co_return Status{};
}

namespace {

Result<std::unique_ptr<Stream>> MakeStream(const std::shared_ptr<ConnImpl>& impl, bool uni) {
  auto id = impl->OpenLocalStream(uni);
  if (!id) return Fail(id.error());
  return std::make_unique<Stream>(impl, *id);
}

Task<Result<std::unique_ptr<Stream>>> OpenSync(std::shared_ptr<ConnImpl> impl, bool uni) {
  while (true) {
    auto s = MakeStream(impl, uni);
    if (s || !Is(s.error(), ErrTooManyStreams())) co_return s;
    co_await (uni ? impl->openUniSignal : impl->openBidiSignal).Wait(net::kNoDeadline);
    if (detail::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(detail::ErrWaitCancelled());
  }
}

Task<Result<std::unique_ptr<Stream>>> AcceptOne(std::shared_ptr<ConnImpl> impl, bool uni) {
  while (true) {
    auto& queue = uni ? impl->acceptUni : impl->acceptBidi;
    while (!queue.empty()) {
      uint64_t id = queue.front();
      queue.pop_front();
      StreamState* s = impl->FindStream(id);
      if (s == nullptr) continue;
      s->handleOpen = true;
      co_return std::make_unique<Stream>(impl, id);
    }
    if (impl->phase == ConnPhase::Ended || impl->phase == ConnPhase::Closing ||
        impl->phase == ConnPhase::Draining) {
      co_return Fail(impl->EndError());
    }
    co_await impl->acceptSignal.Wait(net::kNoDeadline);
    if (detail::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(detail::ErrWaitCancelled());
  }
}

}  // namespace

Result<std::unique_ptr<Stream>> Connection::OpenStream() {
  return MakeStream(impl_, false);
}
Result<std::unique_ptr<Stream>> Connection::OpenUniStream() {
  return MakeStream(impl_, true);
}
Task<Result<std::unique_ptr<Stream>>> Connection::OpenStreamSync() {
  return OpenSync(impl_, false);
}
Task<Result<std::unique_ptr<Stream>>> Connection::OpenUniStreamSync() {
  return OpenSync(impl_, true);
}
Task<Result<std::unique_ptr<Stream>>> Connection::AcceptStream() {
  return AcceptOne(impl_, false);
}
Task<Result<std::unique_ptr<Stream>>> Connection::AcceptUniStream() {
  return AcceptOne(impl_, true);
}

bool Connection::DatagramRoom(size_t bytes) const {
  return impl_->datagramsOut.Room(bytes);
}

size_t Connection::MaxDatagramPayload() const {
  const auto& impl = *impl_;
  if (!impl.config.enableDatagrams || impl.peerParams.maxDatagramFrameSize == 0) return 0;
  // Short header, packet number, tag, frame type and length.
  size_t overhead = 1 + impl.remoteCid.size() + 4 + 16 + 1 + 2;
  size_t room = impl.MaxPacket() > overhead ? impl.MaxPacket() - overhead : 0;
  size_t frameLimit = impl.peerParams.maxDatagramFrameSize > 3
                          ? static_cast<size_t>(impl.peerParams.maxDatagramFrameSize) - 3
                          : 0;
  return std::min(room, frameLimit);
}

Status Connection::SendDatagram(std::span<const uint8_t> payload) {
  auto& impl = *impl_;
  if (impl.phase != ConnPhase::Established) return Fail(impl.EndError());
  if (!impl.config.enableDatagrams || impl.peerParams.maxDatagramFrameSize == 0) {
    return Fail(ErrDatagramsDisabled());
  }
  size_t max = MaxDatagramPayload();
  if (payload.size() > max) {
    return Fail(Error::WithCause(fmt::format("quic: datagram too large: at most {} bytes fit", max),
                                 ErrDatagramTooLarge()));
  }
  // A full queue loses the datagram, as the path would.
  if (!impl.datagramsOut.Room(payload.size())) return {};
  impl.datagramsOut.Push(payload);
  impl.Wake();
  return {};
}

Task<Result<std::vector<uint8_t>>> Connection::ReceiveDatagram() {
  auto impl = impl_;
  while (true) {
    if (!impl->datagramsIn.empty()) co_return impl->datagramsIn.Pop();
    if (impl->phase != ConnPhase::Established && impl->phase != ConnPhase::Handshaking) {
      co_return Fail(impl->EndError());
    }
    co_await impl->datagramSignal.Wait(net::kNoDeadline);
    if (detail::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(detail::ErrWaitCancelled());
  }
}

bool Connection::TryReceiveDatagram(std::vector<uint8_t>& out) {
  if (impl_->datagramsIn.empty()) return false;
  impl_->datagramsIn.PopInto(out);
  return true;
}

Status Connection::CloseWithError(uint64_t code, std::string_view reason) {
  impl_->CloseLocal(true, code, 0, std::string(reason));
  return {};
}

Task<CloseInfo> Connection::Done() {
  auto impl = impl_;
  while (impl->phase != ConnPhase::Ended) co_await impl->doneSignal.Wait(net::kNoDeadline);
  co_return impl->closeInfo.value_or(CloseInfo{});
}

std::optional<CloseInfo> Connection::Closed() const {
  if (impl_->phase == ConnPhase::Established || impl_->phase == ConnPhase::Handshaking) {
    return std::nullopt;
  }
  return impl_->closeInfo.value_or(CloseInfo{});
}

Error Connection::CloseError() const {
  return impl_->EndError();
}

tls::ConnectionState Connection::State() const {
  tls::ConnectionState state;
  const auto& n = impl_->handshaker->Result();
  state.Version = n.version;
  state.HandshakeComplete = impl_->handshakeComplete;
  state.DidResume = n.didResume;
  state.CipherSuite = n.cipherSuite;
  state.NegotiatedProtocol = n.alpn;
  state.ServerName = impl_->tlsSettings->ServerName;
  state.PeerCertificates = n.peerCertificates;
  state.VerifiedChains = n.verifiedChains;
  state.ECHAccepted = n.echAccepted;
  if (impl_->handshakeComplete) {
    auto impl = impl_;
    state.ExportKeyingMaterial = [impl](std::string_view label,
                                        std::optional<std::span<const uint8_t>> context,
                                        size_t length) {
      return impl->handshaker->ExportKeyingMaterial(label, context, length);
    };
  }
  return state;
}

Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(
    std::string_view label, std::optional<std::span<const uint8_t>> context, size_t length) const {
  if (!impl_->handshakeComplete) return Fail("quic: handshake not complete");
  return impl_->handshaker->ExportKeyingMaterial(label, context, length);
}

std::string Connection::NegotiatedProtocol() const {
  return impl_->handshaker->Result().alpn;
}

bool Connection::Used0Rtt() const {
  const auto& n = impl_->handshaker->Result();
  if (impl_->server) return n.earlyDataAccepted;
  // Until the server's answer is read, early data that went is counted as taken.
  return n.earlyDataOffered && (!impl_->peerParamsApplied || n.earlyDataAccepted);
}

size_t Connection::PacketSize() const {
  return impl_->MaxPacket();
}

void Connection::SetCongestionControl(std::unique_ptr<CongestionControl> controller) {
  if (!controller) return;
  controller->SetRTTStatsProvider(&impl_->rtt);
  controller->SetMaxDatagramSize(static_cast<int64_t>(impl_->MaxPacket()));
  impl_->cc = std::move(controller);
  impl_->Wake();
}

const RttStats& Connection::Rtt() const {
  return impl_->rtt;
}

void Connection::SetRemoteAddr(const net::Addr& addr) {
  auto& impl = *impl_;
  if (addr == impl.remote) return;
  // A new path takes a new connection ID when the peer gave us a spare one.
  impl.SwitchRemoteCid();
  if (!impl.server && impl.handshakeComplete && impl.phase == ConnPhase::Established) {
    // The new address must answer a PATH_CHALLENGE, or the client goes back to the old one.
    impl.OnPeerAddressChange(addr);
  } else {
    impl.remote = addr;
  }
  impl.Wake();
}

const asio::any_io_executor& Connection::Executor() const {
  return impl_->executor;
}

net::Addr Connection::LocalAddr() const {
  return impl_->endpoint->LocalAddr();
}

net::Addr Connection::RemoteAddr() const {
  return impl_->remote;
}

Status Connection::InitiateKeyUpdate() {
  auto& impl = *impl_;
  auto& app = impl.spaces[detail::kApp];
  if (!impl.handshakeConfirmed || !app.writeKeys) return Fail("quic: handshake not confirmed");
  if (!impl.keyUpdateAcked) return Fail("quic: the previous key update is not yet acknowledged");
  auto next = app.writeKeys->Next();
  if (!next) return Fail(next.error());
  app.writeKeys = std::move(*next);
  impl.keyPhase = !impl.keyPhase;
  impl.keyUpdateAcked = false;
  impl.firstPnOfPhase = app.nextPn;
  // The peer answers with its own next keys, which we then read with.
  impl.prevReadKeys = std::move(app.readKeys);
  app.readKeys = std::move(impl.nextReadKeys);
  auto nextRead = app.readKeys->Next();
  if (nextRead) impl.nextReadKeys = std::move(*nextRead);
  impl.Wake();
  return {};
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<detail::ConnImpl> conn, uint64_t id)
    : conn_(std::move(conn)), id_(id) {}

Stream::~Stream() {
  if (!closed_) (void)Close();
  conn_->ReleaseStream(id_);
}

net::Awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> buffer) {
  auto conn = conn_;
  uint64_t id = id_;
  while (true) {
    StreamState* s = conn->FindStream(id);
    if (s == nullptr || !s->canRecv) co_return Fail(ErrNetClosing());
    if (s->stopSendingCode) co_return Fail(ErrStreamCanceled());
    if (s->recv.Available() > 0) {
      size_t n = s->recv.Take(buffer);
      conn->OnStreamRead(*s, n);
      co_return n;
    }
    if (s->peerResetCode) {
      co_return Fail(Error::WithCause(
          fmt::format("quic: stream reset by the peer with code {:#x}", *s->peerResetCode),
          ErrStreamReset()));
    }
    if (s->finalSize && s->recv.readOffset == *s->finalSize) {
      s->finRead = true;
      conn->MaybeCollect(*s);
      co_return Fail(ErrEOF());
    }
    if (conn->phase != ConnPhase::Established && conn->phase != ConnPhase::Handshaking) {
      co_return Fail(conn->EndError());
    }
    if (readDeadline_ != net::kNoDeadline && net::Clock::now() >= readDeadline_) {
      co_return Fail(ErrTimeout());
    }
    co_await s->readable.Wait(readDeadline_);
    if (detail::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(detail::ErrWaitCancelled());
  }
}

namespace {

// What a write may queue on `s` now, or the error that ends every write of it.
Result<uint64_t> RoomFor(detail::ConnImpl& conn, StreamState* s) {
  if (s == nullptr || !s->canSend || s->finQueued) return Fail(ErrNetClosing());
  if (s->stopCode) {
    return Fail(Error::WithCause(
        fmt::format("quic: the peer stopped reading the stream with code {:#x}", *s->stopCode),
        ErrStreamStopped()));
  }
  if (s->resetCode) return Fail(ErrStreamCanceled());
  if (conn.phase != ConnPhase::Established && conn.phase != ConnPhase::Handshaking) {
    return Fail(conn.EndError());
  }
  // Bytes queued beyond the peer's credit are bounded, so a writer cannot buffer without end.
  uint64_t credit = s->peerMaxData > s->send.End() ? s->peerMaxData - s->send.End() : 0;
  uint64_t queuedAhead = s->send.End() - s->send.sent;
  return credit + (queuedAhead < 256 * 1024 ? 256 * 1024 - queuedAhead : 0);
}

}  // namespace

uint64_t Stream::WriteRoom() const {
  auto room = RoomFor(*conn_, conn_->FindStream(id_));
  return room ? *room : 0;
}

Result<size_t> Stream::TryWrite(std::span<const uint8_t> bytes) {
  StreamState* s = conn_->FindStream(id_);
  auto room = RoomFor(*conn_, s);
  if (!room) return Fail(room.error());
  size_t n = static_cast<size_t>(std::min<uint64_t>(*room, bytes.size()));
  if (n == 0) return n;
  s->send.Append(bytes.first(n));
  conn_->QueueStream(*s);
  conn_->Wake();
  return n;
}

Result<size_t> Stream::TryWriteBuffer(buf::IOBuffer& buffer) {
  StreamState* s = conn_->FindStream(id_);
  auto room = RoomFor(*conn_, s);
  if (!room) return Fail(room.error());
  const size_t n = buffer.Len();
  if (n == 0 || *room < n) return size_t{0};
  s->send.AppendBlock(std::move(buffer));
  conn_->QueueStream(*s);
  conn_->Wake();
  return n;
}

Task<Status> Stream::WaitWritable() {
  return WaitRoom(1);
}

Task<Status> Stream::WaitRoom(uint64_t n) {
  auto conn = conn_;
  uint64_t id = id_;
  while (true) {
    auto room = RoomFor(*conn, conn->FindStream(id));
    if (!room || *room >= n) co_return Status{};
    if (writeDeadline_ != net::kNoDeadline && net::Clock::now() >= writeDeadline_) {
      co_return Fail(ErrTimeout());
    }
    co_await conn->FindStream(id)->writable.Wait(writeDeadline_);
    if (detail::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return Fail(detail::ErrWaitCancelled());
  }
}

net::Awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    auto n = TryWrite(bytes.subspan(written));
    if (!n) co_return Fail(n.error());
    written += *n;
    if (written == bytes.size()) break;
    if (auto ready = co_await WaitWritable(); !ready) co_return Fail(ready.error());
  }
  co_return written;
}

net::Awaitable<Status> Stream::WriteBuffer(buf::IOBuffer buffer) {
  // A block larger than a write may queue ahead of the peer's credit could wait for ever.
  if (buffer.Len() > kMaxWholeBuffer) {
    auto written = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  while (true) {
    auto took = TryWriteBuffer(buffer);
    if (!took) {
      buffer.Release();
      co_return Fail(took.error());
    }
    if (buffer.IsEmpty()) co_return Status{};
    if (auto ready = co_await WaitRoom(buffer.Len()); !ready) {
      buffer.Release();
      co_return Fail(ready.error());
    }
  }
}

Status Stream::CloseWrite() {
  StreamState* s = conn_->FindStream(id_);
  if (s == nullptr || !s->canSend || s->finQueued || s->resetCode) return {};
  s->finQueued = true;
  conn_->QueueStream(*s);
  conn_->Wake();
  return {};
}

Status Stream::Close() {
  closed_ = true;
  (void)CloseWrite();
  StreamState* s = conn_->FindStream(id_);
  if (s != nullptr && s->canRecv && !s->RecvDone()) {
    if (s->finalSize && s->recv.readOffset + s->recv.Available() == *s->finalSize) {
      // Everything arrived: nothing to stop.
      conn_->ReturnCredit(*s, *s->finalSize);
      s->finRead = true;
    } else {
      CancelRead(0);
    }
  }
  if (s != nullptr) {
    s->readable.Notify();
    s->writable.Notify();
  }
  return {};
}

void Stream::CancelRead(uint64_t code) {
  StreamState* s = conn_->FindStream(id_);
  if (s == nullptr || !s->canRecv || s->RecvDone()) return;
  s->stopSendingCode = code;
  s->stopPending = true;
  // What was received and never read still counts for the connection's credit.
  conn_->ReturnCredit(*s, s->recv.highest);
  s->recv.ready.clear();
  s->recv.readyStart = 0;
  s->recv.pending.clear();
  conn_->controlQueue.push_back(id_);
  s->readable.Notify();
  conn_->Wake();
}

void Stream::CancelWrite(uint64_t code) {
  StreamState* s = conn_->FindStream(id_);
  if (s == nullptr || !s->canSend || s->resetCode || s->finAcked) return;
  s->resetCode = code;
  s->resetPending = true;
  s->send.lost.Clear();
  conn_->controlQueue.push_back(id_);
  s->writable.Notify();
  conn_->Wake();
}

void Stream::OnPeerStop(std::function<void()> fn) {
  StreamState* s = conn_->FindStream(id_);
  if (s == nullptr) return;
  if (s->stopCode) {
    fn();
    return;
  }
  s->onPeerStop = std::move(fn);
}

size_t Stream::Peek(std::span<uint8_t> buffer) const {
  StreamState* s = conn_->FindStream(id_);
  return s == nullptr ? 0 : s->recv.PeekInto(buffer);
}

net::Addr Stream::LocalAddr() const {
  return conn_->endpoint->LocalAddr();
}
net::Addr Stream::RemoteAddr() const {
  return conn_->remote;
}
Status Stream::SetDeadline(net::Deadline t) {
  readDeadline_ = t;
  writeDeadline_ = t;
  if (StreamState* s = conn_->FindStream(id_)) {
    s->readable.Notify();
    s->writable.Notify();
  }
  return {};
}
Status Stream::SetReadDeadline(net::Deadline t) {
  readDeadline_ = t;
  if (StreamState* s = conn_->FindStream(id_)) s->readable.Notify();
  return {};
}
Status Stream::SetWriteDeadline(net::Deadline t) {
  writeDeadline_ = t;
  if (StreamState* s = conn_->FindStream(id_)) s->writable.Notify();
  return {};
}

}  // namespace tessik::quic
