#include "testing/bulk_origin.h"

#include <cstdio>

#include "testing/bulk_body.h"
#include "testing/dns_peers.h"

namespace tessik::testing {

Result<std::unique_ptr<BulkOrigin>> BulkOrigin::Start() {
  std::unique_ptr<BulkOrigin> origin(new BulkOrigin());
  origin->curl_ = ProgramPath("curl");
  if (origin->curl_.empty()) return Fail("curl is not installed");
  origin->dir_.Write("big.bin", TenMiBBody());
  auto cert = MakeCert({.commonName = "origin", .ipAddresses = {"127.0.0.1"}});
  auto nginx = NginxTlsOrigin::Start(origin->dir_.path(), cert);
  if (!nginx) return Fail(nginx.error());
  origin->nginx_ = std::move(*nginx);
  return origin;
}

Ran BulkOrigin::Fetch(uint16_t socksPort, std::string* body, const std::string& name) const {
  using namespace std::chrono_literals;
  std::string out = dir_.path() + "/" + name + ".bin";
  std::remove(out.c_str());
  Ran ran = RunBounded({curl_, "-sS", "--max-time", "60", "-o", out, "--socks5-hostname",
                        "127.0.0.1:" + std::to_string(socksPort),
                        "http://127.0.0.1:" + std::to_string(nginx_->httpPort) + "/big.bin"},
                       "", 90s);
  *body = ReadWholeFile(out);
  return ran;
}

}  // namespace tessik::testing
