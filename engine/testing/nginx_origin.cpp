#include "testing/nginx_origin.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tessik::testing {

Result<std::unique_ptr<NginxOrigin>> NginxOrigin::Start() {
  auto nginx = FindProgram("nginx");
  if (!nginx) return Fail("nginx is not installed");
  auto origin = std::unique_ptr<NginxOrigin>(new NginxOrigin());
  const std::string& d = origin->dir_.path();
  ::mkdir((d + "/root").c_str(), 0755);
  ::mkdir((d + "/tmp").c_str(), 0755);
  Status last = Fail("nginx did not start");
  // The port was free a moment ago; another process may take it first, so try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = FreeLoopbackPort();
    std::string conf = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format requests '$connection $connection_requests $remote_addr $request_method $request_uri';
  access_log {0}/access.log requests;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  keepalive_requests 1000;
  server {{
    listen 127.0.0.1:{1};
    listen [::1]:{1};
    root {0}/root;
    location = /status/204 {{ return 204; }}
    location = /status/301 {{ return 301 /; }}
  }}
}}
)",
                                   d, port);
    origin->dir_.Write("nginx.conf", conf);
    auto process = PeerProcess::Start({*nginx, "-p", d, "-c", d + "/nginx.conf"}, d + "/out.log");
    if (!process) return Fail(process.error());
    if (auto st = (*process)->WaitAccepting(port); !st) {
      last = Fail(Error::Wrap(st.error(), "nginx: " + (*process)->Log()));
      continue;
    }
    origin->process_ = std::move(*process);
    origin->port = port;
    return origin;
  }
  return Fail(last.error());
}

std::vector<std::vector<std::string>> NginxOrigin::Requests() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_.path() + "/access.log");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace tessik::testing
