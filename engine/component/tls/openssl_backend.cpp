#include "component/tls/openssl_backend.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <type_traits>

#include "component/tls/openssl_native.h"

namespace tessik::tls::openssl {
namespace {

// OpenSSL frees its global state at exit unless told not to, but the workers outlive exit
// (Workers::Default): a connection still closing then frees its context after that cleanup,
// when the ex-data free callbacks are gone (its ContextState and settings stay allocated), and
// a handshake still running would use freed tables. Like the workers, OpenSSL's state is left
// to the system. This runs before any static constructor can start OpenSSL without the flag.
[[gnu::constructor(101)]] void KeepOpenSslThroughExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// What a context carries for its callbacks.
struct ContextState {
  std::shared_ptr<const TlsSettings> settings;
};

void FreeContextState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ContextState*>(ptr);
}

void FreeFailure(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Error*>(ptr);
}

struct Indexes {
  int context = -1;
  int failure = -1;
};

const Indexes& ExIndexes() {
  static const Indexes indexes = [] {
    Indexes out;
    out.context = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeContextState);
    out.failure = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeFailure);
    return out;
  }();
  return indexes;
}

const ContextState* StateOfContext(const SSL_CTX* ctx) {
  return static_cast<const ContextState*>(SSL_CTX_get_ex_data(ctx, ExIndexes().context));
}

const TlsSettings& SettingsOf(const SSL* ssl) {
  // Every SSL reaching our callbacks comes from a context this file built.
  return *StateOfContext(SSL_get_SSL_CTX(ssl))->settings;
}

void SetFailure(SSL* ssl, Error err) {
  delete static_cast<Error*>(SSL_get_ex_data(ssl, ExIndexes().failure));
  SSL_set_ex_data(ssl, ExIndexes().failure, new Error(std::move(err)));
}

// The operating system's roots for settings that name none, loaded once.
X509_STORE* DefaultStore() {
  static const std::shared_ptr<CertPool> pool = CertPool::System();
  return NativeStore(*pool);
}

Certificate Borrow(X509* x509) {
  X509_up_ref(x509);
  return AdoptX509(x509);
}

std::vector<Certificate> Certificates(STACK_OF(X509) * stack) {
  std::vector<Certificate> out;
  for (int i = 0; stack != nullptr && i < sk_X509_num(stack); ++i) {
    out.push_back(Borrow(sk_X509_value(stack, i)));
  }
  return out;
}

bool IsIpLiteral(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

std::string NormalizedServerName(const TlsSettings& s) {
  std::string name = s.ServerName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

ConnectionState BuildState(SSL* ssl) {
  ConnectionState state;
  const TlsSettings& s = SettingsOf(ssl);
  state.Version = static_cast<uint16_t>(SSL_version(ssl));
  state.HandshakeComplete = SSL_is_init_finished(ssl) == 1;
  state.DidResume = SSL_session_reused(ssl) == 1;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    state.CipherSuite = SSL_CIPHER_get_protocol_id(cipher);
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpn != nullptr)
    state.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  if (SSL_is_server(ssl)) {
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      state.ServerName = name;
    }
  } else {
    state.ServerName = NormalizedServerName(s);
  }
  const unsigned char* ocsp = nullptr;
  long ocspLen = SSL_get_tlsext_status_ocsp_resp(ssl, &ocsp);
  if (ocsp != nullptr && ocspLen > 0) state.OCSPResponse.assign(ocsp, ocsp + ocspLen);
  return state;
}

// The peer's chain as it was sent, leaf first.
std::vector<Certificate> PeerChain(X509_STORE_CTX* x) {
  std::vector<Certificate> out;
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (leaf != nullptr) out.push_back(Borrow(leaf));
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(x);
  for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
    X509* cert = sk_X509_value(untrusted, i);
    if (i == 0 && leaf != nullptr && X509_cmp(cert, leaf) == 0) continue;
    out.push_back(Borrow(cert));
  }
  return out;
}

