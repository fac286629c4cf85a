#include "dns/dot.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/deque/deque.h"
#include "common/net/host_port.h"
#include "common/sync/channel.h"
#include "component/ca/ca.h"
#include "component/tls/tls_conn.h"
#include "dns/exchange.h"
#include "log/log.h"

namespace tessik::dns {

using TlsConnPtr = std::unique_ptr<net::Conn>;

struct dnsOverTLS::State {
  std::string host;
  std::string port;
  tunnel::DNSDialerPtr dialer;
  bool skipCertVerify = false;
  bool disableReuse = false;
  asio::any_io_executor home;

  mutable std::mutex access;  // guards connections and tlsContext; never held over I/O
  deque::Deque<TlsConnPtr> connections;
  std::shared_ptr<const tls::TlsContext> tlsContext;  // built at the first dial

  void CloseLater(TlsConnPtr conn) {
    auto close = [conn = std::shared_ptr<net::Conn>(std::move(conn))]() -> Task<void> {
      conn->Close();
      co_return;
    };
    Spawn(home, std::move(close));
  }

  Result<std::shared_ptr<const tls::TlsContext>> Context() {
    {
      std::lock_guard lock(access);
      if (tlsContext) return tlsContext;
    }
    // Built outside the lock: loading the trust store takes long enough that pooled
    // queries on other threads must not queue behind it. Two first dials may both build;
    // the first one stored wins.
    auto settings = std::make_shared<tls::TlsSettings>();
    settings->ServerName = host;
    settings->InsecureSkipVerify = skipCertVerify;
    auto completed = ca::GetTLSConfig(ca::Option{.TLSConfig = settings}, ca::PathPolicy{});
    if (!completed) return Fail(completed.error());
    auto made = tls::TlsContext::NewClient(*completed);
    if (!made) return Fail(made.error());
    std::lock_guard lock(access);
    if (!tlsContext) tlsContext = *made;
    return tlsContext;
  }
};

namespace {

using TlsState = dnsOverTLS::State;
using Holder = ReplyHolder;

Task<Result<TlsConnPtr>> DialTLS(std::shared_ptr<TlsState> state, context::ContextPtr ctx) {
  std::string target = net::JoinHostPort(state->host, state->port);
  auto raw = co_await state->dialer->DialContext(ctx, "tcp", target);
  if (!raw) co_return Fail(raw.error());
  auto tlsContext = state->Context();
  if (!tlsContext) {
    (*raw)->Close();
    co_return Fail(tlsContext.error());
  }
  auto conn = tls::TlsConn::Client(std::move(*raw), *tlsContext);
  if (!conn) co_return Fail(conn.error());
  // The caller's context bounds the handshake; the exchange time-out also does, so that a
  // silent server cannot hold this task when the caller's context has no end.
  (*conn)->SetDeadline(net::DeadlineAfter(kExchangeTimeout));
  auto handshake = co_await context::RunWithContext(ctx, (*conn)->Handshake());
  if (!handshake) {
    (*conn)->Close();
    co_return Fail(handshake.error());
  }
  (*conn)->SetDeadline(net::kNoDeadline);
  co_return TlsConnPtr(std::move(*conn));
}

Task<Result<Msg>> ExchangeLoop(std::shared_ptr<TlsState> state, context::ContextPtr ctx,
                               std::vector<uint8_t> wire, uint16_t id) {
  for (;;) {
    if (auto err = ctx->Err()) co_return Fail(*err);
    TlsConnPtr conn;
    bool pooled = false;
    if (!state->disableReuse) {
      std::lock_guard lock(state->access);
      if (state->connections.Len() > 0) {
        conn = state->connections.PopBack();
        pooled = true;
      }
    }
    if (!conn) {
      auto dialed = co_await DialTLS(state, ctx);
      if (!dialed) co_return Fail(dialed.error());
      conn = std::move(*dialed);
    }
    auto reply = co_await ExchangeWire(*conn, wire, id, false, dnsmsg::DefaultMsgSize);
    if (reply) {
      if (state->disableReuse) {
        conn->Close();
      } else {
        TlsConnPtr evicted;
        {
          std::lock_guard lock(state->access);
          if (static_cast<size_t>(state->connections.Len()) >= dnsOverTLS::kMaxIdle) {
            evicted = state->connections.PopFront();
          }
          state->connections.PushBack(std::move(conn));
        }
        if (evicted) state->CloseLater(std::move(evicted));
      }
      co_return reply;
    }
    conn->Close();
    if (!pooled) co_return reply;
  }
}

Task<void> RunLoop(std::shared_ptr<TlsState> state, context::ContextPtr ctx,
                   std::vector<uint8_t> wire, uint16_t id, std::shared_ptr<Holder> holder) {
  auto result = co_await ExchangeLoop(std::move(state), std::move(ctx), std::move(wire), id);
  holder->TrySend(std::move(result));
}

}  // namespace

dnsOverTLS::dnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer,
                       bool skipCertVerify, bool disableReuse)
    : state_(std::make_shared<TlsState>()) {
  state_->host = std::move(host);
  state_->port = std::move(port);
  state_->dialer = std::move(dialer);
  state_->skipCertVerify = skipCertVerify;
  state_->disableReuse = disableReuse;
  state_->home = Workers::Default().Next();
}

dnsOverTLS::~dnsOverTLS() {
  Close();
}

std::string dnsOverTLS::Address() {
  return "tls://" + net::JoinHostPort(state_->host, state_->port);
}

Task<Result<Msg>> dnsOverTLS::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  auto wire = query.Pack();
  if (!wire) co_return Fail(wire.error());
  auto holder = std::make_shared<Holder>(1);
  Spawn(state_->home, RunLoop(state_, ctx, std::move(*wire), query.id, holder));
  auto result = co_await AwaitReply(ctx, holder);
  co_return result;
}

void dnsOverTLS::ResetConnection() {
  if (state_->disableReuse) return;
  std::vector<TlsConnPtr> drained;
  {
    std::lock_guard lock(state_->access);
    while (state_->connections.Len() > 0) drained.push_back(state_->connections.PopFront());
  }
  for (auto& conn : drained) state_->CloseLater(std::move(conn));
}

Status dnsOverTLS::Close() {
  ResetConnection();
  return {};
}

size_t dnsOverTLS::IdleCount() const {
  std::lock_guard lock(state_->access);
  return static_cast<size_t>(state_->connections.Len());
}

std::shared_ptr<dnsOverTLS> newDoTClient(std::string_view address, resolver::ResolverPtr bootstrap,
                                         const std::map<std::string, std::string>& params,
                                         std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                         std::string proxyName) {
  auto hp = splitAddress(address);
  auto param = [&params](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  return std::make_shared<dnsOverTLS>(
      std::move(hp.host), std::move(hp.port),
      tunnel::NewDNSDialer(std::move(bootstrap), std::move(proxyAdapter), std::move(proxyName)),
      param("skip-cert-verify"), param("disable-reuse"));
}

}  // namespace tessik::dns
