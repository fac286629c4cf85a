#include "common/httpclient/alpn_transport.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "common/httpclient/http2.h"
#include "common/net/bounded_step.h"
#include "common/net/host_port.h"
#include "common/sync/semaphore.h"
#include "component/tls/tls_conn.h"

namespace tessik::httpclient {

namespace {

// Reported by the HTTP/2 dial when the server picked HTTP/1.1 (or no protocol) by ALPN.
const Error& ErrServerChoseHTTP1() {
  static const Error& e = *new Error(Error::New("server chose HTTP/1.1"));
  return e;
}

// A response body that holds one of the HTTP/1.1 request slots until it is closed.
class SlotBody final : public Body {
 public:
  SlotBody(std::unique_ptr<Body> inner, std::shared_ptr<sync::Semaphore> slots)
      : inner_(std::move(inner)), slots_(std::move(slots)) {}
  ~SlotBody() override { Close(); }
  void Close() override {
    if (!inner_) return;
    inner_->Close();
    inner_.reset();
    slots_->Release();
  }

 protected:
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buffer) override {
    if (!inner_) co_return Fail("http: read on closed response body");
    co_return co_await inner_->Read(buffer);
  }

 private:
  std::unique_ptr<Body> inner_;
  std::shared_ptr<sync::Semaphore> slots_;
};

Task<Status> TakeSlot(std::shared_ptr<sync::Semaphore> slots, std::shared_ptr<bool> taken) {
  auto st = co_await slots->Acquire();
  if (st) *taken = true;
  co_return st;
}

}  // namespace

// Shared with the HTTP/2 dial function. Thread-safe.
struct AlpnTransport::Impl {
  DialFunc dial;
  std::shared_ptr<const tls::TlsSettings> settings;  // none: plain HTTP/1.1 only
  Duration handshakeTimeout{};
  std::atomic<bool> anyHttp1{false};  // some host picked HTTP/1.1
  std::mutex mu;                      // guards the two tables; held only to look up or insert
  std::map<std::string, std::shared_ptr<const tls::TlsContext>> contexts;  // by host
  std::set<std::string> http1Hosts;  // "host:port" of servers that picked HTTP/1.1

  bool UsesHttp1(const Url& url) {
    if (!settings || url.Scheme != "https") return true;
    if (!anyHttp1.load(std::memory_order_acquire)) return false;
    std::string port = url.Port().empty() ? "443" : url.Port();
    std::lock_guard lock(mu);
    return http1Hosts.contains(net::JoinHostPort(url.Hostname(), port));
  }

  void PickedHttp1(const std::string& address) {
    std::lock_guard lock(mu);
    http1Hosts.insert(address);
    anyHttp1.store(true, std::memory_order_release);
  }

  // Both protocols offered; the server name, unless the settings name one, is the host
  // dialled (redirects may lead to another host than the first).
  Result<std::shared_ptr<const tls::TlsContext>> ContextFor(const std::string& host) {
    std::lock_guard lock(mu);
    if (auto it = contexts.find(host); it != contexts.end()) return it->second;
    auto both = std::make_shared<tls::TlsSettings>(*settings);
    both->NextProtos = {"http/1.1", "h2"};
    if (both->ServerName.empty()) both->ServerName = host;
    auto made = tls::TlsContext::NewClient(both);
    if (!made) return Fail(made.error());
    contexts.emplace(host, *made);
    return *made;
  }

  static Task<Result<std::unique_ptr<net::Conn>>> DialH2(std::shared_ptr<Impl> self,
                                                         context::ContextPtr ctx,
                                                         std::string network, std::string address) {
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    auto tlsContext = self->ContextFor(split->host);
    if (!tlsContext) co_return Fail(tlsContext.error());
    auto raw = co_await self->dial(ctx, std::move(network), address);
    if (!raw) co_return raw;
    auto conn = tls::TlsConn::Client(std::move(*raw), *tlsContext);
    if (!conn) co_return Fail(conn.error());
    context::WithCancelResult bounded{ctx, [] {}};
    if (self->handshakeTimeout > Duration::zero())
      bounded = context::WithTimeout(ctx, self->handshakeTimeout);
    // Bounded by closing the connection: cancelling the handshake alone does not reach the
    // read the TLS layer waits in, so a silent server would hold this dial for ever.
    auto handshake =
        co_await net::BoundedStep(bounded.ctx, **conn, "tls handshake", (*conn)->Handshake());
    bounded.cancel();
    if (!handshake) {
      (*conn)->Close();
      co_return Fail(handshake.error());
    }
    if ((*conn)->NegotiatedProtocol() != "h2") {
      self->PickedHttp1(address);
      (*conn)->Close();
      co_return Fail(ErrServerChoseHTTP1());
    }
    co_return std::unique_ptr<net::Conn>(std::move(*conn));
  }
};

AlpnTransport::AlpnTransport(AlpnTransportOptions options) : impl_(std::make_shared<Impl>()) {
  TransportOptions h1;
  h1.Dial = options.Dial;
  h1.IdleConnTimeout = options.IdleConnTimeout;
  h1.MaxIdleConns = options.MaxIdleConns;
  h1.MaxIdleConnsPerHost = options.MaxIdleConnsPerHost;
  h1.TLSHandshakeTimeout = options.TLSHandshakeTimeout;
  h1.ResponseHeaderTimeout = options.ResponseHeaderTimeout;
  if (options.TLSClientConfig) {
    auto h1Settings = std::make_shared<tls::TlsSettings>(*options.TLSClientConfig);
    h1Settings->NextProtos = {"http/1.1"};
    h1.TLSClientConfig = std::move(h1Settings);
  }
  h1_ = std::make_shared<Transport>(std::move(h1));
  if (options.MaxHTTP1Requests > 0)
    h1Slots_ = std::make_shared<sync::Semaphore>(options.MaxHTTP1Requests);
  if (!options.TLSClientConfig) return;

  impl_->dial = std::move(options.Dial);
  impl_->settings = std::move(options.TLSClientConfig);
  impl_->handshakeTimeout = options.TLSHandshakeTimeout;
  Http2TransportOptions h2;
  h2.DialTLS = [impl = impl_](context::ContextPtr ctx, std::string network, std::string address) {
    return Impl::DialH2(impl, std::move(ctx), std::move(network), std::move(address));
  };
  h2.IdleConnTimeout = options.IdleConnTimeout;
  h2_ = std::make_shared<Http2Transport>(std::move(h2));
}

Task<Result<std::unique_ptr<Response>>> AlpnTransport::RoundTrip(std::shared_ptr<Request> req) {
  if (!impl_->UsesHttp1(req->URL)) {
    auto resp = co_await h2_->RoundTrip(req);
    if (resp || !Is(resp.error(), ErrServerChoseHTTP1())) co_return resp;
  }
  if (!h1Slots_) co_return co_await h1_->RoundTrip(req);
  auto taken = std::make_shared<bool>(false);
  auto slot = co_await context::RunWithContext(req->Ctx, TakeSlot(h1Slots_, taken));
  if (!slot) {
    if (*taken) h1Slots_->Release();
    co_return Fail(slot.error());
  }
  auto resp = co_await h1_->RoundTrip(req);
  if (!resp) {
    h1Slots_->Release();
    co_return resp;
  }
  (*resp)->Body = std::make_unique<SlotBody>(std::move((*resp)->Body), h1Slots_);
  co_return resp;
}

void AlpnTransport::CloseIdleConnections() {
  if (h2_) h2_->CloseIdleConnections();
  h1_->CloseIdleConnections();
}

}  // namespace tessik::httpclient
