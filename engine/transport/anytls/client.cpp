#include "transport/anytls/client.h"

#include <openssl/sha.h>

#include <cstring>

#include "common/net/socket_conn.h"

namespace tessik::anytls {

void SetNoDelay(net::Layer* conn) {
  if (auto* tcp = net::FindCapability<net::TcpConn>(conn)) {
    boost::system::error_code ignored;
    tcp->Socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }
}

std::vector<uint8_t> AuthPacket(const std::array<uint8_t, 32>& passwordSha256,
                                const PaddingFactory& factory) {
  const uint16_t padding = AuthPaddingLength(factory);
  std::vector<uint8_t> packet(32 + 2 + padding, 0);
  std::memcpy(packet.data(), passwordSha256.data(), 32);
  packet[32] = static_cast<uint8_t>(padding >> 8);
  packet[33] = static_cast<uint8_t>(padding);
  return packet;
}

Client::Client(ClientConfig config)
    : tlsConfig_(std::make_shared<const vmess::TLSConfig>(std::move(config.TLSConfig))),
      dialer_(std::move(config.Dialer)),
      padding_(std::make_shared<PaddingSlot>()) {
  SHA256(reinterpret_cast<const unsigned char*>(config.Password.data()), config.Password.size(),
         passwordSha256_.data());
  (void)UpdatePaddingScheme(DefaultPaddingScheme(), *padding_);
  // The pool's dial function only runs while the client lives: Close and the destructor close
  // the pool first.
  auto dial = [this](context::ContextPtr ctx) {
    return createOutboundTLSConnection(std::move(ctx));
  };
  sessionClient_ =
      session::Client::New(std::move(dial), padding_, config.IdleSessionCheckInterval,
                           config.IdleSessionTimeout, config.MinIdleSession, std::move(config.Now));
}

Client::~Client() {
  (void)Close();
}

Status Client::Close() {
  return sessionClient_->Close();
}

Task<Result<std::unique_ptr<net::Conn>>> Client::createOutboundTLSConnection(
    context::ContextPtr ctx) {
  auto tcp = co_await dialer_(ctx);
  if (!tcp) co_return Fail(tcp.error());
  SetNoDelay(tcp->get());
  const auto packet = AuthPacket(passwordSha256_, *padding_->Load());
  auto tlsConfig = tlsConfig_;
  auto tls = co_await vmess::StreamTLSConn(std::move(ctx), std::move(*tcp), *tlsConfig);
  if (!tls) co_return Fail(tls.error());
  if (auto n = co_await (*tls)->Write(packet); !n) {
    (void)(*tls)->Close();
    co_return Fail(n.error());
  }
  co_return std::move(*tls);
}

Task<Result<std::unique_ptr<net::Conn>>> Client::CreateProxy(context::ContextPtr ctx,
                                                             const socks5::Addr& destination) {
  const socks5::Addr dest = destination;
  auto stream = co_await sessionClient_->CreateStream(std::move(ctx));
  if (!stream) co_return Fail(stream.error());
  // This write also carries what a new session held back: settings and the Open frame.
  if (auto n = co_await (*stream)->Write(dest.Bytes()); !n) {
    (void)(*stream)->Close();
    co_return Fail(n.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(*stream));
}

}  // namespace tessik::anytls