int VerifyCallback(X509_STORE_CTX* x, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const TlsSettings& s = SettingsOf(ssl);
  bool verify;
  if (SSL_is_server(ssl)) {
    verify = s.ClientAuth == ClientAuthType::VerifyClientCertIfGiven ||
             s.ClientAuth == ClientAuthType::RequireAndVerifyClientCert;
  } else {
    verify = !s.InsecureSkipVerify;
  }
  std::vector<Certificate> peer = PeerChain(x);
  std::vector<std::vector<Certificate>> verified;
  if (verify) {
    X509_STORE_CTX_set_time(x, 0, std::chrono::system_clock::to_time_t(s.Now()));
    // A trusted intermediate is an anchor of its own, as users who add one expect.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(x), X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(x) <= 0) {
      int code = X509_STORE_CTX_get_error(x);
      ERR_clear_error();
      SetFailure(ssl, Errorf("tls: failed to verify certificate: x509: {}",
                             X509_verify_cert_error_string(code)));
      return 0;
    }
    verified.push_back(Certificates(X509_STORE_CTX_get0_chain(x)));
  }
  auto reject = [&](const Error& err) {
    SetFailure(ssl, err);
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  if (s.VerifyPeerCertificate) {
    std::vector<std::vector<uint8_t>> raw;
    for (const auto& cert : peer) raw.emplace_back(cert.Raw().begin(), cert.Raw().end());
    if (auto status = s.VerifyPeerCertificate(raw, verified); !status)
      return reject(status.error());
  }
  if (s.VerifyConnection) {
    ConnectionState state = BuildState(ssl);
    state.PeerCertificates = std::move(peer);
    state.VerifiedChains = std::move(verified);
    if (auto status = s.VerifyConnection(state); !status) return reject(status.error());
  }
  return 1;
}

// Installs a pair on a connection (certificate callbacks) or a context (static pairs).
template <typename Target>
bool UsePair(Target* target, const KeyPair& pair) {
  if (pair.Chain.empty() || !pair.Key) return false;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < pair.Chain.size(); ++i) sk_X509_push(chain, NativeX509(pair.Chain[i]));
  bool ok;
  if constexpr (std::is_same_v<Target, SSL>) {
    ok = SSL_use_certificate(target, NativeX509(pair.Chain[0])) == 1 &&
         SSL_use_PrivateKey(target, NativeKey(*pair.Key)) == 1 &&
         SSL_set1_chain(target, chain) == 1;
  } else {
    ok = SSL_CTX_use_certificate(target, NativeX509(pair.Chain[0])) == 1 &&
         SSL_CTX_use_PrivateKey(target, NativeKey(*pair.Key)) == 1 &&
         SSL_CTX_set1_chain(target, chain) == 1;
  }
  sk_X509_free(chain);
  return ok;
}

int CertificateCallback(SSL* ssl, void*) {
  const TlsSettings& s = SettingsOf(ssl);
  if (SSL_is_server(ssl)) {
    if (!s.GetCertificate) return 1;
    ClientHelloInfo hello;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      hello.ServerName = name;
    }
    auto pair = s.GetCertificate(hello);
    if (!pair) {
      SetFailure(ssl, pair.error());
      return 0;
    }
    if (!*pair && s.Certificates.empty()) {
      SetFailure(ssl, Error::New("tls: no certificates configured"));
      return 0;
    }
    if (*pair && !UsePair(ssl, **pair)) {
      SetFailure(ssl, Error::New("tls: " + OpenSslErrorText("cannot use the certificate")));
      return 0;
    }
    return 1;
  }

  if (!s.GetClientCertificate) return 1;
  CertificateRequestInfo request;
  request.Version = static_cast<uint16_t>(SSL_version(ssl));
  if (STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
      if (len > 0) request.AcceptableCAs.emplace_back(der, der + len);
      OPENSSL_free(der);
    }
  }
  int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    unsigned char rsig = 0, rhash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    request.SignatureSchemes.push_back(static_cast<uint16_t>(rhash << 8 | rsig));
  }
  auto pair = s.GetClientCertificate(request);
  if (!pair) {
    SetFailure(ssl, pair.error());
    return 0;
  }
  if (*pair && !(*pair)->Chain.empty() && !UsePair(ssl, **pair)) {
    SetFailure(ssl, Error::New("tls: " + OpenSslErrorText("cannot use the client certificate")));
    return 0;
  }
  return 1;
}

