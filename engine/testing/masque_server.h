#pragma once
// A CONNECT-IP server for tests, over HTTP/3 (QUIC datagrams) and HTTP/2 (capsules), both on
// 127.0.0.1 with free ports. The IP packets of its tunnels go to a link (a TUN device in a
// namespace of the test, or any function) and the link's packets go back to the tunnel whose
// client sent from their destination address (the newest tunnel when none did).
// Its certificate carries an ECDSA P-256 key whose public half clients pin.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"

namespace tessik::testing {

struct MasqueServerOptions {
  // Our SETTINGS_H3_DATAGRAM; off: the server does not enable HTTP datagrams.
  bool datagrams = true;
  // The status of the CONNECT-IP answers.
  int status = 200;
  // A TUN device's descriptor (non-blocking): packets of the tunnels are written to it, its
  // packets read and sent into the newest tunnel. -1: none (see SetLink).
  int tunFd = -1;
  // Ask for the client's certificate and refuse it with access_denied, as a service refuses a
  // key that is not enrolled (both carriers; over HTTP/2 nothing is served then).
  bool refuseClientCertificates = false;
};

// An EC P-256 key: the client's private key as the profile holds it (standard Base64 of SEC 1
// DER) and a key's public half (standard Base64 of PKIX DER).
struct MasqueKeys {
  std::string privateKey;
  std::string publicKey;
};
MasqueKeys NewMasqueClientKeys();

class MasqueServer {
 public:
  static Result<std::unique_ptr<MasqueServer>> Start(asio::any_io_executor executor,
                                                     MasqueServerOptions options);
  ~MasqueServer();

  uint16_t QuicPort() const { return quicPort_; }
  uint16_t TcpPort() const { return tcpPort_; }
  // Standard Base64 of the PKIX DER public key of the server's certificate.
  const std::string& PublicKey() const { return publicKey_; }
  // Without a TUN device: receives each packet of a tunnel; `Inject` sends one into the newest.
  void SetLink(std::function<void(std::vector<uint8_t>)> link);
  void Inject(std::vector<uint8_t> packet);
  // Requests seen: their ":protocol" (or "cf-connect-proto" over HTTP/2), and the capsules of
  // type ROUTE_ADVERTISEMENT received, with their values.
  std::vector<std::string> Protocols() const;
  std::vector<std::vector<uint8_t>> Routes() const;
  // The DER client certificates presented over HTTP/2.
  std::vector<std::vector<uint8_t>> ClientCertificates() const;

  struct State;

 private:
  MasqueServer() = default;
  std::shared_ptr<State> state_;
  uint16_t quicPort_ = 0;
  uint16_t tcpPort_ = 0;
  std::string publicKey_;
};

}  // namespace tessik::testing
