#include "dns/doq.h"

#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "component/ca/ca.h"
#include "component/quic/quic.h"
#include "dns/exchange.h"
#include "log/log.h"

namespace tessik::dns {

namespace {
constexpr uint64_t kDoQNoError = 0;
constexpr uint64_t kDoQInternalError = 1;
}  // namespace

bool isQUICRetryError(const Error& err) {
  if (Is(err, quic::ErrIdleTimeout()) || Is(err, quic::ErrStatelessReset()) ||
      Is(err, quic::Err0RttRejected())) {
    return true;
  }
  auto info = quic::CloseInfoOf(err);
  return info && info->code == 0;
}

// Lives on `home`; nothing here is touched from another worker.
struct dnsOverQUIC::State {
  std::string addr;
  tunnel::DNSDialerPtr dialer;
  bool skipCertVerify = false;
  asio::any_io_executor home;
  quic::Config quicConfig;
  std::shared_ptr<quic::Connection> conn;
  sync::Mutex connMu;  // held while a connection is opened, so that queries wait for it

  void CloseConnWithError(const std::optional<Error>& err) {
    if (!conn) return;
    (void)conn->CloseWithError(err ? kDoQInternalError : kDoQNoError, "");
    conn.reset();
  }
};

namespace {

using State = dnsOverQUIC::State;
using Holder = ReplyHolder;
using ConnPtr = std::shared_ptr<quic::Connection>;

Task<Result<ConnPtr>> OpenConnection(std::shared_ptr<State> st, context::ContextPtr ctx) {
  auto probe = co_await st->dialer->DialContext(ctx, "udp", st->addr);
  if (!probe)
    co_return Fail(Error::WithCause("failed to open a QUIC connection: " + probe.error().Text(),
                                    probe.error()));
  net::Addr remote = (*probe)->RemoteAddr();
  (void)(*probe)->Close();
  auto target = net::SplitHostPort(remote.String());
  if (!target) co_return Fail(target.error());
  auto socket = co_await st->dialer->ListenPacket(ctx, "udp", remote.String());
  if (!socket) co_return Fail(socket.error());
  auto host = net::SplitHostPort(st->addr);
  if (!host) co_return Fail(host.error());
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->ServerName = host->host;
  settings->InsecureSkipVerify = st->skipCertVerify;
  settings->NextProtos = {"doq"};
  auto completed = ca::GetTLSConfig(ca::Option{.TLSConfig = settings}, ca::PathPolicy{});
  if (!completed) co_return Fail(completed.error());
  auto dial = quic::Dial(std::move(*socket), remote, *completed, st->quicConfig);
  auto conn = co_await context::RunWithContext(ctx, std::move(dial));
  if (!conn) {
    co_return Fail(Error::WithCause(
        fmt::format("opening quic connection to {}: {}", st->addr, conn.error().Text()),
        conn.error()));
  }
  co_return *conn;
}

Task<Result<ConnPtr>> GetConnection(std::shared_ptr<State> st, context::ContextPtr ctx,
                                    bool useExisting) {
  if (st->conn && useExisting) co_return st->conn;
  auto guard = co_await st->connMu.Lock();
  if (!guard) co_return Fail(guard.error());
  if (st->conn && useExisting) co_return st->conn;
  if (st->conn) (void)st->conn->CloseWithError(kDoQNoError, "");
  auto opened = co_await OpenConnection(st, ctx);
  if (!opened) co_return Fail(opened.error());
  st->conn = *opened;
  co_return *opened;
}

Task<Result<std::unique_ptr<quic::Stream>>> OpenStream(std::shared_ptr<State> st,
                                                       context::ContextPtr ctx, ConnPtr conn) {
  auto first = co_await context::RunWithContext(ctx, conn->OpenStreamSync());
  if (first) co_return std::move(*first);
  // The connection can no longer carry streams: a new one.
  auto fresh = co_await GetConnection(st, ctx, false);
  if (!fresh) co_return Fail(fresh.error());
  co_return co_await context::RunWithContext(ctx, (*fresh)->OpenStreamSync());
}

Task<Result<Msg>> ReadMsg(const std::string& address, quic::Stream& stream) {
  uint8_t lengthBytes[2];
  if (auto st = co_await net::ReadFull(stream, lengthBytes); !st) {
    co_return Fail(Error::WithCause(
        fmt::format("reading response from {}: {}", address, st.error().Text()), st.error()));
  }
  size_t length = static_cast<size_t>(lengthBytes[0]) << 8 | lengthBytes[1];
  std::vector<uint8_t> body(length);
  if (auto st = co_await net::ReadFull(stream, body); !st) {
    co_return Fail(Error::WithCause(
        fmt::format("reading response from {}: {}", address, st.error().Text()), st.error()));
  }
  auto reply = Msg::FromWire(body);
  if (!reply) {
    co_return Fail(Error::WithCause(
        fmt::format("unpacking response from {}: {}", address, reply.error().Text()),
        reply.error()));
  }
  co_return std::move(*reply);
}

Task<Result<Msg>> ExchangeQUIC(std::shared_ptr<State> st, context::ContextPtr ctx,
                               const Msg& query) {
  auto conn = co_await GetConnection(st, ctx, true);
  if (!conn) co_return Fail(conn.error());
  auto wire = query.Pack();
  if (!wire) {
    co_return Fail(Error::WithCause("failed to pack DNS message for DoQ: " + wire.error().Text(),
                                    wire.error()));
  }
  auto stream = co_await OpenStream(st, ctx, *conn);
  if (!stream) co_return Fail(stream.error());
  // A silent server must not hold the query, nor the resolver's single flight behind it: the
  // stream ends with the caller's deadline, or the exchange time-out when it has none.
  auto deadline = ctx->Deadline().value_or(net::Clock::now() + kExchangeTimeout);
  (*stream)->SetDeadline(deadline);
  std::vector<uint8_t> out;
  out.reserve(2 + wire->size());
  out.push_back(static_cast<uint8_t>(wire->size() >> 8));
  out.push_back(static_cast<uint8_t>(wire->size()));
  out.insert(out.end(), wire->begin(), wire->end());
  if (auto sent = co_await (*stream)->Write(out); !sent) {
    (*stream)->CancelRead(kDoQNoError);
    co_return Fail(
        Error::WithCause("failed to write to a QUIC stream: " + sent.error().Text(), sent.error()));
  }
  (void)(*stream)->CloseWrite();
  auto reply = co_await context::RunWithContext(ctx, ReadMsg(st->addr, **stream));
  // The stream ends with the exchange, whatever became of it.
  (void)(*stream)->Close();
  co_return reply;
}

Task<Result<Msg>> Exchange(std::shared_ptr<State> st, context::ContextPtr ctx, Msg query) {
  uint16_t id = query.id;
  query.id = 0;
  bool existed = st->conn != nullptr;
  auto reply = co_await ExchangeQUIC(st, ctx, query);
  for (int retries = 0; !reply && existed && isQUICRetryError(reply.error()) && retries < 2;
       ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", reply.error().Text());
    st->CloseConnWithError(reply.error());
    reply = co_await ExchangeQUIC(st, ctx, query);
  }
  if (!reply) {
    st->CloseConnWithError(reply.error());
    co_return reply;
  }
  reply->id = id;
  co_return reply;
}

Task<void> RunExchange(std::shared_ptr<State> st, context::ContextPtr ctx, Msg query,
                       std::shared_ptr<Holder> holder) {
  auto result = co_await Exchange(std::move(st), std::move(ctx), std::move(query));
  holder->TrySend(std::move(result));
}

}  // namespace

dnsOverQUIC::dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify)
    : state_(std::make_shared<State>()) {
  state_->addr = std::move(addr);
  state_->dialer = std::move(dialer);
  state_->skipCertVerify = skipCertVerify;
  state_->home = Workers::Default().Next();
  state_->quicConfig.keepAlivePeriod = std::chrono::seconds(20);
  // Address-validation tokens of this one server, for reconnections without a Retry.
  state_->quicConfig.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
}