void KeyLogCallback(const SSL* ssl, const char* line) {
  const TlsSettings& s = SettingsOf(ssl);
  if (s.KeyLogWriter) s.KeyLogWriter(line);
}

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  // The server's preference order decides.
  for (const auto& proto : SettingsOf(ssl).NextProtos) {
    for (unsigned int i = 0; i < inLen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inLen) break;
      if (proto.size() == len &&
          proto.compare(0, len, reinterpret_cast<const char*>(in + i + 1), len) == 0) {
        *out = in + i + 1;
        *outLen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int GroupNid(uint16_t group) {
  switch (group) {
    case CurveP256:
      return NID_X9_62_prime256v1;
    case CurveP384:
      return NID_secp384r1;
    case CurveP521:
      return NID_secp521r1;
    case X25519:
      return NID_X25519;
    case 30:
      return NID_X448;
    default:
      return NID_undef;  // e.g. X25519MLKEM768: OpenSSL 3.0 has no such group
  }
}

// Applies what clients and servers share.
Status ApplyCommon(SSL_CTX* ctx, const TlsSettings& s) {
  uint16_t minVersion = s.MinVersion != 0 ? s.MinVersion : VersionTLS12;
  if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) {
    return Fail(Errorf("tls: unsupported minimum version 0x{:04x}", minVersion));
  }
  if (s.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, s.MaxVersion) != 1) {
    return Fail(Errorf("tls: unsupported maximum version 0x{:04x}", s.MaxVersion));
  }
  if (s.MaxVersion != 0 && s.MaxVersion < minVersion) {
    return Fail("tls: the maximum version is below the minimum version");
  }
  uint64_t options = SSL_OP_NO_COMPRESSION;
  if (s.SessionTicketsDisabled) options |= SSL_OP_NO_TICKET;
  if (s.Renegotiation == RenegotiationSupport::Never) options |= SSL_OP_NO_RENEGOTIATION;
  SSL_CTX_set_options(ctx, options);

  if (!s.CipherSuites.empty()) {
    std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(ctx), &SSL_free);
    std::string names;
    for (uint16_t id : s.CipherSuites) {
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                      static_cast<unsigned char>(id)};
      const SSL_CIPHER* cipher = probe ? SSL_CIPHER_find(probe.get(), bytes) : nullptr;
      // TLS 1.3 suites are not configurable, as with other TLS stacks.
      if (cipher == nullptr || (SSL_CIPHER_get_protocol_id(cipher) >> 8) == 0x13) continue;
      if (!names.empty()) names += ':';
      names += SSL_CIPHER_get_name(cipher);
    }
    if (!names.empty() && SSL_CTX_set_cipher_list(ctx, names.c_str()) != 1) {
      return Fail("tls: " + OpenSslErrorText("cannot set the cipher suites"));
    }
  }
  std::vector<int> nids;
  for (uint16_t group : s.CurvePreferences) {
    if (int nid = GroupNid(group); nid != NID_undef) nids.push_back(nid);
  }
  if (!nids.empty() && SSL_CTX_set1_groups(ctx, nids.data(), static_cast<long>(nids.size())) != 1) {
    return Fail("tls: " + OpenSslErrorText("cannot set the groups"));
  }
  if (s.KeyLogWriter) SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);
  for (const auto& pair : s.Certificates) {
    if (pair && !UsePair(ctx, *pair)) {
      return Fail("tls: " + OpenSslErrorText("cannot use the certificate"));
    }
  }
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, nullptr);
  SSL_CTX_set_cert_cb(ctx, CertificateCallback, nullptr);
  return {};
}

Result<ContextPtr> NewContext(const SSL_METHOD* method,
                              std::shared_ptr<const TlsSettings> settings) {
  if (!settings) return Fail("tls: no settings");
  ContextPtr ctx(SSL_CTX_new(method));
  if (!ctx) return Fail("tls: " + OpenSslErrorText("cannot create a context"));
  SSL_CTX_set_ex_data(ctx.get(), ExIndexes().context, new ContextState{std::move(settings)});
  return ctx;
}

}  // namespace

