#include "testing/doh_peers.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/dns_peers.h"

namespace tessik::testing {

namespace {

std::string ReadRequestLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The responder: one JSON line per request into the log given as its fourth argument.
constexpr char kResponder[] = R"PY(
import base64, json, socket, ssl, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

cert, key, backend, logpath = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, chunked=False):
        self.send_response(status)
        self.send_header("Content-Type", "application/dns-message")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for _ in range(256):
                    self.wfile.write(b"1000\r\n" + b"c" * 4096 + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        record = {"method": self.command, "path": url.path, "query": url.query,
                  "headers": [[k.lower(), v] for k, v in self.headers.items()], "id": -1,
                  "client_port": self.client_address[1]}
        wire = None
        dns = parse_qs(url.query).get("dns")
        if dns:
            text = dns[0]
            try:
                wire = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
                record["id"] = int.from_bytes(wire[:2], "big")
            except ValueError:
                wire = None
        with lock:
            with open(logpath, "a") as log:
                log.write(json.dumps(record) + "\n")
        if url.path == "/big":
            return self.reply(200, b"b" * 70000)
        if url.path == "/bigchunked":
            return self.reply(200, None, chunked=True)
        if url.path != "/dns-query" or wire is None:
            return self.reply(404, b"not found")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.settimeout(2)
            udp.sendto(wire, ("127.0.0.1", backend))
            answer = udp.recv(65535)
        self.reply(200, answer)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

PemPair DnsServerCert() {
  return MakeCert(
      CertSpec{.commonName = "dns.test", .dnsNames = {"dns.test"}, .ipAddresses = {"127.0.0.1"}});
}

std::unique_ptr<UnboundDohPeer> UnboundDohPeer::Start(uint16_t backendPort, std::string& why) {
  std::string program = ProgramPath("unbound");
  if (program.empty()) {
    why = "unbound is not installed";
    return nullptr;
  }
  std::unique_ptr<UnboundDohPeer> peer(new UnboundDohPeer());
  peer->cert_ = DnsServerCert();
  std::string certPath = peer->dir_.Write("cert.pem", peer->cert_.cert);
  std::string keyPath = peer->dir_.Write("key.pem", peer->cert_.key);
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer->dotPort_ = FreeDnsPort();
    peer->dohPort_ = FreeDnsPort();
    std::ostringstream conf;
    conf << "server:\n"
         << "  interface: 127.0.0.1@" << peer->dotPort_ << "\n"
         << "  interface: 127.0.0.1@" << peer->dohPort_ << "\n"
         << "  tls-port: " << peer->dotPort_ << "\n"
         << "  https-port: " << peer->dohPort_ << "\n"
         << "  tls-service-pem: \"" << certPath << "\"\n"
         << "  tls-service-key: \"" << keyPath << "\"\n"
         << "  http-endpoint: \"/dns-query\"\n"
         << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
         << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  num-threads: 1\n"
         << "  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
         << "  do-not-query-localhost: no\n  module-config: \"iterator\"\n"
         << "  msg-cache-size: 0\n  rrset-cache-size: 0\n"
         // The tests' names live under "test.", which unbound answers itself by default.
         << "  local-zone: \"test.\" nodefault\n"
         << "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@" << backendPort << "\n"
         << "remote-control:\n  control-enable: no\n";
    std::string config = peer->dir_.Write("unbound.conf", conf.str());
    auto process = PeerProcess::Start({program, "-d", "-c", config}, peer->dir_.path() + "/log");
    if (!process) {
      why = "unbound did not start: " + process.error().Text();
      return nullptr;
    }
    if (WaitTcpListening(peer->dotPort_) && WaitTcpListening(peer->dohPort_)) {
      peer->process_ = std::move(*process);
      return peer;
    }
    why = "unbound did not start: " + (*process)->Log();
  }
  return nullptr;
}

std::string UnboundDohPeer::DohUrl() const {
  return "https://127.0.0.1:" + std::to_string(dohPort_) + "/dns-query";
}

std::string UnboundDohPeer::Log() const {
  return process_ ? process_->Log() : std::string();
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return true;
  }
  return false;
}

std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::unique_ptr<PyDohPeer> PyDohPeer::Start(uint16_t backendPort, bool plain, std::string& why) {
  std::string program = ProgramPath("python3");
  if (program.empty()) {
    why = "python3 is not installed";
    return nullptr;
  }
  std::unique_ptr<PyDohPeer> peer(new PyDohPeer());
  peer->plain_ = plain;
  std::string certPath = "-";
  std::string keyPath = "-";
  if (!plain) {
    PemPair cert = DnsServerCert();
    certPath = peer->dir_.Write("cert.pem", cert.cert);
    keyPath = peer->dir_.Write("key.pem", cert.key);
  }
  std::string script = peer->dir_.Write("responder.py", kResponder);
  auto process = PeerProcess::Start({program, script, certPath, keyPath,
                                     std::to_string(backendPort), peer->dir_.path() + "/requests"},
                                    peer->dir_.path() + "/log");
  if (!process) {
    why = "python3 did not start: " + process.error().Text();
    return nullptr;
  }
  auto port = (*process)->WaitForPortLine("port ");
  if (!port) {
    why = port.error().Text();
    return nullptr;
  }
  peer->port_ = *port;
  peer->process_ = std::move(*process);
  return peer;
}

std::string PyDohPeer::Url(const std::string& path) const {
  return std::string(plain_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> PyDohPeer::Requests() const {
  std::vector<ReceivedRequest> out;
  std::istringstream lines(ReadRequestLog(dir_.path() + "/requests"));
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    ReceivedRequest req;
    req.method = record.value("method", "");
    req.path = record.value("path", "");
    req.query = record.value("query", "");
    req.dnsId = record.value("id", -1);
    req.clientPort = record.value("client_port", 0);
    for (const auto& pair : record["headers"]) {
      req.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    out.push_back(std::move(req));
  }
  return out;
}

std::string PyDohPeer::Log() const {
  return process_ ? process_->Log() : std::string();
}

}  // namespace tessik::testing
