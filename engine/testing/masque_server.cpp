#include "testing/masque_server.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/base64/base64.h"
#include "common/httpserver/server.h"
#include "common/net/socket_conn.h"
#include "common/sync/channel.h"
#include "component/quic/masque_h3.h"
#include "component/quic/quic.h"
#include "component/tls/engine/conn.h"
#include "component/tls/engine/server_handshake.h"
#include "component/tls/tls_conn.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "transport/masque/masque.h"

namespace tessik::testing {

namespace {

namespace h3 = quic::h3dg;
using PacketChannel = sync::Channel<std::vector<uint8_t>>;

std::string KeyBase64(EVP_PKEY* key, bool privateHalf) {
  uint8_t* der = nullptr;
  const int len = privateHalf ? i2d_PrivateKey(key, &der) : i2d_PUBKEY(key, &der);
  std::string out = base64::Encode(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

}  // namespace

MasqueKeys NewMasqueClientKeys() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  MasqueKeys keys{KeyBase64(key, true), KeyBase64(key, false)};
  EVP_PKEY_free(key);
  return keys;
}

struct MasqueServer::State {
  asio::any_io_executor executor;
  MasqueServerOptions options;
  std::unique_ptr<quic::Listener> listener;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<asio::posix::stream_descriptor> tun;
  std::shared_ptr<const tls::TlsContext> tcpTls;
  std::shared_ptr<const tls::TlsSettings> tcpSettings;
  mutable std::mutex mu;  // guards everything below
  std::function<void(std::vector<uint8_t>)> link;
  std::shared_ptr<PacketChannel> newest;  // the newest tunnel's packets towards its client
  std::map<std::string, std::weak_ptr<PacketChannel>> bySource;  // client address -> tunnel
  std::vector<std::string> protocols;
  std::vector<std::vector<uint8_t>> routes;
  std::vector<std::vector<uint8_t>> clientCerts;

