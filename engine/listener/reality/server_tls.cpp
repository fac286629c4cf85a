#include "listener/reality/server_tls.h"

#include <cctype>

#include "common/base64/base64.h"
#include "component/ca/ca.h"
#include "component/ca/path_policy.h"
#include "component/ech/ech.h"
#include "component/ntp/ntp.h"
#include "component/tls/engine/conn.h"
#include "listener/reality/server.h"

namespace tessik::listener::reality {

namespace {

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    if (hi < 0) return Fail(Errorf("encoding/hex: invalid byte: U+{:04X}", uint8_t(text[i])));
    if (i + 1 == text.size()) return Fail("encoding/hex: odd length hex string");
    int lo = digit(text[i + 1]);
    if (lo < 0) return Fail(Errorf("encoding/hex: invalid byte: U+{:04X}", uint8_t(text[i + 1])));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

Status CheckRealityConfig(const config::RealityConfig& config) {
  auto key = base64::Decode(config.PrivateKey, base64::RawURLEncoding);
  if (!key) return Fail("decode private key: illegal base64 data");
  if (key->size() != 32) return Fail("invalid private key");
  for (size_t i = 0; i < config.ShortID.size(); ++i) {
    const std::string& id = config.ShortID[i];
    if (id.size() > 17) return Fail(Errorf("invalid short_id[{}]: {}", i, id));
    if (auto bytes = DecodeHex(id); !bytes) {
      return Fail(Error::WithCause(
          fmt::format("decode short_id[{}] '{}': {}", i, id, bytes.error().Text()), bytes.error()));
    }
  }
  return {};
}

namespace {

// The certificate, client-certificate policy and ECH keys of a server entry's keys;
// `hasCertificate` tells whether a certificate was loaded.
Result<std::shared_ptr<tls::TlsSettings>> EntryTlsSettings(const config::TLSOptions& options,
                                                           bool quic, bool& hasCertificate) {
  auto paths = ca::EnginePathPolicy();
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Clock = [] { return ntp::Now(); };
  if (quic) settings->MinVersion = tls::VersionTLS13;

  hasCertificate = false;
  auto loadCertificate = [&]() -> Status {
    auto loader = ca::NewTLSKeyPairLoader(options.Certificate, options.PrivateKey, paths);
    if (!loader) return Fail(loader.error());
    settings->GetCertificate =
        [loader = *loader](const tls::ClientHelloInfo&) -> Result<tls::KeyPairPtr> {
      return loader();
    };
    hasCertificate = true;
    return {};
  };
  if (!quic) {
    if (options.Certificate.empty() != options.PrivateKey.empty()) {
      return Fail("certificate and private-key must be set together");
    }
    if (!options.Certificate.empty()) {
      if (auto st = loadCertificate(); !st) return Fail(st.error());
      if (!options.EchKey.empty()) {
        if (auto st = ech::LoadECHKey(options.EchKey, *settings, paths); !st) {
          return Fail(st.error());
        }
      }
    }
  } else if (auto st = loadCertificate(); !st) {
    return Fail(st.error());
  }

  tls::ClientAuthType policy = ca::ClientAuthTypeFromString(options.ClientAuthType);
  if (!options.ClientAuthCert.empty() && policy == tls::ClientAuthType::NoClientCert) {
    policy = tls::ClientAuthType::RequireAndVerifyClientCert;
  }
  settings->ClientAuth = policy;
  if (policy == tls::ClientAuthType::VerifyClientCertIfGiven ||
      policy == tls::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(options.ClientAuthCert, paths);
    if (!pool) return Fail(pool.error());
    settings->ClientCAs = *pool;
  }

  if (quic && !options.EchKey.empty()) {
    if (auto st = ech::LoadECHKey(options.EchKey, *settings, paths); !st) return Fail(st.error());
  }
  return settings;
}

}  // namespace

Result<std::shared_ptr<tls::TlsSettings>> QuicServerSettings(const config::TLSOptions& options) {
  bool hasCertificate = false;
  auto settings = EntryTlsSettings(options, true, hasCertificate);
  if (!settings) return Fail(settings.error());
  if (!options.ALPN.empty()) (*settings)->NextProtos = options.ALPN;
  return settings;
}

Result<ServerTLS> SetupServerTLS(const config::TLSOptions& options,
                                 std::shared_ptr<constant::Tunnel> tunnel, bool allowReality,
                                 bool quic) {
  bool hasCertificate = false;
  auto built = EntryTlsSettings(options, quic, hasCertificate);
  if (!built) return Fail(built.error());
  auto settings = std::move(*built);
  tls::ClientAuthType policy = settings->ClientAuth;

  if (allowReality && !options.Reality.PrivateKey.empty()) {
    if (hasCertificate) return Fail("certificate is unavailable in reality");
    if (policy != tls::ClientAuthType::NoClientCert) {
      return Fail("client-auth is unavailable in reality");
    }
    auto reality = Build(options.Reality, std::move(tunnel));
    if (!reality) return Fail(reality.error());
    ServerTLS result;
    result.reality = std::move(*reality);
    return result;
  }

  if (!options.ALPN.empty()) settings->NextProtos = options.ALPN;
  if (!hasCertificate) return ServerTLS{};
  return ServerTLSFor(std::move(settings));
}

Result<ServerTLS> ServerTLSFor(std::shared_ptr<tls::TlsSettings> settings) {
  ServerTLS result;
  if (settings->GetEncryptedClientHelloKeys || !settings->EncryptedClientHelloKeys.empty()) {
    if (settings->ClientAuth != tls::ClientAuthType::NoClientCert) {
      return Fail("client-auth is unavailable with ech-key");
    }
    result.engine = std::move(settings);
    return result;
  }
  auto context = tls::TlsContext::NewServer(std::move(settings));
  if (!context) return Fail(context.error());
  result.context = *context;
  return result;
}

Task<Result<std::unique_ptr<net::Conn>>> AcceptTLS(const ServerTLS& tls,
                                                   std::unique_ptr<net::Conn> conn) {
  if (tls.reality) co_return co_await Accept(tls.reality, std::move(conn));
  std::unique_ptr<net::Conn> secured;
  Status hs;
  if (tls.engine) {
    auto server = tls::engine::ServerConn::New(std::move(conn), {.settings = tls.engine});
    if (!server) co_return Fail(server.error());
    hs = co_await (*server)->Handshake();
    secured = std::move(*server);
  } else {
    auto server = tls::TlsConn::Server(std::move(conn), tls.context);
    if (!server) co_return Fail(server.error());
    hs = co_await (*server)->Handshake();
    secured = std::move(*server);
  }
  if (!hs) {
    (void)secured->Close();
    co_return Fail(hs.error());
  }
  co_return secured;
}

}  // namespace tessik::listener::reality
