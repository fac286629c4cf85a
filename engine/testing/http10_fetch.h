#pragma once
// A plain HTTP/1.0 GET through an outbound adapter, read to the connection's end: the layer-3
// adapters' tests fetch pages from servers inside their tunnels this way.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace tessik::testing {

// The response's body (what follows its head), or why there is none.
inline Task<Result<std::string>> FetchHttp10Body(constant::ProxyAdapter& proxy,
                                                 constant::MetadataPtr m, std::string path) {
  auto conn = co_await proxy.DialContext(context::Background(), std::move(m));
  if (!conn) co_return Fail(conn.error());
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: t\r\n\r\n";
  auto w = co_await (*conn)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return Fail(w.error());
  std::string all;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    if (!n || *n == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) co_return Fail("no response head");
  co_return all.substr(end + 4);
}

}  // namespace tessik::testing
