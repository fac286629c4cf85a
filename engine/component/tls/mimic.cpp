#include "component/tls/mimic.h"

#include <algorithm>

#include "component/tls/tls_conn.h"

namespace tessik::tls {

std::shared_ptr<MimicTlsSettings> UConfig(const TlsSettings& settings) {
  auto out = std::make_shared<MimicTlsSettings>();
  static_cast<TlsSettings&>(*out) = settings;
  for (auto& pair : out->Certificates) pair = UCertificate(pair);
  out->EncryptedClientHelloConfigList.clear();
  return out;
}

KeyPairPtr UCertificate(KeyPairPtr pair) {
  return pair;
}

Result<std::unique_ptr<MimicTlsConn>> UClient(std::unique_ptr<net::Conn> conn,
                                              std::shared_ptr<const MimicTlsSettings> settings,
                                              const HelloIdentity& identity) {
  if (!settings) return Fail("tls: no settings");
  engine::ClientConfig config;
  config.sessionCache = settings->ClientSessionCache;
  config.extraVerifySchemes = settings->ExtraSignatureSchemes;
  config.settings = std::move(settings);
  config.identity = identity;
  return engine::ClientConn::New(std::move(conn), std::move(config));
}

Result<std::unique_ptr<MimicTlsConn>> Client(std::unique_ptr<net::Conn> conn,
                                             std::shared_ptr<const MimicTlsSettings> settings) {
  return UClient(std::move(conn), std::move(settings), HelloIdentity{});
}

Status BuildWebsocketHandshakeState(MimicTlsConn& conn) {
  if (auto built = conn.BuildHandshakeState(); !built) return built;
  auto& exts = conn.HandshakeState()->spec.extensions;
  auto alpn = std::ranges::find_if(
      exts, [](const engine::Extension& e) { return e.type == engine::ext::ALPN; });
  if (alpn != exts.end()) {
    alpn->kind = engine::ExtensionKind::Typed;
    alpn->protocols = {"http/1.1"};
  } else {
    exts.push_back(engine::Extension{.type = engine::ext::ALPN, .protocols = {"http/1.1"}});
  }
  return conn.BuildHandshakeState();
}

Status BuildRemovedX25519MLKEM768HandshakeState(MimicTlsConn& conn) {
  if (auto built = conn.BuildHandshakeState(); !built) return built;
  for (auto& e : conn.HandshakeState()->spec.extensions) {
    if (e.type == engine::ext::SupportedGroups) std::erase(e.values, X25519MLKEM768);
    if (e.type == engine::ext::KeyShare) {
      std::erase_if(e.keyShares,
                    [](const engine::KeyShareEntry& s) { return s.group == X25519MLKEM768; });
    }
  }
  return conn.BuildHandshakeState();
}

ConnectionState GetTLSConnectionState(net::Conn* conn) {
  if (auto* standard = dynamic_cast<TlsConn*>(conn)) return standard->State();
  if (auto* mimic = dynamic_cast<MimicTlsConn*>(conn)) return mimic->State();
  return {};
}

}  // namespace tessik::tls
