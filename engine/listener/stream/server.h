#pragma once
// Listeners of the inbound servers: accept loops that spread connections over the workers
// (`Acceptor`), a UDP read loop (`PacketServer`) and the datagrams it hands on
// (`ReceivedPacket`), and what the HTTP, SOCKS and mixed servers add to the accept loop
// (`Server`): TLS, the LAN access and skip-authentication checks, and the handshake deadline of
// each connection.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/addition.h"
#include "adapter/inbound/listen.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"

namespace tessik::xhttp {
struct Config;
}

namespace tessik::listener::stream {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// Serves one accepted connection in its own task on the connection's worker.
using ServeFunc = std::function<Task<void>(std::unique_ptr<net::Conn> conn)>;
// Takes one accepted connection on its worker, `executor`, and starts whatever serves it.
using AdmitFunc =
    std::function<void(std::unique_ptr<net::Conn> conn, const asio::any_io_executor& executor)>;

// Listening sockets of one address and their accept loops. A lone socket's loop hands its
// connections to the workers in turn; several sockets sharing a port each have a loop on their
// own worker, which keeps what it accepts (the system spreads the connections over them), and
// each worker also takes what is queued on the next worker's socket when it is free first.
// Closing it ends the loops (after an accept error a loop accepts again unless closed) but
// leaves accepted connections alone. Thread-safe.
class Acceptor {
 public:
  static std::unique_ptr<Acceptor> Start(tessik::inbound::StreamListeners listeners,
                                         ServeFunc serve);
  static std::unique_ptr<Acceptor> Start(std::unique_ptr<tessik::inbound::StreamListener> listener,
                                         ServeFunc serve);
  // Start with `admit` called in an accept loop's task for each connection.
  static std::unique_ptr<Acceptor> Admitting(tessik::inbound::StreamListeners listeners,
                                             AdmitFunc admit);
  ~Acceptor();
  // The address the sockets listen on ("127.0.0.1:7890", "[::]:7890").
  std::string Address() const;
  // Marks the acceptor closed and closes every socket of it; the first failure is returned.
  Status Close();

  struct State;

 private:
  Acceptor() = default;
  std::shared_ptr<State> state_;
};

// A UDP listener's read loop: each datagram goes to `handle` on the socket's worker until
// Close (a failed read before that is passed over), and what `handle` makes of it goes to the
// tunnel. The loop reads the next datagram only once the tunnel has taken the last one, so a
// tunnel that is behind leaves datagrams in the socket's buffer. Closing leaves the socket's
// replies in flight alone. A group of sockets on one port (ListenPlainUDPShared) gets a loop
// per socket, each on the socket's own worker. Thread-safe.
class PacketServer {
 public:
  // A packet for the tunnel and its metadata.
  struct HandOff {
    std::unique_ptr<constant::UDPPacket> packet;
    constant::MetadataPtr metadata;
  };
  // Nothing for a datagram the listener drops.
  using Handler = std::function<std::optional<HandOff>(tessik::inbound::Datagram datagram)>;
  static std::unique_ptr<PacketServer> Start(std::shared_ptr<tessik::inbound::PacketSocket> socket,
                                             TunnelPtr tunnel, Handler handle);
  // The handler of one socket of a group, used by that socket's loop alone (no lock needed).
  using HandlerFor =
      std::function<Handler(const std::shared_ptr<tessik::inbound::PacketSocket>& socket)>;
  static std::unique_ptr<PacketServer> Start(
      std::vector<std::unique_ptr<tessik::inbound::PacketSocket>> sockets, TunnelPtr tunnel,
      const HandlerFor& handlerFor);
  ~PacketServer();
  std::string Address() const;
  Status Close();

  struct State;

 private:
  PacketServer() = default;
  static std::unique_ptr<PacketServer> Serve(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A datagram a UDP listener received, from its client, as the tunnel sees it; how a reply goes
// back (WriteBack) is the listener's own. The payload starts `offset` bytes into `data`.
class ReceivedPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ReceivedPacket(std::shared_ptr<tessik::inbound::PacketSocket> socket, net::Addr from,
                 buf::IOBuffer data, size_t offset = 0)
      : socket_(std::move(socket)),
        from_(std::move(from)),
        data_(std::move(data)),
        offset_(offset) {}
  std::span<const uint8_t> Data() const override {
    if (!data_.HasStorage()) return {};
    return data_.Bytes().subspan(offset_);
  }
  void Drop() override { data_.Release(); }
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return socket_->LocalAddr(); }

 protected:
  std::shared_ptr<tessik::inbound::PacketSocket> socket_;
  net::Addr from_;

 private:
  buf::IOBuffer data_;
  size_t offset_;
};

// Serves one connection (already inside TLS when the server has it) with the store the accept
// loop chose. The connection carries the handshake deadline; the handler lifts it when it hands
// the connection on.
using ConnHandler =
    std::function<Task<void>(std::unique_ptr<net::Conn> conn, auth::AuthStorePtr store)>;

// A protocol's connection handler: serves one connection with the store and additions.
using ProtocolHandler = Task<void> (*)(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel,
                                       auth::AuthStorePtr store,
                                       tessik::inbound::Additions additions);

// The HTTP, SOCKS and mixed servers' listening socket. Thread-safe.
class Server {
 public:
  // Opens `settings.Listen` with the shared listen configuration, sets TLS up (closing the
  // socket again on failure) and starts accepting. A default server (a global listener) and one
  // whose store is the default store put each connection to the LAN access check first.
  static Result<std::unique_ptr<Server>> Start(const config::AuthServer& settings, TunnelPtr tunnel,
                                               bool defaultServer, ConnHandler handler);
  // Start for a protocol server: without additions the server is a default one, whose
  // connections carry the in-name `defaultName` ("DEFAULT-HTTP").
  static Result<std::unique_ptr<Server>> Serve(const config::AuthServer& settings, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions,
                                               std::string_view defaultName,
                                               ProtocolHandler handler);

