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
#include <deque>
#include <mutex>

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
constexpr uint8_t kChangeCipherSpec = 0x14;
constexpr size_t kHeader = 5;
constexpr size_t kMark = 4;
// Version 2's mark in front of the client's first data record.
constexpr size_t kV2Mark = 8;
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
  template <size_t N = kMark>
  std::array<uint8_t, N> Sum() const {
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
    uint8_t out[20];
    size_t length = 0;
    EVP_MAC_final(copy, out, &length, sizeof out);
    EVP_MAC_CTX_free(copy);
    std::array<uint8_t, N> mark{};
    std::copy_n(out, N, mark.begin());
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

// The next record of the data phase; an alert ends the stream.
Task<Result<Record>> ReadDataRecord(net::Conn& conn) {
  auto record = co_await ReadRecord(conn);
  if (!record) co_return Fail(record.error());
  if (record->Type() == kAlert) co_return Fail(ErrEOF());
  if (record->Type() != kApplicationData) co_return Fail("shadow-tls: unexpected record");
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

// The client's stream under the camouflage handshake: one record per read, so that the TLS
// engine never holds bytes of the data phase and the stream can be taken from under it.
class RecordReadConn : public net::ConnWrapper {
 public:
  explicit RecordReadConn(std::unique_ptr<net::Conn> inner) : ConnWrapper(std::move(inner)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (at_ == pending_.size()) {
      auto record = co_await ReadRecord(*inner_);
      if (!record) co_return Fail(record.error());
      OnRecord(*record);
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

 protected:
  // Sees (and may rewrite) every record before the TLS engine does.
  virtual void OnRecord(Record&) {}

 private:
  std::vector<uint8_t> pending_;
  size_t at_ = 0;
};

// Version 2: everything the client read during the handshake is summed with the password.
class HashingReadConn final : public RecordReadConn {
 public:
  HashingReadConn(std::unique_ptr<net::Conn> inner, const std::string& password)
      : RecordReadConn(std::move(inner)), hmac_(password) {}
  std::array<uint8_t, kV2Mark> Sum() const { return hmac_.Sum<kV2Mark>(); }

 private:
  void OnRecord(Record& record) override { hmac_.Update(record.bytes); }
  RunningHmac hmac_;
};

// Version 3: the server random is noted from the ServerHello, and every application data
// record that carries the relay's tag gets its original bytes back before the TLS engine sees
// it.
class ClientHandshakeConn final : public RecordReadConn {
 public:
  ClientHandshakeConn(std::unique_ptr<net::Conn> inner, std::string password)
      : RecordReadConn(std::move(inner)), password_(std::move(password)) {}

  bool Authorized() const { return authorized_; }
  const std::optional<std::array<uint8_t, 32>>& ServerRandom() const { return random_; }
  std::optional<RunningHmac>& HandshakeHmac() { return handshakeHmac_; }

 private:
  void OnRecord(Record& record) override {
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
  std::optional<std::array<uint8_t, 32>> random_;
  std::optional<RunningHmac> handshakeHmac_;
  std::array<uint8_t, 32> key_{};
  bool authorized_ = false;
};

// Version 2's data phase: the proxied bytes in plain application data records; the client's
// first record starts with the 8-byte sum of the handshake it saw.
class V2Conn final : public net::ConnWrapper {
 public:
  V2Conn(std::unique_ptr<net::Conn> inner, std::vector<uint8_t> firstPrefix,
         std::vector<uint8_t> first)
      : ConnWrapper(std::move(inner)),
        prefix_(std::move(firstPrefix)),
        pending_(std::move(first)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    while (at_ == pending_.size()) {
      auto record = co_await ReadDataRecord(*inner_);
      if (!record) co_return Fail(record.error());
      pending_.assign(record->Payload().begin(), record->Payload().end());
      at_ = 0;
    }
    co_return Deliver(pending_, at_, buffer);
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    do {
      auto payload =
          bytes.subspan(done, std::min(kMaxPayload - prefix_.size(), bytes.size() - done));
      auto frame = FrameRecord(kApplicationData, prefix_, payload);
      if (auto st = co_await WriteAll(*inner_, frame); !st) co_return Fail(st.error());
      prefix_.clear();
      done += payload.size();
    } while (done < bytes.size());
    co_return done;
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return Conn::WriteBuffer(std::move(buffer));
  }

 private:
  std::vector<uint8_t> prefix_;
  std::vector<uint8_t> pending_;
  size_t at_ = 0;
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
      auto record = co_await ReadDataRecord(*inner_);
      if (!record) co_return Fail(record.error());
      auto payload = record->Payload();
      if (payload.size() < kMark) co_return Fail("shadow-tls: unexpected record");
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

namespace {

// The stream beneath the TLS connection built over a `RecordReadConn`; the TLS engine holds
// no bytes of the data phase, so the raw stream carries on alone.
std::unique_ptr<net::Conn> TakeRaw(std::unique_ptr<tls::MimicTlsConn> tlsConn) {
  auto* wrapper = dynamic_cast<RecordReadConn*>(tlsConn->NetConn());
  if (wrapper == nullptr) return nullptr;
  std::unique_ptr<net::Conn> stream = wrapper->TakeInner();
  tlsConn.reset();
  return stream;
}

}  // namespace

Task<Result<std::unique_ptr<net::Conn>>> NewShadowTLS(context::ContextPtr ctx,
                                                      std::unique_ptr<net::Conn> conn,
                                                      const ShadowTLSOption& option) {
  if (option.Version < 1 || option.Version > 3) {
    co_return Fail(Errorf("unknown protocol version: {}", option.Version));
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
  // Version 1 knows only the handshakes whose last flight is the server's Finished.
  if (option.Version == 1) (*completed)->MaxVersion = 0x0303;
  auto uconfig = tls::UConfig(**completed);
  uconfig->SessionTicketsDisabled = true;
  if (option.Version == 1) uconfig->MaxVersion = 0x0303;

  std::unique_ptr<RecordReadConn> wrapper;
  if (option.Version == 1) {
    wrapper = std::make_unique<RecordReadConn>(std::move(conn));
  } else if (option.Version == 2) {
    wrapper = std::make_unique<HashingReadConn>(std::move(conn), option.Password);
  } else {
    wrapper = std::make_unique<ClientHandshakeConn>(std::move(conn), option.Password);
  }
  RecordReadConn* under = wrapper.get();
  auto [identity, found] = option.Version == 1 ? std::pair{tls::HelloIdentity{}, false}
                                               : tls::GetFingerprint(option.ClientFingerprint);
  auto made = found ? tls::UClient(std::move(wrapper), uconfig, identity)
                    : tls::Client(std::move(wrapper), uconfig);
  if (!made) co_return Fail(made.error());
  std::unique_ptr<tls::MimicTlsConn> tlsConn = std::move(*made);
  if (found && option.ALPN.size() == 1 && option.ALPN[0] == "http/1.1") {
    if (auto st = tls::BuildWebsocketHandshakeState(*tlsConn); !st) co_return Fail(st.error());
  }
  if (found && option.Version == 2) {
    if (auto st = tls::BuildRemovedX25519MLKEM768HandshakeState(*tlsConn); !st) {
      co_return Fail(st.error());
    }
  }
  if (option.Version == 3) {
    if (!tlsConn->HandshakeState()) {
      if (auto st = tlsConn->BuildHandshakeState(); !st) co_return Fail(st.error());
    }
    if (auto st = MarkSessionId(*tlsConn->HandshakeState(), option.Password); !st) {
      co_return Fail(st.error());
    }
  }
  auto handshake = co_await net::BoundedStep(ctx, *tlsConn, "tls handshake", tlsConn->Handshake());
  if (!handshake) co_return Fail(handshake.error());

  if (option.Version == 1) {
    auto stream = TakeRaw(std::move(tlsConn));
    if (!stream) co_return Fail("shadow-tls: lost the stream");
    co_return stream;
  }
  if (option.Version == 2) {
    auto sum = static_cast<HashingReadConn*>(under)->Sum();
    auto stream = TakeRaw(std::move(tlsConn));
    if (!stream) co_return Fail("shadow-tls: lost the stream");
    co_return std::make_unique<V2Conn>(
        std::move(stream), std::vector<uint8_t>(sum.begin(), sum.end()), std::vector<uint8_t>{});
  }
  auto* hijack = static_cast<ClientHandshakeConn*>(under);
  if (!hijack->Authorized() || !hijack->ServerRandom()) {
    co_return Fail("shadow-tls: traffic hijacked or TLS 1.3 is not supported");
  }
  const auto random = *hijack->ServerRandom();
  std::optional<RunningHmac> skip = std::move(hijack->HandshakeHmac());
  auto stream = TakeRaw(std::move(tlsConn));
  if (!stream) co_return Fail("shadow-tls: lost the stream");
  RunningHmac read(option.Password, random, "S");
  RunningHmac write(option.Password, random, "C");
  co_return std::make_unique<DataConn>(std::move(stream), std::move(read), std::move(write),
                                       std::move(skip), std::vector<uint8_t>{});
}

Result<std::shared_ptr<const Service>> Service::New(ServiceConfig config) {
  if (config.Version < 1 || config.Version > 3) {
    return Fail(Errorf("unknown protocol version: {}", config.Version));
  }
  if (config.Version == 3 && config.Users.empty()) return Fail("missing users");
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

// A relay step that runs beside the caller's own; the caller waits for its end.
struct SideTask {
  Status result = Status{};
  bool done = false;
  asio::steady_timer finished;
  explicit SideTask(asio::any_io_executor executor) : finished(executor) {
    finished.expires_at(asio::steady_timer::time_point::max());
  }
  void Finish(Status st) {
    result = std::move(st);
    done = true;
    finished.cancel();
  }
  Task<void> Wait() {
    while (!done) {
      boost::system::error_code ec;
      co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// Version 1: one direction of a TLS 1.2 handshake, record by record, up to and with the
// Finished that follows the sender's ChangeCipherSpec; nothing of the data behind it is read.
Task<Status> CopyHandshakeV1(net::Conn& from, net::Conn& to) {
  bool cipherChanged = false;
  for (;;) {
    auto record = co_await ReadRecord(from);
    if (!record) co_return Fail(record.error());
    if (auto st = co_await WriteAll(to, record->bytes); !st) co_return st;
    if (record->Type() == kChangeCipherSpec) {
      cipherChanged = true;
    } else if (record->Type() != kHandshake) {
      co_return Fail("shadow-tls: not a TLS 1.2 handshake");
    } else if (cipherChanged) {
      co_return Status{};
    }
  }
}

// Version 2: the handshake server's records go to the client, each summed into the running
// HMAC of the password; the sum after every record is a mark the client may show. Over TLS 1.3
// the server's records after the client's Finished (session tickets) are held back until the
// client shows it is no ShadowTLS client, so that ours never reads them as data.
struct V2Downstream {
  enum class Hold { Off, Holding, Released, Switched };
  std::unique_ptr<net::Conn> server;
  net::Conn* client = nullptr;
  std::mutex mutex;  // marks, hold, held, tls13
  RunningHmac hmac;
  std::deque<std::array<uint8_t, kV2Mark>> marks;
  Hold hold = Hold::Off;
  std::vector<std::vector<uint8_t>> held;
  bool tls13 = false;
  bool helloSeen = false;
  bool stopping = false;
  SideTask task;
  V2Downstream(std::unique_ptr<net::Conn> s, net::Conn* c, const std::string& password,
               asio::any_io_executor executor)
      : server(std::move(s)), client(c), hmac(password), task(executor) {}

  bool Marked(std::span<const uint8_t> payload) {
    if (payload.size() < kV2Mark) return false;
    std::lock_guard lock(mutex);
    return std::any_of(marks.begin(), marks.end(), [&](const auto& mark) {
      return std::equal(mark.begin(), mark.end(), payload.begin());
    });
  }
  // Bytes due to the client now: nothing while held back.
  std::vector<std::vector<uint8_t>> Due(std::vector<uint8_t> record) {
    std::lock_guard lock(mutex);
    std::vector<std::vector<uint8_t>> due;
    if (hold == Hold::Switched) return due;
    if (hold == Hold::Holding) {
      held.push_back(std::move(record));
      return due;
    }
    due = std::move(held);
    held.clear();
    due.push_back(std::move(record));
    for (const auto& bytes : due) {
      hmac.Update(bytes);
      marks.push_back(hmac.Sum<kV2Mark>());
      // A mark goes stale once the handshake is well behind the client.
      if (marks.size() > 64) marks.pop_front();
    }
    return due;
  }
};

Task<void> CopyDownV2(std::shared_ptr<V2Downstream> state) {
  Status result = Status{};
  for (;;) {
    auto record = co_await ReadRecord(*state->server);
    if (!record) {
      result = Fail(record.error());
      break;
    }
    if (state->stopping) break;
    if (!state->helloSeen) {
      state->helloSeen = true;
      auto hello = ParseServerHello(*record);
      std::lock_guard lock(state->mutex);
      state->tls13 = hello && hello->tls13;
    }
    for (auto& bytes : state->Due(std::move(record->bytes))) {
      if (auto st = co_await WriteAll(*state->client, bytes); !st) {
        result = st;
        break;
      }
    }
    if (!result) break;
  }
  if (!state->stopping) (void)state->client->Close();  // the real server ended: so does the client
  state->task.Finish(std::move(result));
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
    if (config_.Version == 3 && payload.size() >= kSessionIdAt + kSessionIdLen &&
        payload[kSessionIdAt - 1] == 32) {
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
  if (config_.Version != 3) {
    if (auto st = co_await WriteAll(**server, first->bytes); !st) {
      (void)conn->Close();
      (void)(*server)->Close();
      co_return Fail(st.error());
    }
    if (config_.Version == 1) co_return co_await AcceptV1(std::move(conn), std::move(*server));
    co_return co_await AcceptV2(std::move(conn), std::move(*server));
  }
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

Task<Result<std::unique_ptr<net::Conn>>> Service::AcceptV1(
    std::unique_ptr<net::Conn> conn, std::unique_ptr<net::Conn> server) const {
  auto executor = co_await asio::this_coro::executor;
  auto down = std::make_shared<SideTask>(executor);
  net::Conn* client = conn.get();
  net::Conn* real = server.get();
  Spawn(executor, [down, client, real]() -> Task<void> {
    auto st = co_await CopyHandshakeV1(*real, *client);
    if (!st) (void)client->Close();
    down->Finish(std::move(st));
  });
  auto up = co_await CopyHandshakeV1(*conn, *server);
  if (!up) (void)server->Close();
  co_await down->Wait();
  (void)server->Close();
  if (!up || !down->result) {
    (void)conn->Close();
    co_return Fail(!up ? up.error() : down->result.error());
  }
  co_return std::move(conn);
}

Task<Result<std::unique_ptr<net::Conn>>> Service::AcceptV2(
    std::unique_ptr<net::Conn> conn, std::unique_ptr<net::Conn> server) const {
  auto executor = co_await asio::this_coro::executor;
  auto down =
      std::make_shared<V2Downstream>(std::move(server), conn.get(), config_.Password, executor);
  Spawn(executor, CopyDownV2(down));
  using Hold = V2Downstream::Hold;
  int applicationRecords = 0;
  for (;;) {
    auto record = co_await ReadRecord(*conn);
    if (!record) break;
    auto p = record->Payload();
    if (record->Type() == kApplicationData && down->Marked(p)) {
      {
        std::lock_guard lock(down->mutex);
        down->hold = Hold::Switched;
      }
      down->stopping = true;
      (void)down->server->Close();
      co_await down->task.Wait();
      co_return std::make_unique<V2Conn>(std::move(conn), std::vector<uint8_t>{},
                                         std::vector<uint8_t>(p.begin() + kV2Mark, p.end()));
    }
    if (record->Type() == kApplicationData) {
      std::lock_guard lock(down->mutex);
      ++applicationRecords;
      // Over TLS 1.3 the first is the client's Finished; a second is a real client's data.
      if (applicationRecords == 1 && down->tls13) down->hold = Hold::Holding;
      if (applicationRecords == 2 && down->hold == Hold::Holding) down->hold = Hold::Released;
    }
    if (auto st = co_await WriteAll(*down->server, record->bytes); !st) break;
  }
  // The client was the real server's: its relay has ended.
  down->stopping = true;
  (void)down->server->Close();
  co_await down->task.Wait();
  (void)conn->Close();
  co_return std::unique_ptr<net::Conn>{};
}

}  // namespace tessik::shadowtls
