// The server's side of the WebSocket upgrade: the answer to an upgrade request and the stream
// that follows it.

#include "transport/vmess/websocket_server.h"

#include "common/base64/base64.h"
#include "common/httpserver/server.h"
#include "common/net/stream_wrappers.h"
#include "common/net/websocket.h"
#include "transport/vmess/websocket.h"

namespace tessik::vmess {

Task<Result<std::unique_ptr<net::Conn>>> StreamUpgradedWebsocketConn(httpserver::ResponseWriter& w,
                                                                     httpserver::Request& r) {
  if (r.ProtoMajor != 1) co_return Fail("invalid connection, maybe HTTP/2");
  const bool httpUpgrade = IsV2rayHttpUpdate(r.Header);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!httpUpgrade) {
    answer +=
        "Sec-WebSocket-Accept: " + net::GetWebSocketSecAccept(r.Header.Get("Sec-WebSocket-Key")) +
        "\r\n";
  }
  // Early data rides in the protocol field; a client that sent one expects it back.
  std::vector<uint8_t> early;
  const std::string protocol = r.Header.Get("Sec-WebSocket-Protocol");
  if (!protocol.empty() && !httpUpgrade) {
    if (auto decoded = base64::Decode(protocol, base64::RawURLEncoding)) {
      early = std::move(*decoded);
      answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    }
  }
  answer += "\r\n";
  auto conn = w.Hijack();
  if (!conn) co_return Fail("hijack failed: the connection cannot be taken over");
  auto written = co_await conn->Write(
      std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  if (!written) {
    (void)conn->Close();
    co_return Fail(Error::Wrap(written.error(), "flush response"));
  }
  if (!httpUpgrade) conn = NewWebsocketConn(std::move(conn), Role::kServer);
  if (!early.empty()) conn = net::NewCachedConn(std::move(conn), std::move(early));
  co_return conn;
}

}  // namespace tessik::vmess
