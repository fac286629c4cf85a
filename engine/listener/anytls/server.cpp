#include "listener/anytls/server.h"

#include <openssl/sha.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "transport/anytls/client.h"
#include "transport/anytls/session.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::anytls {

namespace {

using SharedPtr = std::shared_ptr<const Listener::Shared>;

// The authentication prefix must arrive in the first read of the connection, which holds at
// most this much.
constexpr size_t kFirstRead = 16384;

std::array<uint8_t, 32> PasswordDigest(std::string_view password) {
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data());
  return digest;
}

Task<void> ServeStream(SharedPtr shared, std::string user,
                       std::unique_ptr<tessik::anytls::Stream> stream) {
  auto target = co_await sing::ReadTarget(*stream);
  if (!target) co_return;
  // Reported before the destination is dialled: a failed dial shows as a closed stream.
  if (auto st = co_await stream->HandshakeSuccess(); !st) co_return;
  tessik::inbound::Additions additions;
  if (!user.empty()) additions.push_back(tessik::inbound::WithInUser(std::move(user)));
  auto relay = shared->handler->HandleSocket(*target, std::move(stream), std::move(additions));
  target.reset();
  co_await std::move(relay);
}

}  // namespace

std::string AnyTLSServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  j["users"] = Users;
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  j["client-auth-type"] = ClientAuthType;
  j["client-auth-cert"] = ClientAuthCert;
  j["ech-key"] = EchKey;
  j["padding-scheme"] = PaddingScheme;
  return j.dump();
}

Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn) {
  tessik::anytls::SetNoDelay(conn.get());
  std::vector<uint8_t> first(kFirstRead);
  auto n = co_await conn->Read(first);
  if (!n || *n < 32 + 2) {
    (void)conn->Close();
    co_return;
  }
  std::array<uint8_t, 32> digest;
  std::copy_n(first.begin(), 32, digest.begin());
  auto user = shared->users.find(digest);
  if (user == shared->users.end()) {
    (void)conn->Close();
    co_return;
  }
  const size_t padding = static_cast<size_t>(first[32]) << 8 | first[33];
  if (*n < 34 + padding) {
    (void)conn->Close();
    co_return;
  }
  // Authenticated: the session has the connection from here on, without the handshake deadline.
  (void)conn->SetDeadline(net::kNoDeadline);
  first.erase(first.begin() + static_cast<std::ptrdiff_t>(*n), first.end());
  first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(34 + padding));
  const std::string name = user->second;
  auto handler = [shared, name](std::unique_ptr<tessik::anytls::Stream> stream) -> Task<void> {
    co_await ServeStream(shared, name, std::move(stream));
  };
  auto session =
      tessik::anytls::Session::NewServer(std::move(conn), co_await asio::this_coro::executor,
                                         shared->padding, handler, std::move(first));
  co_await session->Run();
  (void)session->Close();
}

Listener::~Listener() {
  (void)Close();
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> addresses;
  stream::AppendAddrs(listeners_, false, addresses);
  return addresses;
}

Status Listener::Close() {
  return stream::CloseEach(listeners_);
}

Result<std::unique_ptr<Listener>> Listener::New(const AnyTLSServer& config, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-ANYTLS");
  auto shared = std::make_shared<Shared>();
  // Users sharing a password: the first name in sorted order holds the digest.
  for (const auto& [name, password] : config.Users) {
    auto [at, added] = shared->users.emplace(PasswordDigest(password), name);
    if (!added) {
      log::Warnln("AnyTLS users {} and {} share a password: connections count as {}", at->second,
                  name, at->second);
    }
  }
  shared->padding = std::make_shared<tessik::anytls::PaddingSlot>();
  const std::string_view scheme = config.PaddingScheme.empty()
                                      ? tessik::anytls::DefaultPaddingScheme()
                                      : std::string_view(config.PaddingScheme);
  if (!tessik::anytls::UpdatePaddingScheme(scheme, *shared->padding)) {
    return Fail("incorrect padding scheme format");
  }
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::ANYTLS,
      .Additions = std::move(additions),
      .MuxOption = {},
  });
  if (!handler) return Fail(handler.error());
  shared->handler = *handler;
  if (config.Certificate.empty() || config.PrivateKey.empty()) {
    return Fail("disallow using AnyTLS without certificates config");
  }
  SharedPtr served = std::move(shared);
  auto servers = stream::StartEach(
      config.Listen, config.TLS(), "", "", tunnel,
      [served](std::unique_ptr<net::Conn> conn) { return HandleConn(served, std::move(conn)); });
  if (!servers) return Fail(servers.error());
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  listener->listeners_ = std::move(*servers);
  return listener;
}

}  // namespace tessik::listener::anytls