  // The address as configured.
  const std::string& RawAddress() const { return rawAddress_; }
  std::string Address() const { return acceptor_->Address(); }
  Status Close() { return acceptor_->Close(); }

 private:
  Server() = default;
  std::unique_ptr<Acceptor> acceptor_;
  std::string rawAddress_;
};

// The addresses servers and packet servers listen on, as TCP (UDP) addresses, in order.
template <typename L>
void AppendAddrs(const std::vector<std::unique_ptr<L>>& listeners, bool udp,
                 std::vector<net::Addr>& out) {
  for (const auto& l : listeners) {
    std::string text = l->Address();
    auto hp = net::SocksAddress::Parse(text);
    if (!hp) {
      out.push_back(net::Addr::Named(udp ? "udp" : "tcp", std::move(text)));
    } else {
      out.push_back(udp ? hp->ToUdpAddr() : hp->ToTcpAddr());
    }
  }
}

// Serves one stream that a protocol server's transport delivered (a TCP or TLS connection, a
// WebSocket or gRPC stream).
using StreamConsumer = std::function<Task<void>(std::unique_ptr<net::Conn> conn)>;
// The HTTP transports of a protocol server, as what serves each accepted connection: with
// `wsPath`, WebSocket upgrades at that path (status 500 with the error when an upgrade fails,
// 404 elsewhere); with `grpcServiceName`, gRPC streams of that service, every other request
// going to the WebSocket route (or 404). `alpn` gets "http/1.1" behind it for WebSocket and
// "h2" in front for gRPC. Without either, `consume` itself. A path without a leading "/" fails.
// With `xhttp`, the XHTTP handler takes the requests first and hands on those outside its path;
// "http/1.1" is then put first in `alpn` when missing, and after that "h2".
Result<StreamConsumer> HttpTransports(const std::string& wsPath, const std::string& grpcServiceName,
                                      StreamConsumer consume, std::vector<std::string>& alpn,
                                      const xhttp::Config* xhttp = nullptr);

// A protocol server's TCP side: a Server (TLS as `tls` says) on each address of `listen`, in
// order, with the HTTP transports of `wsPath` and `grpcServiceName` (HttpTransports) in front
// of `consume`; each connection has the handshake deadline on it. A failure closes the servers
// already started.
Result<std::vector<std::unique_ptr<Server>>> StartEach(std::string_view listen,
                                                       config::TLSOptions tls,
                                                       const std::string& wsPath,
                                                       const std::string& grpcServiceName,
                                                       TunnelPtr tunnel, StreamConsumer consume,
                                                       const xhttp::Config* xhttp = nullptr);
// What REALITY (a private key in its settings) cannot be combined with: "certificate is
// unavailable in reality", "client-auth is unavailable in reality".
Status CheckRealityAlone(const config::TLSOptions& tls);
// Closes each server in order; the error of the last one that failed.
template <typename L>
Status CloseEach(std::vector<std::unique_ptr<L>>& servers) {
  Status result;
  for (auto& s : servers) {
    if (auto st = s->Close(); !st) result = st;
  }
  return result;
}

// The addresses of a protocol server's "Listen", separated by ",", in order.
std::vector<std::string> SplitListen(std::string_view listen);

// The joined close errors as a Status.
Status JoinErrors(const std::vector<Error>& errors);

// Closes every listener of a configured kind, in order, and empties the list; each failure
// becomes "close <kind> listener <address> err: <error>" in `errors`.
template <typename L>
void CloseAll(std::vector<std::unique_ptr<L>>& listeners, std::string_view kind,
              std::vector<Error>& errors) {
  for (auto& l : listeners) {
    if (auto st = l->Close(); !st) {
      errors.push_back(Error::WithCause(
          fmt::format("close {} listener {} err: {}", kind, l->Address(), st.error().Text()),
          st.error()));
    }
  }
  listeners.clear();
}

// Closes a kind's stream listeners, then its UDP ones, and joins what failed.
template <typename S, typename P>
Status ClosePair(std::vector<std::unique_ptr<S>>& streams,
                 std::vector<std::unique_ptr<P>>& packets) {
  std::vector<Error> errors;
  CloseAll(streams, "tcp", errors);
  CloseAll(packets, "udp", errors);
  return JoinErrors(errors);
}

// Hands `conn` to the tunnel and returns when the tunnel is done with it: the tunnel relays in
// the calling task, so a handshake should let go of its state (requests, buffers) before this.
Task<void> HandOver(TunnelPtr tunnel, std::unique_ptr<net::Conn> conn,
                    constant::MetadataPtr metadata);

}  // namespace tessik::listener::stream
