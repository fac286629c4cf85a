#include "testing/reality_peer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64/base64.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/net/stream_wrappers.h"
#include "component/tls/engine/conn.h"
#include "component/tls/openssl_native.h"
#include "component/tls/reality.h"
#include "listener/reality/server.h"
#include "transport/gun/gun.h"

namespace tessik::testing {
namespace {

using asio::ip::tcp;
using namespace tls;

}  // namespace

Task<void> ServeReality(std::shared_ptr<RealityServer> server, std::unique_ptr<net::Conn> conn) {
  std::vector<uint8_t> record;
  std::vector<uint8_t> chunk(4096);
  while (record.size() < 5 || record.size() < 5 + (size_t{record[3]} << 8 | record[4])) {
    auto n = co_await conn->Read(chunk);
    if (!n) co_return;
    record.insert(record.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  size_t len = size_t{record[3]} << 8 | record[4];
  auto hello = engine::ParseClientHello(std::span<const uint8_t>(record).subspan(5, len));
  // The peer checks only the token and the short id: any name, any clock.
  std::optional<std::vector<uint8_t>> authKey;
  if (hello) {
    listener::reality::ServerSettings settings;
    settings.key = server->key;
    settings.serverNames = {hello->serverName};
    settings.shortIds = {server->shortId};
    authKey = listener::reality::Authenticate(settings, *hello);
  }
  auto replay = net::NewCachedConn(std::move(conn), record);
  if (!authKey) {
    ++server->relayed;
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), server->websitePort),
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await net::Relay(std::move(replay), net::NewTcpConn(std::move(socket)));
    co_return;
  }
  ++server->authenticated;
  engine::ServerOptions options;
  auto settings = std::make_shared<TlsSettings>();
  options.settings = settings;
  options.signWhateverOffered = true;
  KeyPairPtr proof = listener::reality::ProofCertificate(*authKey);
  options.selectCertificate = [proof](const engine::ParsedClientHello&) -> Result<KeyPairPtr> {
    return proof;
  };
  struct Announce {
    RealityServer& server;
    ~Announce() { server.received->Close(); }
  } announce{*server};
  auto tls = engine::ServerConn::New(std::move(replay), std::move(options));
  if (!tls || !co_await (*tls)->Handshake()) co_return;
  if (server->serve) {
    co_await server->serve(std::move(*tls));
  } else {
    co_await EchoFirstMessage(server, std::move(*tls));
  }
}

Task<void> EchoFirstMessage(std::shared_ptr<RealityServer> server,
                            std::unique_ptr<net::Conn> conn) {
  std::vector<uint8_t> chunk(4096);
  auto n = co_await conn->Read(chunk);
  if (n) {
    server->firstMessage.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    server->received->Close();
    (void)co_await conn->Write(std::span<const uint8_t>(chunk.data(), *n));
  }
  std::vector<uint8_t> rest(16);
  (void)co_await conn->Read(rest);  // until the client goes
}

RealitySite::RealitySite() {
  auto key = engine::EcdhKey::Generate(X25519);
  server->key = *key;
  publicKey = base64::Encode(server->key->Public(), base64::RawURLEncoding);
  server->shortId = {0x5e, 0x11, 0, 0, 0, 0, 0, 0};
  server->websitePort = website.Port();
}

Task<void> AcceptReality(tcp::acceptor& acceptor, std::shared_ptr<RealityServer> server) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await ServeReality(std::move(server), net::NewTcpConn(std::move(socket)));
}

void RealitySite::ServeGunTunnels() {
  // Weak: the server owns this handler.
  server->serve = gun::NewServerHandler(
      "GunService",
      [weak = std::weak_ptr(server)](std::unique_ptr<net::Conn> stream) {
        return EchoFirstMessage(weak.lock(), std::move(stream));
      },
      nullptr);
}

}  // namespace tessik::testing
