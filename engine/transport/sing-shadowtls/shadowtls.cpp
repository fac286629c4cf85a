#include "transport/sing-shadowtls/shadowtls.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/net/bounded_step.h"
#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/net/relay.h"
#include "common/net/stream_wrappers.h"
#include "component/ca/ca.h"
#include "component/ntp/ntp.h"
#include "component/tls/engine/hello.h"
#include "component/tls/mimic.h"

namespace tessik::shadowtls {

namespace {

constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;
constexpr uint8_t kAlert = 0x15;
constexpr size_t kHeader = 5;
constexpr size_t kMark = 4;
// Offset of the session ID inside the hello message: type and length (4), version (2), random
// (32), the ID's length (1).
constexpr size_t kSessionIdAt = 39;
constexpr size_t kSessionIdLen = 32;
constexpr size_t kMaxPayload = 16384;
// A record's payload may carry the tag beyond the plain record size.
constexpr size_t kMaxRecordPayload = kMaxPayload + 256 + kMark;

// HMAC-SHA1 that is summed as it goes: Sum leaves the running state untouched.
class RunningHmac {
 public:
  RunningHmac(const std::string& key, std::span<const uint8_t> prefix = {},
              std::string_view suffix = {}) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, reinterpret_cast<const uint8_t*>(key.data()), key.size(), params);
    Update(prefix);
    Update({reinterpret_cast<const uint8_t*>(suffix.data()), suffix.size()});
  }
  RunningHmac(const RunningHmac& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {}
  RunningHmac& operator=(const RunningHmac& other) {
    if (this != &other) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = EVP_MAC_CTX_dup(other.ctx_);
    }
    return *this;
  }
  ~RunningHmac() { EVP_MAC_CTX_free(ctx_); }

