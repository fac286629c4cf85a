#include "transport/gost-plugin/gost.h"

#include "common/net/relay.h"

namespace tessik::gost {

namespace {

v2rayplugin::Option WebsocketOption(const Option& o) {
  v2rayplugin::Option w;
  w.Host = o.Host;
  w.Port = o.Port;
  w.Path = o.Path;
  w.Headers = o.Headers;
  w.TLS = o.TLS;
  w.ECHConfig = o.ECHConfig;
  w.SkipCertVerify = o.SkipCertVerify;
  w.Fingerprint = o.Fingerprint;
  w.Certificate = o.Certificate;
  w.PrivateKey = o.PrivateKey;
  return w;
}

// The one stream of a session; closing it ends the session too.
class MuxConn final : public net::ConnWrapper {
 public:
  MuxConn(std::unique_ptr<net::Conn> stream, std::shared_ptr<smux::Session> session)
      : ConnWrapper(std::move(stream)), session_(std::move(session)) {}
  Status Close() override {
    Status stream = inner_->Close();
    Status session = session_->Close();
    return stream ? session : stream;
  }

 private:
  std::shared_ptr<smux::Session> session_;
};

}  // namespace

smux::Config MuxConfig() {
  smux::Config config;
  config.Version = 1;
  config.KeepAliveDisabled = true;
  config.KeepAliveInterval = std::chrono::seconds(10);
  config.KeepAliveTimeout = std::chrono::seconds(30);
  config.MaxFrameSize = 32768;
  config.MaxReceiveBuffer = 4194304;
  config.MaxStreamBuffer = 65536;
  return config;
}

GostWebsocket::GostWebsocket(Option option)
    : option_(std::move(option)), websocket_(WebsocketOption(option_)) {}
GostWebsocket::~GostWebsocket() = default;

Task<Result<std::unique_ptr<net::Conn>>> GostWebsocket::NewGostWebsocket(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> conn) const {
  auto ws = co_await websocket_.NewV2rayObfs(std::move(ctx), std::move(conn));
  if (!ws || !option_.Mux) co_return ws;
  auto session = co_await smux::Session::Client(std::move(*ws), MuxConfig());
  if (!session) co_return Fail(session.error());
  auto stream = co_await (*session)->OpenStream();
  if (!stream) {
    (void)(*session)->Close();
    co_return Fail(stream.error());
  }
  // A stream keeps no deadlines of its own; the wrapper gives it read deadlines.
  co_return std::make_unique<MuxConn>(net::NewDeadlineConn(std::move(*stream)),
                                      std::move(*session));
}

}  // namespace tessik::gost
