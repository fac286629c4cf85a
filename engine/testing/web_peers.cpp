#include "testing/web_peers.h"

#include <fmt/format.h>

namespace tessik::testing {

Result<std::unique_ptr<NginxTlsOrigin>> NginxTlsOrigin::Start(const std::string& root,
                                                              const PemPair& cert,
                                                              const std::string& sslProtocols) {
  auto nginx = FindProgram("nginx");
  if (!nginx) return Fail("nginx is not installed");
  auto peer = std::make_unique<NginxTlsOrigin>();
  const std::string& dir = peer->dir_.path();
  peer->httpPort = FreeLoopbackPort();
  peer->httpsPort = FreeLoopbackPort();
  std::string certPath = peer->dir_.Write("cert.pem", cert.cert);
  std::string keyPath = peer->dir_.Write("key.pem", cert.key);
  std::string conf = fmt::format(
      "daemon off;\nworker_processes 1;\nuser root;\npid {0}/nginx.pid;\n"
      "error_log {0}/error.log;\nevents {{ worker_connections 4096; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n"
      "  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
      "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
      "  server {{\n    listen 127.0.0.1:{1};\n    listen 127.0.0.1:{2} ssl;\n"
      "    ssl_certificate {3};\n    ssl_certificate_key {4};\n    root {5};\n{6}  }}\n}}\n",
      dir, peer->httpPort, peer->httpsPort, certPath, keyPath, root,
      sslProtocols.empty() ? "" : "    ssl_protocols " + sslProtocols + ";\n");
  std::string confPath = peer->dir_.Write("nginx.conf", conf);
  auto process = PeerProcess::Start({*nginx, "-c", confPath, "-p", dir}, dir + "/out.log");
  if (!process) return Fail(process.error());
  if (auto st = (*process)->WaitAccepting(peer->httpPort); !st) {
    return Fail(Errorf("nginx did not come up: {}", (*process)->Log()));
  }
  if (auto st = (*process)->WaitAccepting(peer->httpsPort); !st) return Fail(st.error());
  peer->process_ = std::move(*process);
  return peer;
}

Result<std::unique_ptr<WebsocketEchoPeer>> WebsocketEchoPeer::Start() {
  auto websocketd = FindProgram("websocketd");
  auto cat = FindProgram("cat");
  if (!websocketd || !cat) return Fail("websocketd is not installed");
  auto peer = std::make_unique<WebsocketEchoPeer>();
  peer->port = FreeLoopbackPort();
  auto process = PeerProcess::Start(
      {*websocketd, "--address=127.0.0.1", "--port=" + std::to_string(peer->port), *cat},
      peer->dir_.path() + "/websocketd.log");
  if (!process) return Fail(process.error());
  if (auto st = (*process)->WaitAccepting(peer->port); !st) return Fail(st.error());
  peer->process_ = std::move(*process);
  return peer;
}

}  // namespace tessik::testing