  void Update(std::span<const uint8_t> data) {
    if (!data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
  }
  std::array<uint8_t, kMark> Sum() const {
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
    uint8_t out[20];
    size_t length = 0;
    EVP_MAC_final(copy, out, &length, sizeof out);
    EVP_MAC_CTX_free(copy);
    std::array<uint8_t, kMark> mark{};
    std::copy_n(out, kMark, mark.begin());
    return mark;
  }
  // The tag of a frame's payload; the tag then enters the running state too, so that a frame
  // cannot be moved or replayed.
  std::array<uint8_t, kMark> Tag(std::span<const uint8_t> payload) {
    Update(payload);
    auto mark = Sum();
    Update(mark);
    return mark;
  }
  // True (and the state advanced) when `mark` tags `payload`; nothing changes otherwise.
  bool Check(std::span<const uint8_t> mark, std::span<const uint8_t> payload) {
    RunningHmac trial(*this);
    auto want = trial.Tag(payload);
    if (mark.size() != kMark || !std::equal(want.begin(), want.end(), mark.begin())) return false;
    *this = trial;
    return true;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

std::array<uint8_t, 32> XorKey(const std::string& password, std::span<const uint8_t> random) {
  std::array<uint8_t, 32> key{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, password.data(), password.size());
  EVP_DigestUpdate(md, random.data(), random.size());
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, key.data(), &length);
  EVP_MD_CTX_free(md);
  return key;
}

void XorWith(std::span<uint8_t> data, const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

Task<Status> WriteAll(net::Conn& conn, std::span<const uint8_t> bytes) {
  auto n = co_await conn.Write(bytes);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// Copies what fits of the bytes not yet delivered.
size_t Deliver(const std::vector<uint8_t>& pending, size_t& at, std::span<uint8_t> buffer) {
  const size_t n = std::min(buffer.size(), pending.size() - at);
  std::copy_n(pending.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
  at += n;
  return n;
}

// One TLS record: the 5-byte header and the payload.
struct Record {
  std::vector<uint8_t> bytes;
  uint8_t Type() const { return bytes[0]; }
  std::span<const uint8_t> Payload() const {
    return std::span<const uint8_t>(bytes).subspan(kHeader);
  }
  std::span<uint8_t> Payload() { return std::span<uint8_t>(bytes).subspan(kHeader); }
};

Task<Result<Record>> ReadRecord(net::Conn& conn) {
  Record record;
  record.bytes.resize(kHeader);
  if (auto st = co_await net::ReadFull(conn, record.bytes); !st) co_return Fail(st.error());
  const size_t length = size_t{record.bytes[3]} << 8 | record.bytes[4];
  if (length > kMaxRecordPayload) co_return Fail("shadow-tls: oversized record");
  record.bytes.resize(kHeader + length);
  if (auto st = co_await net::ReadFull(conn, record.Payload()); !st) {
    co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
  }
  co_return record;
}

std::vector<uint8_t> FrameRecord(uint8_t type, std::span<const uint8_t> mark,
                                 std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kHeader + mark.size() + payload.size());
  const size_t length = mark.size() + payload.size();
  out.insert(out.end(),
             {type, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  out.insert(out.end(), mark.begin(), mark.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The server random of a ServerHello record, and whether it chose TLS 1.3.
struct ServerHelloInfo {
  std::array<uint8_t, 32> random{};
  bool tls13 = false;
};

std::optional<ServerHelloInfo> ParseServerHello(const Record& record) {
  auto p = record.Payload();
  if (record.Type() != kHandshake || p.size() < 4 + 2 + 32 + 1 || p[0] != 2) return std::nullopt;
  ServerHelloInfo info;
  std::copy_n(p.begin() + 6, 32, info.random.begin());
  size_t at = 38;
  const size_t sid = p[at];
  at += 1 + sid + 2 + 1;  // session ID, cipher suite, compression
  if (at + 2 > p.size()) return info;
  size_t end = std::min(p.size(), at + 2 + (size_t{p[at]} << 8 | p[at + 1]));
  at += 2;
  while (at + 4 <= end) {
    const uint16_t type = uint16_t(p[at] << 8 | p[at + 1]);
    const size_t length = size_t{p[at + 2]} << 8 | p[at + 3];
    at += 4;
    if (at + length > end) break;
    if (type == 0x002b && length == 2 && p[at] == 3 && p[at + 1] == 4) info.tls13 = true;
    at += length;
  }
  return info;
}

// The client's view of the handshake: the server random is noted from the ServerHello, and
// every application data record that carries the relay's tag gets its original bytes back
// before the TLS engine sees it. One record per read, so that the engine never holds bytes
// of the data phase.
class ClientHandshakeConn final : public net::ConnWrapper {
 public:
  ClientHandshakeConn(std::unique_ptr<net::Conn> inner, std::string password)
      : ConnWrapper(std::move(inner)), password_(std::move(password)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (at_ == pending_.size()) {
      auto record = co_await ReadRecord(*inner_);
      if (!record) co_return Fail(record.error());
      Restore(*record);
      pending_ = std::move(record->bytes);
      at_ = 0;
    }
    co_return Deliver(pending_, at_, buffer);
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }

  // After the handshake the stream is taken out from under the TLS engine, which then closes
  // nothing.
  Status Close() override { return inner_ ? inner_->Close() : Status{}; }

  bool Authorized() const { return authorized_; }
  const std::optional<std::array<uint8_t, 32>>& ServerRandom() const { return random_; }
  std::optional<RunningHmac>& HandshakeHmac() { return handshakeHmac_; }

 private:
  void Restore(Record& record) {
    if (!random_) {
      if (auto hello = ParseServerHello(record)) {
        random_ = hello->random;
        handshakeHmac_.emplace(password_, hello->random);
        key_ = XorKey(password_, hello->random);
      }
      return;
    }
    if (record.Type() != kApplicationData || record.Payload().size() < kMark) return;
    auto payload = record.Payload();
    if (!handshakeHmac_->Check(payload.first(kMark), payload.subspan(kMark))) return;
    std::vector<uint8_t> original(payload.begin() + kMark, payload.end());
    XorWith(original, key_);
    record.bytes = FrameRecord(kApplicationData, {}, original);
    authorized_ = true;
  }

  std::string password_;
  std::vector<uint8_t> pending_;
  size_t at_ = 0;
  std::optional<std::array<uint8_t, 32>> random_;
  std::optional<RunningHmac> handshakeHmac_;
  std::array<uint8_t, 32> key_{};
  bool authorized_ = false;
};

// The data phase: the proxied bytes in application data records, each tagged by its sender's
// running HMAC. `skip` (the client's) drops the real server's late records (session tickets)
// that the relay tagged before it switched.
class DataConn final : public net::ConnWrapper {
 public:
  DataConn(std::unique_ptr<net::Conn> inner, RunningHmac read, RunningHmac write,
           std::optional<RunningHmac> skip, std::vector<uint8_t> first)
      : ConnWrapper(std::move(inner)),
        read_(std::move(read)),
        write_(std::move(write)),
        skip_(std::move(skip)),
        pending_(std::move(first)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    while (at_ == pending_.size()) {
      auto record = co_await ReadRecord(*inner_);
      if (!record) co_return Fail(record.error());
      if (record->Type() == kAlert) co_return Fail(ErrEOF());
      auto payload = record->Payload();
      if (record->Type() != kApplicationData || payload.size() < kMark) {
        co_return Fail("shadow-tls: unexpected record");
      }
      if (read_.Check(payload.first(kMark), payload.subspan(kMark))) {
        pending_.assign(payload.begin() + kMark, payload.end());
        at_ = 0;
        continue;
      }
      if (skip_ && skip_->Check(payload.first(kMark), payload.subspan(kMark))) continue;
      co_return Fail("shadow-tls: hmac mismatch");
    }
    co_return Deliver(pending_, at_, buffer);
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      auto payload = bytes.subspan(done, std::min(kMaxPayload - kMark, bytes.size() - done));
      auto mark = write_.Tag(payload);
      auto frame = FrameRecord(kApplicationData, mark, payload);
      if (auto st = co_await WriteAll(*inner_, frame); !st) co_return Fail(st.error());
      done += payload.size();
    }
    co_return done;
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return Conn::WriteBuffer(std::move(buffer));
  }

 private:
  RunningHmac read_;
  RunningHmac write_;
  std::optional<RunningHmac> skip_;
  std::vector<uint8_t> pending_;
  size_t at_ = 0;
};

Result<void> MarkSessionId(tls::engine::ClientHelloState& hello, const std::string& password) {
  if (hello.raw.size() < kSessionIdAt + kSessionIdLen || hello.raw[kSessionIdAt - 1] != 32) {
    return Fail("shadow-tls: the hello has no 32-byte session ID");
  }
  RAND_bytes(hello.raw.data() + kSessionIdAt, kSessionIdLen - kMark);
  auto mark = SessionIdMark(password, hello.raw);
  std::copy(mark.begin(), mark.end(), hello.raw.begin() + kSessionIdAt + kSessionIdLen - kMark);
  hello.sessionId.assign(hello.raw.begin() + kSessionIdAt,
                         hello.raw.begin() + kSessionIdAt + kSessionIdLen);
  return {};
}

// Host (or IP) and a port number.
bool ValidAddress(const std::string& text) {
  auto split = net::SplitHostPort(text);
  if (!split || split->host.empty() || split->port.empty()) return false;
  if (split->port.size() > 5 || !std::all_of(split->port.begin(), split->port.end(), ::isdigit)) {
    return false;
  }
  return std::stoi(std::string(split->port)) <= 65535;
}

}  // namespace

std::array<uint8_t, 4> SessionIdMark(const std::string& password, std::span<const uint8_t> hello) {
  std::vector<uint8_t> zeroed(hello.begin(), hello.end());
  if (zeroed.size() >= kSessionIdAt + kSessionIdLen) {
    std::fill_n(zeroed.begin() + kSessionIdAt + kSessionIdLen - kMark, kMark, 0);
  }
  RunningHmac mac(password);
  mac.Update(zeroed);
  return mac.Sum();
}

Task<Result<std::unique_ptr<net::Conn>>> NewShadowTLS(context::ContextPtr ctx,
                                                      std::unique_ptr<net::Conn> conn,
                                                      const ShadowTLSOption& option) {
  if (option.Version != 3) {
    co_return Fail(Errorf("shadow-tls version {} is not built yet", option.Version));
  }
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->NextProtos = option.ALPN;
  settings->MinVersion = 0x0303;
  settings->InsecureSkipVerify = option.SkipCertVerify;
  settings->ServerName = option.Host;
  auto completed = ca::GetTLSConfig(ca::Option{.TLSConfig = settings,
                                               .Fingerprint = option.Fingerprint,
                                               .Certificate = option.Certificate,
                                               .PrivateKey = option.PrivateKey,
                                               .Clock = [] { return ntp::Now(); }},
                                    ca::EnginePathPolicy());
  if (!completed) co_return Fail(completed.error());
  auto uconfig = tls::UConfig(**completed);
  uconfig->SessionTicketsDisabled = true;

  auto wrapper = std::make_unique<ClientHandshakeConn>(std::move(conn), option.Password);
  ClientHandshakeConn* hijack = wrapper.get();
  auto [identity, found] = tls::GetFingerprint(option.ClientFingerprint);
  auto made = found ? tls::UClient(std::move(wrapper), uconfig, identity)
                    : tls::Client(std::move(wrapper), uconfig);
  if (!made) co_return Fail(made.error());
  std::unique_ptr<tls::MimicTlsConn> tlsConn = std::move(*made);
  Status built = Status{};
  if (found && option.ALPN.size() == 1 && option.ALPN[0] == "http/1.1") {
    built = tls::BuildWebsocketHandshakeState(*tlsConn);
  } else {
    built = tlsConn->BuildHandshakeState();
  }
  if (!built) co_return Fail(built.error());
  if (auto st = MarkSessionId(*tlsConn->HandshakeState(), option.Password); !st) {
    co_return Fail(st.error());
  }
  auto handshake = co_await net::BoundedStep(ctx, *tlsConn, "tls handshake", tlsConn->Handshake());
  if (!handshake) co_return Fail(handshake.error());
  if (!hijack->Authorized() || !hijack->ServerRandom()) {
    co_return Fail("shadow-tls: traffic hijacked or TLS 1.3 is not supported");
  }
  const auto random = *hijack->ServerRandom();
  std::optional<RunningHmac> skip = std::move(hijack->HandshakeHmac());
  // The engine keeps no bytes of the data phase (one record per read); the wrapper's raw
  // stream carries on alone.
  auto* raw = dynamic_cast<net::ConnWrapper*>(tlsConn->NetConn());
  if (raw == nullptr) co_return Fail("shadow-tls: lost the stream");
  std::unique_ptr<net::Conn> stream = static_cast<ClientHandshakeConn*>(raw)->TakeInner();
  tlsConn.reset();
  RunningHmac read(option.Password, random, "S");
  RunningHmac write(option.Password, random, "C");
  co_return std::make_unique<DataConn>(std::move(stream), std::move(read), std::move(write),
                                       std::move(skip), std::vector<uint8_t>{});
}

Result<std::shared_ptr<const Service>> Service::New(ServiceConfig config) {
  if (config.Version == 1 || config.Version == 2) {
    return Fail(Errorf("shadow-tls version {} is not built yet", config.Version));
  }
  if (config.Version != 3) {
    return Fail(Errorf("unknown protocol version: {}", config.Version));
  }
  if (config.Users.empty()) return Fail("missing users");
  if (!ValidAddress(config.Handshake.Dest) && config.Wildcard == WildcardSNI::Off) {
    return Fail("missing default handshake information");
  }
  return std::shared_ptr<const Service>(new Service(std::move(config)));
}

HandshakeServer Service::HandshakeFor(const std::string& serverName, bool authed) const {
  if (auto it = config_.HandshakeForName.find(serverName); it != config_.HandshakeForName.end()) {
    return it->second;
  }
  // The wildcard takes the server name the client asked for: for every client, or only for
  // those whose hello carries a user's mark.
  const bool wildcard =
      config_.Wildcard == WildcardSNI::All || (config_.Wildcard == WildcardSNI::Authed && authed);
  if (wildcard && !serverName.empty()) return {serverName + ":443", config_.Handshake.Proxy};
  return config_.Handshake;
}

namespace {

// The relay from the handshake server to the client while the client has not proven itself:
// the server's encrypted records get the tag and the mask, the rest pass as they are.
struct Downstream {
  std::unique_ptr<net::Conn> server;
  net::Conn* client = nullptr;
  RunningHmac tag;
  std::array<uint8_t, 32> key{};
  bool done = false;
  bool stopping = false;
  asio::steady_timer finished;
  Downstream(std::unique_ptr<net::Conn> s, net::Conn* c, RunningHmac t, std::array<uint8_t, 32> k,
             asio::any_io_executor executor)
      : server(std::move(s)), client(c), tag(std::move(t)), key(k), finished(executor) {
    finished.expires_at(asio::steady_timer::time_point::max());
  }
};

Task<void> CopyDown(std::shared_ptr<Downstream> state) {
  for (;;) {
    auto record = co_await ReadRecord(*state->server);
    if (!record || state->stopping) break;
    if (record->Type() == kApplicationData) {
      std::vector<uint8_t> masked(record->Payload().begin(), record->Payload().end());
      XorWith(masked, state->key);
      auto mark = state->tag.Tag(masked);
      record->bytes = FrameRecord(kApplicationData, mark, masked);
    }
    if (auto st = co_await WriteAll(*state->client, record->bytes); !st) break;
  }
  if (!state->stopping) (void)state->client->Close();  // the real server ended: so does the client
  state->done = true;
  state->finished.cancel();
}

Task<void> WaitDone(Downstream& state) {
  while (!state.done) {
    boost::system::error_code ec;
    co_await state.finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

Task<Result<std::unique_ptr<net::Conn>>> Service::Accept(std::unique_ptr<net::Conn> conn) const {
  auto first = co_await ReadRecord(*conn);
  if (!first) {
    (void)conn->Close();
    co_return Fail(first.error());
  }
  const ServiceUser* user = nullptr;
  std::string serverName;
  auto payload = first->Payload();
  if (first->Type() == kHandshake) {
    if (auto hello = tls::engine::ParseClientHello(payload)) serverName = hello->serverName;
    if (payload.size() >= kSessionIdAt + kSessionIdLen && payload[kSessionIdAt - 1] == 32) {
      auto mark = payload.subspan(kSessionIdAt + kSessionIdLen - kMark, kMark);
      for (const auto& candidate : config_.Users) {
        auto want = SessionIdMark(candidate.Password, payload);
        if (std::equal(want.begin(), want.end(), mark.begin())) {
          user = &candidate;
          break;
        }
      }
    }
  }
  HandshakeServer dest = HandshakeFor(serverName, user != nullptr);
  if (dest.Dest.empty()) {
    (void)conn->Close();
    co_return Fail("shadow-tls: no handshake server for " + serverName);
  }
  auto server = config_.Dial(dest);
  if (!server) {
    (void)conn->Close();
    co_return Fail(server.error());
  }
  auto relay = [&]() -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_await net::Relay(std::move(conn), std::move(*server));
    co_return std::unique_ptr<net::Conn>{};
  };
  if (user == nullptr) {
    conn = net::NewCachedConn(std::move(conn), std::move(first->bytes));
    co_return co_await relay();
  }
  if (auto st = co_await WriteAll(**server, first->bytes); !st) {
    (void)conn->Close();
    (void)(*server)->Close();
    co_return Fail(st.error());
  }
  auto reply = co_await ReadRecord(**server);
  if (!reply) {
    (void)conn->Close();
    (void)(*server)->Close();
    co_return Fail(reply.error());
  }
  auto hello = ParseServerHello(*reply);
  if (!hello || (config_.StrictMode && !hello->tls13)) {
    // Nothing to tag on this handshake: the client is only ever the real server's.
    if (auto st = co_await WriteAll(*conn, reply->bytes); !st) {
      (void)conn->Close();
      (void)(*server)->Close();
      co_return Fail(st.error());
    }
    co_return co_await relay();
  }
  if (auto st = co_await WriteAll(*conn, reply->bytes); !st) {
    (void)conn->Close();
    (void)(*server)->Close();
    co_return Fail(st.error());
  }
  auto executor = co_await asio::this_coro::executor;
  auto down = std::make_shared<Downstream>(std::move(*server), conn.get(),
                                           RunningHmac(user->Password, hello->random),
                                           XorKey(user->Password, hello->random), executor);
  Spawn(executor, CopyDown(down));
  RunningHmac fromClient(user->Password, hello->random, "C");
  Result<std::unique_ptr<net::Conn>> result = std::unique_ptr<net::Conn>{};
  for (;;) {
    auto record = co_await ReadRecord(*conn);
    if (!record) {
      result = Fail(record.error());
      break;
    }
    auto p = record->Payload();
    if (record->Type() == kApplicationData && p.size() >= kMark &&
        fromClient.Check(p.first(kMark), p.subspan(kMark))) {
      down->stopping = true;
      (void)down->server->Close();
      co_await WaitDone(*down);
      co_return std::make_unique<DataConn>(
          std::move(conn), std::move(fromClient), RunningHmac(user->Password, hello->random, "S"),
          std::nullopt, std::vector<uint8_t>(p.begin() + kMark, p.end()));
    }
    if (auto st = co_await WriteAll(*down->server, record->bytes); !st) {
      result = Fail(st.error());
      break;
    }
  }
  down->stopping = true;
  (void)down->server->Close();
  co_await WaitDone(*down);
  (void)conn->Close();
  co_return result;
}

}  // namespace tessik::shadowtls