dnsOverQUIC::~dnsOverQUIC() {
  (void)Close();
}

std::string dnsOverQUIC::Address() {
  return state_->addr;
}

Task<Result<Msg>> dnsOverQUIC::ExchangeContext(context::ContextPtr ctx, const Msg& query) {
  auto holder = std::make_shared<Holder>(1);
  Spawn(state_->home, RunExchange(state_, ctx, query, holder));
  auto result = co_await AwaitReply(ctx, holder);
  co_return result;
}

void dnsOverQUIC::ResetConnection() {
  auto st = state_;
  auto reset = [st]() -> Task<void> {
    st->CloseConnWithError(std::nullopt);
    co_return;
  };
  Spawn(st->home, std::move(reset));
}

Status dnsOverQUIC::Close() {
  auto st = state_;
  auto close = [st]() -> Task<void> {
    if (st->conn) (void)st->conn->CloseWithError(kDoQNoError, "");
    co_return;
  };
  Spawn(st->home, std::move(close));
  return {};
}

std::shared_ptr<dnsOverQUIC> newDoQ(std::string_view address, resolver::ResolverPtr bootstrap,
                                    const std::map<std::string, std::string>& params,
                                    std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                    std::string proxyName) {
  auto it = params.find("skip-cert-verify");
  bool skip = it != params.end() && it->second == "true";
  return std::make_shared<dnsOverQUIC>(
      std::string(address),
      tunnel::NewDNSDialer(std::move(bootstrap), std::move(proxyAdapter), std::move(proxyName)),
      skip);
}

}  // namespace tessik::dns
