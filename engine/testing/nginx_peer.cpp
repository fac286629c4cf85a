#include "testing/nginx_peer.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessik::testing {

Result<std::unique_ptr<NginxPeer>> NginxPeer::Start(const TempDir& dir,
                                                    const std::vector<std::string>& alsoOn,
                                                    const NginxExtra& extra) {
  auto program = FindProgram("nginx");
  if (!program) return Fail("nginx is not installed (nginx-light)");
  auto peer = std::make_unique<NginxPeer>();
  peer->htdocs = dir.path() + "/htdocs";
  peer->accessLog = dir.path() + "/nginx-access.log";
  std::filesystem::create_directories(peer->htdocs);
  std::filesystem::create_directories(dir.path() + "/nginx-temp");
  // nginx cannot report a port it was given as 0; take a free one and check it accepts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer->port = FreeLoopbackPort();
    std::string listen = "    listen 127.0.0.1:" + std::to_string(peer->port) + ";\n";
    for (const auto& host : alsoOn) {
      listen += "    listen " + host + ":" + std::to_string(peer->port) + ";\n";
    }
    const std::string conf = dir.Write(
        "nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " +
            dir.path() + "/nginx.pid;\nerror_log " + dir.path() +
            "/nginx-error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n" +
            (extra.logFormat.empty() ? std::string()
                                     : "  log_format custom '" + extra.logFormat + "';\n") +
            "  access_log " + peer->accessLog + (extra.logFormat.empty() ? ";\n" : " custom;\n") +
            "  client_body_temp_path " + dir.path() +
            "/nginx-temp;\n"
            "  proxy_temp_path " +
            dir.path() +
            "/nginx-temp;\n"
            "  fastcgi_temp_path " +
            dir.path() +
            "/nginx-temp;\n"
            "  uwsgi_temp_path " +
            dir.path() +
            "/nginx-temp;\n"
            "  scgi_temp_path " +
            dir.path() +
            "/nginx-temp;\n"
            "  default_type application/octet-stream;\n"
            "  server {\n" +
            listen + "    root " + peer->htdocs + ";\n" + extra.server +
            "  }\n"
            "}\n");
    auto process = PeerProcess::Start(
        {*program, "-p", dir.path(), "-c", conf, "-e", dir.path() + "/nginx-error.log"},
        dir.path() + "/nginx.log");
    if (!process) return Fail(process.error());
    if ((*process)->WaitAccepting(peer->port)) {
      peer->process = std::move(*process);
      return peer;
    }
  }
  return Fail("nginx did not start");
}

std::string NginxPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

void NginxPeer::Serve(const std::string& name, const std::string& contents) const {
  ReplaceFile(htdocs + "/" + name, contents);
}

std::string NginxPeer::AccessLog() const {
  std::ifstream in(accessLog);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tessik::testing
