#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/httpclient/header.h"
#include "common/net/io.h"
#include "common/pool/alloc.h"
#include "common/sync/mutex.h"
#include "component/ca/ca.h"
#include "component/ntp/ntp.h"

namespace tessik::v2rayplugin {

namespace {

constexpr uint8_t kStatusNew = 1;
constexpr uint8_t kStatusKeep = 2;
constexpr uint8_t kStatusEnd = 3;
constexpr uint8_t kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
constexpr size_t kMaxMetaLen = 512;
constexpr size_t kMaxFrameData = 65535;

}  // namespace

const Error& ErrInvalidMetalen() {
  static const Error& e = *new Error(Error::Sentinel("invalid metalen"));
  return e;
}

Result<vmess::WebsocketConfig> BuildWebsocketConfig(const Option& option) {
  vmess::WebsocketConfig config;
  config.Host = option.Host;
  config.Port = option.Port;
  config.Path = option.Path;
  config.ECHConfig = option.ECHConfig;
  config.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  config.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  for (const auto& [name, value] : option.Headers) config.Headers.Add(name, value);
  if (option.TLS) {
    config.TLS = true;
    auto settings = std::make_shared<tls::TlsSettings>();
    settings->ServerName = option.Host;
    settings->InsecureSkipVerify = option.SkipCertVerify;
    settings->NextProtos = {"http/1.1"};
    auto completed = ca::GetTLSConfig(ca::Option{.TLSConfig = settings,
                                                 .Fingerprint = option.Fingerprint,
                                                 .Certificate = option.Certificate,
                                                 .PrivateKey = option.PrivateKey,
                                                 .Clock = [] { return ntp::Now(); }},
                                      ca::EnginePathPolicy());
    if (!completed) return Fail(completed.error());
    if (std::string host = config.Headers.Get("Host"); !host.empty()) {
      (*completed)->ServerName = host;
    }
    config.TLSConfig = *completed;
  }
  return config;
}

V2rayObfs::V2rayObfs(Option option) : option_(std::move(option)) {}
V2rayObfs::~V2rayObfs() = default;

Result<std::shared_ptr<const vmess::WebsocketConfig>> V2rayObfs::Config() const {
  {
    std::lock_guard lock(mu_);
    if (config_) return config_;
  }
  auto config = BuildWebsocketConfig(option_);
  if (!config) return Fail(config.error());
  auto shared = std::make_shared<const vmess::WebsocketConfig>(std::move(*config));
  std::lock_guard lock(mu_);
  if (!config_) config_ = std::move(shared);
  return config_;
}

Task<Result<std::unique_ptr<net::Conn>>> V2rayObfs::NewV2rayObfs(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> conn) const {
  auto config = Config();
  if (!config) {
    (void)conn->Close();
    co_return Fail(config.error());
  }
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), **config);
  if (!ws || !option_.Mux) co_return ws;
  co_return NewMux(std::move(*ws), MuxTarget{});
}

