#include "testing/tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "component/tls/openssl_backend.h"
#include "component/tls/openssl_native.h"

extern char** environ;

namespace tessik::testing {
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void SetTimeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status Run(SSL* ssl, bool server) {
  int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
  if (rc == 1) return {};
  if (auto failure = tls::openssl::HandshakeFailure(ssl)) return Fail(*failure);
  return Fail(tls::OpenSslErrorText("handshake failed"));
}

}  // namespace

PemPair MakeCert(const CertSpec& spec) {
  EVP_PKEY* key = spec.keyType == "rsa"       ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 2048)
                  : spec.keyType == "ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                             -1, 0);
  X509_set_subject_name(cert, name);
  X509_NAME_free(name);
  ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(spec.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(spec.notAfter));
  X509_set_pubkey(cert, key);

  X509* issuerCert = cert;
  EVP_PKEY* issuerKey = key;
  if (spec.issuer != nullptr) {
    BIO* certBio =
        BIO_new_mem_buf(spec.issuer->cert.data(), static_cast<int>(spec.issuer->cert.size()));
    issuerCert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio =
        BIO_new_mem_buf(spec.issuer->key.data(), static_cast<int>(spec.issuer->key.size()));
    issuerKey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (spec.isCA) {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  for (const auto& dns : spec.dnsNames) {
    if (!san.empty()) san += ',';
    san.append("DNS:").append(dns);
  }
  for (const auto& ip : spec.ipAddresses) {
    if (!san.empty()) san += ',';
    san.append("IP:").append(ip);
  }
  if (!san.empty()) AddExtension(cert, issuerCert, NID_subject_alt_name, san);
  // Ed25519 signs the whole message: no separate digest.
  X509_sign(cert, issuerKey,
            EVP_PKEY_get_base_id(issuerKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());

  PemPair out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  out.cert.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(bio, &data);
  out.key.assign(data, static_cast<size_t>(len));
  BIO_free(bio);

  if (spec.issuer != nullptr) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::vector<uint8_t> CertDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tessik-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  std::string path = (fs::path(path_) / name).string();
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  return path;
}

void ReplaceFile(const std::string& path, const std::string& contents) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << contents;
  fs::rename(tmp, path);
}

ca::PathPolicy HomePolicy(const std::string& home) {
  ca::PathPolicy policy;
  policy.Resolve = [home](std::string_view path) {
    fs::path p(path);
    if (p.is_absolute()) return p.string();
    return (fs::path(home) / p).lexically_normal().string();
  };
  policy.IsSafePath = [home](std::string_view path) {
    fs::path rel = fs::path(path).lexically_normal().lexically_relative(home);
    return !rel.empty() && *rel.begin() != "..";
  };
  policy.ErrNotSafePath = [home](std::string_view path) {
    return Errorf("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]",
                  path, home);
  };
  return policy;
}

bool OpensslServer::Available() {
  return access("/usr/bin/openssl", X_OK) == 0;
}

Result<std::unique_ptr<OpensslServer>> OpensslServer::Start(const std::vector<std::string>& args,
                                                            const std::string& dir) {
  std::string log = (fs::path(dir) / "s_server.log").string();
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::unique_ptr<OpensslServer> server(new OpensslServer());
  int rc = posix_spawn(&server->pid_, "/usr/bin/openssl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  server->stdinFd_ = fds[1];
  if (rc != 0) {
    server->pid_ = -1;
    return Fail("spawn openssl failed");
  }
  bool ready = WaitUntil([&] {
    std::string text = ReadAll(log);
    size_t at = text.find("ACCEPT 127.0.0.1:");
    if (at == std::string::npos) return false;
    server->port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 17)));
    return true;
  });
  if (!ready) return Fail("s_server did not start: " + ReadAll(log));
  return server;
}

OpensslServer::~OpensslServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone =
        WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3));
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (stdinFd_ >= 0) close(stdinFd_);
}

Status Handshake(uint16_t port, std::shared_ptr<const tls::TlsSettings> settings) {
  auto ctx = tls::openssl::NewClientContext(std::move(settings));
  if (!ctx) return Fail(ctx.error());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return Fail("connect failed");
  }
  SSL* ssl = SSL_new(ctx->get());
  Status status = tls::openssl::PrepareClient(ssl);
  if (status) {
    SSL_set_fd(ssl, fd);
    status = Run(ssl, false);
  }
  SSL_free(ssl);
  close(fd);
  return status;
}

std::pair<Status, Status> HandshakeInProcess(std::shared_ptr<const tls::TlsSettings> server,
                                             std::shared_ptr<const tls::TlsSettings> client) {
  auto serverCtx = tls::openssl::NewServerContext(std::move(server));
  if (!serverCtx) return {Fail("server context"), Fail(serverCtx.error())};
  auto clientCtx = tls::openssl::NewClientContext(std::move(client));
  if (!clientCtx) return {Fail(clientCtx.error()), Fail("client context")};
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  SetTimeouts(fds[0]);
  SetTimeouts(fds[1]);
  Status serverStatus;
  std::thread serverThread([&] {
    SSL* ssl = SSL_new(serverCtx->get());
    SSL_set_fd(ssl, fds[1]);
    serverStatus = Run(ssl, true);
    // Let a TLS 1.3 client see a late rejection of its certificate.
    if (serverStatus) SSL_write(ssl, "ok", 2);
    SSL_free(ssl);
    shutdown(fds[1], SHUT_RDWR);
  });
  SSL* ssl = SSL_new(clientCtx->get());
  Status clientStatus = tls::openssl::PrepareClient(ssl);
  if (clientStatus) {
    SSL_set_fd(ssl, fds[0]);
    clientStatus = Run(ssl, false);
    char buffer[2];
    if (clientStatus && SSL_read(ssl, buffer, 2) != 2) {
      clientStatus = Fail(tls::OpenSslErrorText("read after handshake failed"));
    }
  }
  SSL_free(ssl);
  shutdown(fds[0], SHUT_RDWR);
  serverThread.join();
  close(fds[0]);
  close(fds[1]);
  return {clientStatus, serverStatus};
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tessik::testing