  // The source address of an IP packet, as a key; empty when it has none.
  static std::string Source(std::span<const uint8_t> p) {
    if (p.size() >= 20 && p[0] >> 4 == 4) return std::string(p.begin() + 12, p.begin() + 16);
    if (p.size() >= 40 && p[0] >> 4 == 6) return std::string(p.begin() + 8, p.begin() + 24);
    return {};
  }
  static std::string Destination(std::span<const uint8_t> p) {
    if (p.size() >= 20 && p[0] >> 4 == 4) return std::string(p.begin() + 16, p.begin() + 20);
    if (p.size() >= 40 && p[0] >> 4 == 6) return std::string(p.begin() + 24, p.begin() + 40);
    return {};
  }
  // A packet of the tunnel `from`: its source address now leads back to that tunnel.
  void FromClient(std::span<const uint8_t> packet, const std::shared_ptr<PacketChannel>& from) {
    if (auto src = Source(packet); !src.empty()) {
      std::lock_guard lock(mu);
      auto& known = bySource[src];
      if (known.lock() != from) known = from;
    }
    if (options.tunFd >= 0) {
      (void)::write(options.tunFd, packet.data(), packet.size());
      return;
    }
    std::function<void(std::vector<uint8_t>)> l;
    {
      std::lock_guard lock(mu);
      l = link;
    }
    if (l) l(std::vector<uint8_t>(packet.begin(), packet.end()));
  }
  // To the tunnel whose client sent from the packet's destination, else the newest.
  void ToClient(std::vector<uint8_t> packet) {
    std::shared_ptr<PacketChannel> out;
    {
      std::lock_guard lock(mu);
      auto it = bySource.find(Destination(packet));
      if (it != bySource.end()) out = it->second.lock();
      if (!out || out->IsClosed()) out = newest;
    }
    if (out) (void)out->TrySend(std::move(packet));
  }
  std::shared_ptr<PacketChannel> NewTunnel(std::string protocol) {
    auto out = std::make_shared<PacketChannel>(1024);
    std::lock_guard lock(mu);
    protocols.push_back(std::move(protocol));
    newest = out;
    return out;
  }
  // Capsules from the client: DATAGRAM capsules are packets, routes are kept.
  Task<void> ReadCapsules(masque::CapsuleReader& reader, std::shared_ptr<PacketChannel> packets) {
    for (;;) {
      auto c = co_await reader.Next();
      if (!c) co_return;
      if (c->type == masque::capsule::RouteAdvertisement) {
        std::lock_guard lock(mu);
        routes.push_back(c->value);
      } else if (packets && c->type == masque::capsule::Datagram) {
        FromClient(c->value, packets);
      }
    }
  }
};

namespace {

bool Success(int status) {
  return status >= 200 && status <= 299;
}

Task<void> ServeH3(std::shared_ptr<MasqueServer::State> state,
                   std::shared_ptr<quic::Connection> conn) {
  h3::SettingList local;
  if (state->options.datagrams) local.emplace_back(h3::setting::H3Datagram, 1);
  local.emplace_back(h3::setting::EnableConnectProtocol, 1);
  auto session = co_await h3::Session::Start(conn, std::move(local));
  if (!session) co_return;
  auto accepted = co_await (*session)->AcceptRequest();
  if (!accepted) co_return;
  std::shared_ptr<h3::RequestStream> stream = std::move(*accepted);
  auto head = co_await stream->ReadHeaders();
  if (!head) co_return;
  const std::string* protocol = h3::FindField(*head, ":protocol");
  auto out = state->NewTunnel(protocol ? *protocol : "");
  h3::Fields answer;
  answer.emplace_back(":status", std::to_string(state->options.status));
  if (auto st = co_await stream->WriteHeaders(answer); !st) co_return;
  if (!Success(state->options.status)) {
    // What the client sends before it gives up, then our end of the stream.
    auto* s = stream.get();
    masque::CapsuleReader reader([s](std::span<uint8_t> b) { return s->ReadBody(b); });
    co_await state->ReadCapsules(reader, nullptr);
    (void)stream->CloseWrite();
    (void)co_await conn->Done();
    co_return;
  }
  Spawn(conn->Executor(), [state, stream]() -> Task<void> {
    auto* s = stream.get();
    masque::CapsuleReader reader([s](std::span<uint8_t> b) { return s->ReadBody(b); });
    co_await state->ReadCapsules(reader, nullptr);
  });
  Spawn(conn->Executor(), [state, stream, out]() -> Task<void> {
    for (;;) {
      auto d = co_await stream->ReceiveDatagram();
      if (!d) break;
      if (d->empty() || (*d)[0] != 0) continue;  // context 0: IP packets
      state->FromClient(std::span<const uint8_t>(*d).subspan(1), out);
    }
    out->Close();
  });
  for (;;) {
    auto packet = co_await out->Receive();
    if (!packet) break;
    packet->insert(packet->begin(), 0);
    (void)stream->SendDatagram(*packet);
  }
  stream->Close();
}

// The certificate check of a service that refuses every client key.
std::optional<uint8_t> RefuseCertificate(const std::vector<std::vector<uint8_t>>&) {
  return tls::engine::alert::AccessDenied;
}

Task<void> ServeH2(std::shared_ptr<MasqueServer::State> state, asio::ip::tcp::socket socket) {
  if (state->options.refuseClientCertificates) {
    // The engine's TLS server asks for the certificate and answers it with the alert.
    tls::engine::ServerOptions options;
    options.settings = state->tcpSettings;
    options.checkClientCertificate = RefuseCertificate;
    auto refusing = tls::engine::ServerConn::New(net::NewTcpConn(std::move(socket)), options);
    if (refusing) (void)co_await (*refusing)->Handshake();
    co_return;
  }
  auto tlsConn = tls::TlsConn::Server(net::NewTcpConn(std::move(socket)), state->tcpTls);
  if (!tlsConn) co_return;
  if (auto hs = co_await (*tlsConn)->Handshake(); !hs) co_return;
  {
    std::lock_guard lock(state->mu);
    for (const auto& c : (*tlsConn)->State().PeerCertificates) {
      state->clientCerts.emplace_back(c.Raw().begin(), c.Raw().end());
    }
  }
  auto handler = [state](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
    auto out = state->NewTunnel(r.Header.Get("cf-connect-proto"));
    (void)co_await w.WriteHeader(state->options.status);
    (void)co_await w.Flush();
    if (!Success(state->options.status)) {
      masque::CapsuleReader reader([&r](std::span<uint8_t> b) { return r.Body->Read(b); });
      co_await state->ReadCapsules(reader, nullptr);
      co_return;
    }
    // Named first: GCC 12 copies a temporary in an expression with co_await bitwise.
    auto executor = co_await asio::this_coro::executor;
    auto writeBack = [writer = w.Shared(), out]() -> Task<void> {
      for (;;) {
        auto packet = co_await out->Receive();
        if (!packet) break;
        // The packets waiting go out in one write and one flush, as a burst came.
        std::vector<uint8_t> capsule;
        masque::AppendCapsule(capsule, masque::capsule::Datagram, *packet);
        while (capsule.size() < 64 * 1024) {
          auto more = out->TryReceive();
          if (!more) break;
          masque::AppendCapsule(capsule, masque::capsule::Datagram, *more);
        }
        if (!co_await writer->Write(capsule)) break;
        if (!co_await writer->Flush()) break;
      }
    };
    Spawn(executor, std::move(writeBack));
    masque::CapsuleReader reader([&r](std::span<uint8_t> b) { return r.Body->Read(b); });
    co_await state->ReadCapsules(reader, out);
    out->Close();
  };
  co_await httpserver::ServeConn(std::move(*tlsConn), handler);
}

Task<void> ReadTun(std::shared_ptr<MasqueServer::State> state) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await state->tun->async_read_some(asio::buffer(buffer),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    state->ToClient(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
  }
}

}  // namespace

Result<std::unique_ptr<MasqueServer>> MasqueServer::Start(asio::any_io_executor executor,
                                                          MasqueServerOptions options) {
  std::unique_ptr<MasqueServer> server(new MasqueServer());
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->options = options;

  CertSpec spec;
  spec.commonName = "masque.test";
  spec.dnsNames = {"masque.test"};
  const PemPair pem = MakeCert(spec);
  auto pair = tls::X509KeyPair(pem.cert, pem.key);
  if (!pair) return Fail(pair.error());
  {
    const std::vector<uint8_t> der = CertDer(pem.cert);
    const uint8_t* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return Fail("masque server: cannot read its certificate");
    server->publicKey_ = KeyBase64(X509_get0_pubkey(cert), false);
    X509_free(cert);
  }
  auto keyPair = std::make_shared<const tls::KeyPair>(*pair);

  auto quicTls = std::make_shared<tls::TlsSettings>();
  quicTls->Certificates = {keyPair};
  quicTls->NextProtos = {"h3"};
  quicTls->MinVersion = tls::VersionTLS13;
  quic::Config config;
  config.enableDatagrams = true;
  if (options.refuseClientCertificates) config.checkClientCertificate = RefuseCertificate;
  asio::ip::udp::socket udp(executor);
  udp.open(asio::ip::udp::v4());
  udp.bind({asio::ip::address_v4::loopback(), 0});
  auto listener =
      quic::Listener::Listen(executor, net::NewUdpConn(std::move(udp)), quicTls, std::move(config));
  if (!listener) return Fail(listener.error());
  server->quicPort_ = (*listener)->Addr().Port();
  state->listener = std::move(*listener);

  auto tcpSettings = std::make_shared<tls::TlsSettings>();
  tcpSettings->Certificates = {keyPair};
  tcpSettings->NextProtos = {"h2"};
  // The client's certificate is asked for and kept, not verified: tests read it.
  tcpSettings->ClientAuth = tls::ClientAuthType::RequireAnyClientCert;
  auto tcpTls = tls::TlsContext::NewServer(tcpSettings);
  if (!tcpTls) return Fail(tcpTls.error());
  state->tcpTls = *tcpTls;
  state->tcpSettings = tcpSettings;
  state->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  server->tcpPort_ = state->acceptor->local_endpoint().port();

  if (options.tunFd >= 0) {
    state->tun = std::make_unique<asio::posix::stream_descriptor>(executor, ::dup(options.tunFd));
    Spawn(executor, ReadTun(state));
  }
  Spawn(executor, [state]() -> Task<void> {
    for (;;) {
      auto conn = co_await state->listener->Accept();
      if (!conn) co_return;
      Spawn(state->executor, ServeH3(state, *conn));
    }
  });
  Spawn(executor, [state]() -> Task<void> {
    for (;;) {
      auto [ec, socket] =
          co_await state->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Spawn(state->executor, ServeH2(state, std::move(socket)));
    }
  });
  server->state_ = state;
  return server;
}

MasqueServer::~MasqueServer() {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->newest) state->newest->Close();
  }
  asio::post(state->executor, [state] {
    (void)state->listener->Close();
    boost::system::error_code ec;
    state->acceptor->close(ec);
    if (state->tun) state->tun->close(ec);
  });
  // Every task of the server holds its state: once they all ended, nothing of it is left on
  // the worker (a worker stopped under a waiting task would strand it).
  state_.reset();
  (void)WaitUntil([&state] { return state.use_count() == 1; }, std::chrono::seconds(10));
}

void MasqueServer::SetLink(std::function<void(std::vector<uint8_t>)> link) {
  std::lock_guard lock(state_->mu);
  state_->link = std::move(link);
}

void MasqueServer::Inject(std::vector<uint8_t> packet) {
  state_->ToClient(std::move(packet));
}

std::vector<std::string> MasqueServer::Protocols() const {
  std::lock_guard lock(state_->mu);
  return state_->protocols;
}

std::vector<std::vector<uint8_t>> MasqueServer::Routes() const {
  std::lock_guard lock(state_->mu);
  return state_->routes;
}

std::vector<std::vector<uint8_t>> MasqueServer::ClientCertificates() const {
  std::lock_guard lock(state_->mu);
  return state_->clientCerts;
}

}  // namespace tessik::testing
