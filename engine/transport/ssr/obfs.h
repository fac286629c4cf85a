#pragma once
// The ShadowsocksR obfuscations (client side): the outermost layer of a ShadowsocksR
// connection, next to the socket, which makes the start of the stream look like something
// else (a random head, an HTTP request, a TLS session resumed by ticket) or leaves it alone.
//
// An `Obfs` belongs to one outbound adapter and serves all its connections; the stream its
// StreamConn returns holds the connection's state. A reading and a writing task may use that
// stream at once. Where the read path flushes data the write side held back, a per-connection
// lock keeps the two writes apart; data written before the server's first answer is held
// (up to 64 KiB, then the writer waits for that answer).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/ssr/tools.h"

namespace tessik::ssr::obfs {

using tools::Bytes;

struct Base {
  std::string Host{};  // the server as configured, without port
  int Port = 0;
  Bytes Key{};          // the stream cipher's key (16 bytes from the password for "none")
  int IVSize = 0;       // the stream cipher's IV length (0 for "none")
  std::string Param{};  // "obfs-param"
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const = 0;
};

struct Picked {
  std::shared_ptr<const Obfs> obfs;
  int overhead = 0;
};

// "Obfs <name> not supported" for a name outside the table (exact letter case).
Result<Picked> PickObfs(std::string_view name, const Base& base);

// Pieces exposed for tests.
// The user-agent strings of the HTTP obfuscations.
const std::vector<std::string>& UserAgents();
// The server name tls1.2_ticket_auth puts in its hello.
std::string TicketServerName(const Base& base);

namespace detail {
std::shared_ptr<const Obfs> NewHTTPObfs(std::shared_ptr<const Base> base, bool post);
std::shared_ptr<const Obfs> NewTLS12Ticket(std::shared_ptr<const Base> base);
// Bytes a writer may leave held before the server has answered.
inline constexpr size_t kHeldLimit = 65536;
}  // namespace detail

}  // namespace tessik::ssr::obfs
