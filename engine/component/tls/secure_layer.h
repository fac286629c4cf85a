#pragma once
// What a secure layer (a TLS connection of either stack, the VLESS encryption stream) offers to
// a flow that stops using it part-way and goes on with the raw stream beneath: the peer's bytes
// it holds (decrypted but not delivered, then received but not decrypted), in that order, and
// the raw stream itself. Found with net::LayerCast on a connection.

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace tessik::tls {

class SecureLayer {
 public:
  virtual ~SecureLayer() = default;

  // The stream the secure layer's records travel on; it stays owned by the layer.
  virtual net::Conn* RawConn() const = 0;
  // False for a TLS connection whose handshake has not completed.
  virtual bool SecureHandshakeComplete() const = 0;
  // A TLS connection (the VLESS encryption stream is none).
  virtual bool IsTLS() const { return true; }
  // The TLS version agreed once the handshake completed.
  virtual uint16_t SecureVersion() const = 0;
  // Asks the layer not to read the raw stream beyond the record it needs from now on, so that
  // whatever the peer sends after its last record stays in reach of `TakeUndecrypted`.
  virtual void PrepareBypass() {}
  // The decrypted bytes not yet delivered; the layer no longer holds them afterwards.
  virtual Result<std::vector<uint8_t>> TakeDecrypted() = 0;
  // The received bytes not yet decrypted; the layer no longer holds them afterwards.
  virtual Result<std::vector<uint8_t>> TakeUndecrypted() = 0;
};

}  // namespace tessik::tls
