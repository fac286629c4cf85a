#pragma once
// A QUIC server of ours and clients of ours on 127.0.0.1 for tests: certificates made on the
// fly, a listener on a free UDP port, and a bounded run of the test's coroutine on a private
// io_context that must end with no work left (every socket closed, every task ended).

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "component/quic/quic.h"
#include "component/tls/certificate.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

struct QuicCerts {
  PemPair ca;
  PemPair leaf;
  tls::KeyPairPtr pair;
};
// A CA and a P-256 leaf for "quic.test", "localhost" and 127.0.0.1.
const QuicCerts& TestQuicCerts();

// (No braced default arguments: GCC 12 cannot call such a function inside a coroutine.)
std::shared_ptr<tls::TlsSettings> QuicServerTls(std::vector<std::string> alpn);
std::shared_ptr<tls::TlsSettings> QuicServerTls();  // ALPN "test"
std::shared_ptr<tls::TlsSettings> QuicClientTls(std::vector<std::string> alpn,
                                                std::string serverName);
std::shared_ptr<tls::TlsSettings> QuicClientTls();  // ALPN "test", name "quic.test"

// A UDP packet connection on 127.0.0.1 (port 0: the system picks one).
std::unique_ptr<net::PacketConn> LoopbackUdp(boost::asio::io_context& io, uint16_t port = 0);

// A connection of ours to a listener of ours, both on 127.0.0.1, with `config` at both ends.
struct QuicPair {
  std::unique_ptr<quic::Listener> listener;
  std::shared_ptr<quic::Connection> client;
  std::shared_ptr<quic::Connection> server;  // null when the pair could not be made (failed)
};
Task<QuicPair> ConnectQuicPair(boost::asio::io_context& io, quic::Config config);
// Closes the client with code 0 and waits for both ends to end.
Task<void> ShutdownQuicPair(QuicPair& p);

// Passes datagrams between a client (whoever last wrote to `relay`) and `server`, which sees
// them come from `toServer`, until either socket is closed. While `hold` (when set) answers
// true, the server's datagrams are kept back; they go on, in order, with the next one after.
void RelayQuic(asio::any_io_executor executor, std::shared_ptr<net::PacketConn> relay,
               std::shared_ptr<net::PacketConn> toServer, net::Addr server,
               std::function<bool()> hold = nullptr);

// Reads `stream` to its end.
Task<Result<std::vector<uint8_t>>> ReadToEnd(quic::Stream& stream);

// Runs `body` on a fresh io_context; fails the test when it does not finish within `limit` or
// leaves work behind for longer than `drain` once it finished.
void RunQuic(const std::function<Task<void>(boost::asio::io_context&)>& body,
             std::chrono::milliseconds limit = std::chrono::seconds(20),
             std::chrono::milliseconds drain = std::chrono::seconds(5));

}  // namespace tessik::testing