namespace {

struct MuxState {
  std::unique_ptr<net::Conn> conn;
  sync::Mutex writeMu;  // the end frame of Close must not cut into a write
  std::optional<asio::any_io_executor> executor;
};

class MuxConn final : public net::Conn {
 public:
  MuxConn(std::unique_ptr<net::Conn> conn, const MuxTarget& target)
      : state_(std::make_shared<MuxState>()), id_(target.id) {
    state_->conn = std::move(conn);
    auto& f = pending_;
    f = {0,
         0,
         static_cast<uint8_t>(id_ >> 8),
         static_cast<uint8_t>(id_),
         kStatusNew,
         0,
         static_cast<uint8_t>(target.network == "udp" ? 2 : 1),
         static_cast<uint8_t>(target.port >> 8),
         static_cast<uint8_t>(target.port)};
    auto ip = net::IpAddr::Parse(target.host);
    net::IpAddr plain = ip ? ip->Unmap() : net::IpAddr();
    if (plain.Is4()) {
      f.push_back(1);
      auto b = plain.Bytes();
      f.insert(f.end(), b.begin(), b.end());
    } else if (ip) {
      f.push_back(3);
      auto b = ip->Bytes();
      f.insert(f.end(), b.begin(), b.end());
    } else {
      std::string_view name = std::string_view(target.host).substr(0, 255);
      f.push_back(2);
      f.push_back(static_cast<uint8_t>(name.size()));
      f.insert(f.end(), name.begin(), name.end());
    }
    size_t meta = f.size() - 2;
    f[0] = static_cast<uint8_t>(meta >> 8);
    f[1] = static_cast<uint8_t>(meta);
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (!state_->executor) state_->executor = co_await asio::this_coro::executor;
    if (closing_) co_return Fail(ErrNetClosing());
    size_t frames = bytes.empty() ? 1 : (bytes.size() + kMaxFrameData - 1) / kMaxFrameData;
    pool::ScopedSlice out(pending_.size() + frames * 8 + bytes.size());
    uint8_t* p = out.data();
    if (!pending_.empty()) std::memcpy(p, pending_.data(), pending_.size());
    p += pending_.size();
    std::span<const uint8_t> rest = bytes;
    do {
      size_t piece = std::min(rest.size(), kMaxFrameData);
      const uint8_t head[8] = {
          0,           4,           static_cast<uint8_t>(id_ >> 8),   static_cast<uint8_t>(id_),
          kStatusKeep, kOptionData, static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)};
      std::memcpy(p, head, 8);
      if (piece > 0) std::memcpy(p + 8, rest.data(), piece);
      p += 8 + piece;
      rest = rest.subspan(piece);
    } while (!rest.empty());
    pending_.clear();
    auto guard = co_await state_->writeMu.Lock();
    if (!guard) co_return Fail(guard.error());
    auto written = co_await state_->conn->Write(out.Span());
    if (!written) co_return Fail(written.error());
    co_return bytes.size();
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (!state_->executor) state_->executor = co_await asio::this_coro::executor;
    if (out.empty()) co_return size_t{0};
    net::Conn& in = *state_->conn;
    while (remain_ == 0) {
      uint8_t len[2];
      if (auto st = co_await net::ReadFull(in, len); !st) co_return Fail(st.error());
      size_t metaLen = static_cast<size_t>(len[0] << 8 | len[1]);
      if (metaLen > kMaxMetaLen || metaLen < 4) co_return Fail(ErrInvalidMetalen());
      uint8_t meta[kMaxMetaLen];
      if (auto st = co_await ReadInFrame(std::span(meta, metaLen)); !st) co_return Fail(st.error());
      uint8_t status = meta[2];
      uint8_t option = meta[3];
      if ((option & kOptionData) == 0) continue;
      uint8_t dataLen[2];
      if (auto st = co_await ReadInFrame(dataLen); !st) co_return Fail(st.error());
      size_t length = static_cast<size_t>(dataLen[0] << 8 | dataLen[1]);
      if (status != kStatusKeepAlive) {
        remain_ = length;
        continue;
      }
      // Data of a frame this side does not take (a keep-alive's) is passed over.
      while (length > 0) {
        uint8_t sink[4096];
        size_t piece = std::min(length, sizeof sink);
        if (auto st = co_await ReadInFrame(std::span(sink, piece)); !st) co_return Fail(st.error());
        length -= piece;
      }
    }
    auto n = co_await in.Read(out.first(std::min(out.size(), remain_)));
    if (!n) co_return Fail(Is(n.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : n.error());
    remain_ -= *n;
    co_return *n;
  }

  Status Close() override {
    if (closing_) return {};
    closing_ = true;
    auto guard = state_->writeMu.TryLock();
    if (!guard || !state_->executor) return state_->conn->Close();
    // The end frame gets one second; then the stream is closed whatever happened.
    (void)state_->conn->SetWriteDeadline(net::DeadlineAfter(std::chrono::seconds(1)));
    std::array<uint8_t, 6> end = {
        0, 4, static_cast<uint8_t>(id_ >> 8), static_cast<uint8_t>(id_), kStatusEnd, 0};
    auto send = [state = state_, end,
                 g = std::make_shared<sync::Mutex::Guard>(std::move(*guard))]() -> Task<void> {
      (void)co_await state->conn->Write(end);
      (void)state->conn->Close();
      g->Unlock();
    };
    Spawn(*state_->executor, std::move(send));
    return {};
  }

  net::Addr LocalAddr() const override { return state_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return state_->conn->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return state_->conn->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return state_->conn->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return state_->conn->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return state_->conn.get(); }

 private:
  // Reads inside a frame, where the stream's end is a cut frame.
  net::Awaitable<Status> ReadInFrame(std::span<uint8_t> out) {
    auto st = co_await net::ReadFull(*state_->conn, out);
    if (!st && Is(st.error(), ErrEOF())) co_return Fail(net::ErrUnexpectedEOF());
    co_return st;
  }

  std::shared_ptr<MuxState> state_;
  uint16_t id_;
  std::vector<uint8_t> pending_;  // the new frame, until the first write takes it
  size_t remain_ = 0;             // data bytes of the current frame not yet read
  bool closing_ = false;
};

}  // namespace

std::unique_ptr<net::Conn> NewMux(std::unique_ptr<net::Conn> conn, const MuxTarget& target) {
  return std::make_unique<MuxConn>(std::move(conn), target);
}

}  // namespace tessik::v2rayplugin