Result<ContextPtr> NewClientContext(std::shared_ptr<const TlsSettings> settings) {
  if (settings && !settings->EncryptedClientHelloConfigList.empty()) {
    // Sending the real name in the clear instead would defeat the setting.
    return Fail("tls: encrypted client hello is not supported by this TLS client");
  }
  if (settings && settings->ServerName.empty() && !settings->InsecureSkipVerify) {
    return Fail("tls: either ServerName or InsecureSkipVerify must be specified");
  }
  auto ctx = NewContext(TLS_client_method(), std::move(settings));
  if (!ctx) return ctx;
  const TlsSettings& s = *StateOfContext(ctx->get())->settings;
  if (auto status = ApplyCommon(ctx->get(), s); !status) return Fail(status.error());
  SSL_CTX_set1_cert_store(ctx->get(), s.RootCAs ? NativeStore(*s.RootCAs) : DefaultStore());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  if (!s.NextProtos.empty()) {
    std::string wire;
    for (const auto& proto : s.NextProtos) {
      if (proto.empty() || proto.size() > 255) return Fail("tls: invalid ALPN protocol name");
      wire.push_back(static_cast<char>(proto.size()));
      wire += proto;
    }
    // Returns 0 on success, unlike most of OpenSSL.
    if (SSL_CTX_set_alpn_protos(ctx->get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0) {
      return Fail("tls: cannot set the ALPN protocols");
    }
  }
  return ctx;
}

Result<ContextPtr> NewServerContext(std::shared_ptr<const TlsSettings> settings) {
  if (settings &&
      (!settings->EncryptedClientHelloKeys.empty() || settings->GetEncryptedClientHelloKeys)) {
    return Fail("tls: encrypted client hello is not supported by this TLS server");
  }
  if (settings && settings->Certificates.empty() && !settings->GetCertificate) {
    return Fail("tls: neither Certificates nor GetCertificate set in the settings");
  }
  auto ctx = NewContext(TLS_server_method(), std::move(settings));
  if (!ctx) return ctx;
  const TlsSettings& s = *StateOfContext(ctx->get())->settings;
  if (auto status = ApplyCommon(ctx->get(), s); !status) return Fail(status.error());
  SSL_CTX_set1_cert_store(ctx->get(), s.ClientCAs ? NativeStore(*s.ClientCAs) : DefaultStore());
  int mode = SSL_VERIFY_PEER;
  switch (s.ClientAuth) {
    case ClientAuthType::NoClientCert:
      mode = SSL_VERIFY_NONE;
      break;
    case ClientAuthType::RequestClientCert:
    case ClientAuthType::VerifyClientCertIfGiven:
      break;
    case ClientAuthType::RequireAnyClientCert:
    case ClientAuthType::RequireAndVerifyClientCert:
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_CTX_set_verify(ctx->get(), mode, nullptr);
  if (s.ClientCAs) {
    for (const auto& cert : s.ClientCAs->Certificates()) {
      SSL_CTX_add_client_CA(ctx->get(), NativeX509(cert));
    }
  }
  static constexpr unsigned char kSessionContext[] = "tessik";
  SSL_CTX_set_session_id_context(ctx->get(), kSessionContext, sizeof kSessionContext - 1);
  if (!s.NextProtos.empty()) SSL_CTX_set_alpn_select_cb(ctx->get(), SelectAlpn, nullptr);
  return ctx;
}

Status PrepareClient(SSL* ssl) {
  const ContextState* state = StateOfContext(SSL_get_SSL_CTX(ssl));
  if (state == nullptr) return Fail("tls: the connection's context was not built from settings");
  std::string name = NormalizedServerName(*state->settings);
  if (name.empty()) return {};
  if (IsIpLiteral(name)) {
    // No SNI for addresses (RFC 6066); the certificate must name the address instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return Fail("tls: invalid server address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return Fail("tls: " + OpenSslErrorText("invalid server name"));
  }
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return {};
}

std::optional<Error> HandshakeFailure(const SSL* ssl) {
  auto* err = static_cast<const Error*>(SSL_get_ex_data(ssl, ExIndexes().failure));
  if (err == nullptr) return std::nullopt;
  return *err;
}

ConnectionState StateOf(SSL* ssl) {
  ConnectionState state = BuildState(ssl);
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    state.PeerCertificates.push_back(Borrow(leaf));
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      if (i == 0 && X509_cmp(cert, leaf) == 0) continue;
      state.PeerCertificates.push_back(Borrow(cert));
    }
  }
  SSL_up_ref(ssl);
  std::shared_ptr<SSL> owner(ssl, &SSL_free);
  state.ExportKeyingMaterial = [owner](std::string_view label,
                                       std::optional<std::span<const uint8_t>> context,
                                       size_t length) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(length);
    int ok = SSL_export_keying_material(owner.get(), out.data(), out.size(), label.data(),
                                        label.size(), context ? context->data() : nullptr,
                                        context ? context->size() : 0, context ? 1 : 0);
    if (ok != 1) return Fail("tls: " + OpenSslErrorText("cannot export keying material"));
    return out;
  };
  return state;
}

}  // namespace tessik::tls::openssl
