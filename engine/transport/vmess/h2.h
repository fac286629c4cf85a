#pragma once
// Two more stream settings of the V2Ray-family transports, client side only:
//  - HTTP/2 ("h2"): the proxied stream is one HTTP/2 request stream; upstream bytes are the
//    body of a PUT request, downstream bytes the body of its response. The request is made by
//    the first read or write, its host drawn from the configured list.
//  - HTTP obfuscation ("http"): the first write goes out as the body of an HTTP/1.1 request,
//    the first read skips an HTTP/1.1 response header, and everything else flows raw.
// Neither checks what the server answers beyond reading it.
//
// The records are filled once per adapter and only read afterwards, by any number of dials.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one is drawn per request; never empty
  std::string Path;                // sent unchanged
};

// Starts HTTP/2 on `conn` (the preface goes out at once) and returns the tunnel stream; no
// request is sent yet. The stream is consumed: on failure it has been closed. Closing the
// tunnel ends the request body and lets the server finish for at most the HTTP/2 client's
// close grace before the connection goes.
Task<Result<std::unique_ptr<net::Conn>>> StreamH2Conn(context::ContextPtr ctx,
                                                      std::unique_ptr<net::Conn> conn,
                                                      const H2Config& config);

struct HTTPConfig {
  std::string Method;             // empty: GET
  std::string Host;               // the Host unless Headers has "Host" values
  std::vector<std::string> Path;  // one is drawn per connection; empty: "/"
  // One value is drawn per field and connection; the entry "Host" (this exact key) also
  // gives the candidate hosts. A field without values is not sent.
  std::map<std::string, std::vector<std::string>> Headers;
};

// Wraps `conn`; sends and reads nothing yet.
std::unique_ptr<net::Conn> StreamHTTPConn(std::unique_ptr<net::Conn> conn,
                                          const HTTPConfig& config);

// The User-Agent of the obfuscation request when the headers name none.
inline constexpr char kHTTPObfsUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

}  // namespace tessik::vmess
