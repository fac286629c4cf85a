#include "component/tls/engine/hello.h"

#include <arpa/inet.h>

#include <algorithm>

#include "component/tls/engine/bytes.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/mlkem.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {
namespace {

constexpr uint8_t kClientHelloType = 1;

bool IsIpLiteral(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

std::string SniName(const HelloContext& context) {
  std::string name = context.serverName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  // No SNI for addresses (RFC 6066, section 3).
  if (name.empty() || IsIpLiteral(name)) return {};
  return name;
}

bool VersionAllowed(uint16_t v, const HelloContext& context) {
  if (IsGrease(v)) return true;
  if (context.minVersion != 0 && v < context.minVersion) return false;
  if (context.maxVersion != 0 && v > context.maxVersion) return false;
  return true;
}

// Writes one extension; false when it is left out of this hello.
Result<bool> WriteExtension(ByteWriter& w, const Extension& e, const HelloContext& context) {
  auto list16 = [&](size_t width) {
    size_t at = w.Open(static_cast<int>(width));
    for (uint16_t v : e.values) w.U16(v);
    return w.Close(at, static_cast<int>(width));
  };
  auto protocolList = [&](const std::vector<std::string>& protocols) {
    size_t at = w.Open(2);
    for (const auto& p : protocols) {
      if (p.empty() || p.size() > 255) return false;
      w.U8(static_cast<uint8_t>(p.size()));
      w.Text(p);
    }
    return w.Close(at, 2);
  };

  if (e.kind == ExtensionKind::Padding) return false;  // placed by the caller
  // A pre_shared_key marker carries a ticket only once a session is bound (BindPsk).
  if (e.type == ext::PreSharedKey && e.kind == ExtensionKind::Typed) return false;
  std::string sni;
  if (e.type == ext::ServerName && e.kind == ExtensionKind::Typed) {
    sni = SniName(context);
    if (sni.empty()) return false;
  }
  std::vector<std::string> alpn;
  if (e.type == ext::ALPN && e.kind == ExtensionKind::Typed) {
    alpn = e.protocols;
    if (alpn.empty()) return false;
  }

  w.U16(e.type);
  size_t body = w.Open(2);
  bool ok = true;
  if (e.kind == ExtensionKind::Raw) {
    w.Bytes(e.data);
  } else if (e.kind == ExtensionKind::GreaseEch) {
    return Fail("tls: GREASE ECH extension not instantiated");
  } else {
    switch (e.type) {
      case ext::ServerName: {
        size_t list = w.Open(2);
        w.U8(0);  // host_name
        size_t name = w.Open(2);
        w.Text(sni);
        ok = w.Close(name, 2) && w.Close(list, 2);
        break;
      }
      case ext::StatusRequest:
        w.U8(1);  // OCSP, no responder IDs, no extensions
        w.U16(0);
        w.U16(0);
        break;
      case ext::SupportedGroups:
      case ext::SignatureAlgorithms:
      case ext::SignatureAlgorithmsCert:
      case ext::DelegatedCredentials:
        ok = list16(2);
        break;
      case ext::ECPointFormats:
      case ext::PskKeyExchangeModes: {
        size_t at = w.Open(1);
        w.Bytes(e.data);
        ok = w.Close(at, 1);
        break;
      }
      case ext::ALPN:
        ok = protocolList(alpn);
        break;
      case ext::ApplicationSettings:
      case ext::ApplicationSettingsOld:
        ok = protocolList(e.protocols);
        break;
      case ext::CompressCertificate: {
        size_t at = w.Open(1);
        for (uint16_t v : e.values) w.U16(v);
        ok = w.Close(at, 1);
        break;
      }
      case ext::RecordSizeLimit:
        w.U16(e.values.empty() ? 0x4001 : e.values[0]);
        break;
      case ext::SupportedVersions: {
        size_t at = w.Open(1);
        for (uint16_t v : e.values) {
          if (VersionAllowed(v, context)) w.U16(v);
        }
        ok = w.Close(at, 1);
        break;
      }
      case ext::KeyShare: {
        size_t at = w.Open(2);
        for (const auto& share : e.keyShares) {
          if (share.data.empty()) return Fail("tls: key share without a key");
          w.U16(share.group);
          size_t len = w.Open(2);
          w.Bytes(share.data);
          ok = ok && w.Close(len, 2);
        }
        ok = ok && w.Close(at, 2);
        break;
      }
      case ext::RenegotiationInfo: {
        size_t at = w.Open(1);
        w.Bytes(e.data);
        ok = w.Close(at, 1);
        break;
      }
      case ext::Cookie: {
        size_t at = w.Open(2);
        w.Bytes(e.data);
        ok = w.Close(at, 2);
        break;
      }
      default:
        // Empty-bodied extensions (EMS, SCT, tickets, early data, GREASE) and any other
        // extension keep `data` as their body.
        w.Bytes(e.data);
        break;
    }
  }
  if (!ok || !w.Close(body, 2)) return Fail("tls: client hello extension too long");
  return true;
}

}  // namespace

Extension* ClientHelloSpec::Find(uint16_t type) {
  for (auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

const Extension* ClientHelloSpec::Find(uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

const KeyShareKey* ClientHelloState::KeyFor(uint16_t group) const {
  for (const auto& key : keyShareKeys) {
    if (key.group == group) return &key;
  }
  return nullptr;
}

void FillRandom(const HelloContext& context, std::span<uint8_t> out) {
  if (context.rand) {
    context.rand(out);
  } else {
    RandomBytes(out);
  }
}

Result<std::vector<uint8_t>> MarshalClientHello(const ClientHelloSpec& spec,
                                                const std::array<uint8_t, 32>& random,
                                                std::span<const uint8_t> sessionId,
                                                const HelloContext& context) {
  if (sessionId.size() > 32) return Fail("tls: session ID too long");
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U8(kClientHelloType);
  size_t msg = w.Open(3);
  w.U16(spec.legacyVersion);
  w.Bytes(random);
  w.U8(static_cast<uint8_t>(sessionId.size()));
  w.Bytes(sessionId);
  size_t suites = w.Open(2);
  for (uint16_t s : spec.cipherSuites) w.U16(s);
  if (!w.Close(suites, 2)) return Fail("tls: too many cipher suites");
  size_t methods = w.Open(1);
  w.Bytes(spec.compressionMethods);
  if (!w.Close(methods, 1)) return Fail("tls: too many compression methods");

  size_t exts = w.Open(2);
  std::optional<size_t> paddingAt;
  for (const auto& e : spec.extensions) {
    if (e.kind == ExtensionKind::Padding) {
      paddingAt = out.size();
      continue;
    }
    auto written = WriteExtension(w, e, context);
    if (!written) return Fail(written.error());
  }
  if (paddingAt) {
    // Some servers hang on hellos of 256 to 511 bytes; browsers pad those to 512.
    size_t unpadded = out.size();
    if (unpadded > 0xff && unpadded < 0x200) {
      size_t pad = 0x200 - unpadded;
      pad = pad >= 5 ? pad - 4 : 1;
      std::vector<uint8_t> padding;
      ByteWriter pw(padding);
      pw.U16(ext::Padding);
      pw.U16(static_cast<uint16_t>(pad));
      padding.resize(padding.size() + pad, 0);
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*paddingAt), padding.begin(),
                 padding.end());
    }
  }
  if (!w.Close(exts, 2) || !w.Close(msg, 3)) return Fail("tls: client hello too long");
  return out;
}

Status BuildClientHello(ClientHelloState& state, const HelloContext& context) {
  if (!state.built) {
    FillRandom(context, state.random);
    if (state.spec.sessionId) {
      state.sessionId.assign(32, 0);
      FillRandom(context, state.sessionId);
    }
  }
  if (!state.spec.sessionId) state.sessionId.clear();

  std::vector<KeyShareKey> keys;
  for (auto& e : state.spec.extensions) {
    if (e.kind == ExtensionKind::GreaseEch) {
      // Drawn once, then kept, so that a second hello repeats it as it must.
      uint16_t kdf = e.values.size() > 0 ? e.values[0] : 1;
      uint16_t aead = e.values.size() > 1 ? e.values[1] : 1;
      uint8_t pick[2];
      FillRandom(context, pick);
      uint16_t payload =
          e.payloadLengths.empty() ? 144 : e.payloadLengths[pick[0] % e.payloadLengths.size()];
      std::vector<uint8_t> body;
      ByteWriter bw(body);
      bw.U8(0);  // outer
      bw.U16(kdf);
      bw.U16(aead);
      bw.U8(pick[1]);  // config_id
      auto enc = EcdhKey::Generate(X25519);
      if (!enc) return Fail(enc.error());
      bw.U16(32);
      bw.Bytes((*enc)->Public());
      bw.U16(payload);
      std::vector<uint8_t> fill(payload);
      FillRandom(context, fill);
      bw.Bytes(fill);
      e.kind = ExtensionKind::Raw;
      e.data = std::move(body);
      e.values.clear();
      e.payloadLengths.clear();
    }
    if (e.type != ext::KeyShare || e.kind != ExtensionKind::Typed) continue;
    for (auto& share : e.keyShares) {
      if (IsGrease(share.group)) {
        if (share.data.empty()) share.data = {0};
        continue;
      }
      const KeyShareKey* existing = state.KeyFor(share.group);
      if (existing != nullptr && !share.data.empty()) {
        keys.push_back(*existing);
        continue;
      }
      KeyShareKey key;
      key.group = share.group;
      if (share.group == kX25519Kyber768Draft) {
        // Offered by the fingerprints of browsers that sent it, never completed: the draft's
        // public key has ML-KEM's form, so ML-KEM makes a key that looks the part.
        auto hybrid = GenerateX25519MLKEM768(context);
        if (!hybrid) return Fail(hybrid.error());
        key = std::move(hybrid->key);
        key.group = kX25519Kyber768Draft;
        share.data = key.ecdh->Public();
        share.data.insert(share.data.end(), hybrid->share.begin(),
                          hybrid->share.begin() + mlkem::kEncapsulationKeySize);
      } else if (share.group == X25519MLKEM768) {
        auto hybrid = GenerateX25519MLKEM768(context);
        if (!hybrid) return Fail(hybrid.error());
        key = std::move(hybrid->key);
        share.data = std::move(hybrid->share);
      } else if (IsEcdhGroup(share.group)) {
        std::array<uint8_t, 32> seed{};
        if (share.group == X25519) FillRandom(context, seed);
        auto ecdh =
            EcdhKey::Generate(share.group, share.group == X25519 ? ByteSpan(seed) : ByteSpan());
        if (!ecdh) return Fail(ecdh.error());
        key.ecdh = *ecdh;
        share.data = (*ecdh)->Public();
      } else if (share.data.empty()) {
        return Fail(Errorf("tls: cannot make a key share for group 0x{:04x}", share.group));
      } else {
        continue;  // a share given as bytes by the caller: sent, never selectable
      }
      keys.push_back(std::move(key));
    }
  }
  state.keyShareKeys = std::move(keys);
  auto raw = MarshalClientHello(state.spec, state.random, state.sessionId, context);
  if (!raw) return Fail(raw.error());
  state.raw = std::move(*raw);
  state.built = true;
  return {};
}

const std::vector<uint8_t>* ParsedClientHello::Find(uint16_t type) const {
  for (const auto& [t, body] : extensions) {
    if (t == type) return &body;
  }
  return nullptr;
}

Result<ParsedClientHello> ParseClientHello(std::span<const uint8_t> message) {
  ParsedClientHello out;
  out.raw.assign(message.begin(), message.end());
  ByteReader r(out.raw), body, suites, exts;
  uint8_t type = 0;
  std::span<const uint8_t> random, sid, methods;
  if (!r.U8(type) || type != kClientHelloType || !r.Prefixed24(body) || !r.Empty() ||
      !body.U16(out.legacyVersion) || !body.Bytes(32, random) || !body.Prefixed8(sid) ||
      sid.size() > 32 || !body.Prefixed16(suites) || !body.Prefixed8(methods) || methods.empty()) {
    return Fail("tls: malformed client hello");
  }
  std::copy(random.begin(), random.end(), out.random.begin());
  out.sessionId.assign(sid.begin(), sid.end());
  uint16_t v = 0;
  while (suites.U16(v)) out.cipherSuites.push_back(v);
  if (!suites.Empty()) return Fail("tls: malformed client hello");
  if (!body.Empty() && (!body.Prefixed16(exts) || !body.Empty())) {
    return Fail("tls: malformed client hello");
  }
  while (!exts.Empty()) {
    uint16_t t = 0;
    std::span<const uint8_t> data;
    if (!exts.U16(t) || !exts.Prefixed16(data)) return Fail("tls: malformed client hello");
    for (const auto& [seen, unused] : out.extensions) {
      if (seen == t) return Fail("tls: duplicate client hello extension");
    }
    out.extensions.emplace_back(t, std::vector<uint8_t>(data.begin(), data.end()));
    ByteReader d(data), list;
    bool ok = true;
    switch (t) {
      case ext::ServerName: {
        uint8_t nameType = 0;
        std::span<const uint8_t> name;
        ok = d.Prefixed16(list) && list.U8(nameType) && list.Prefixed16(name) && nameType == 0;
        if (ok) out.serverName.assign(name.begin(), name.end());
        break;
      }
      case ext::SupportedVersions:
        ok = d.Prefixed8(list) && d.Empty();
        while (ok && list.U16(v)) out.supportedVersions.push_back(v);
        break;
      case ext::SupportedGroups:
        ok = d.Prefixed16(list) && d.Empty();
        while (ok && list.U16(v)) out.supportedGroups.push_back(v);
        break;
      case ext::SignatureAlgorithms:
        ok = d.Prefixed16(list) && d.Empty();
        while (ok && list.U16(v)) out.signatureSchemes.push_back(v);
        break;
      case ext::CompressCertificate:
        ok = d.Prefixed8(list) && d.Empty();
        while (ok && list.U16(v)) out.certCompression.push_back(v);
        break;
      case ext::ALPN: {
        ok = d.Prefixed16(list) && d.Empty();
        std::span<const uint8_t> name;
        while (ok && list.Prefixed8(name)) out.alpn.emplace_back(name.begin(), name.end());
        break;
      }
      case ext::KeyShare: {
        ok = d.Prefixed16(list) && d.Empty();
        std::span<const uint8_t> share;
        while (ok && !list.Empty()) {
          uint16_t group = 0;
          ok = list.U16(group) && list.Prefixed16(share);
          if (ok) out.keyShares.push_back({group, {share.begin(), share.end()}});
        }
        break;
      }
      default:
        break;
    }
    if (!ok || !list.Empty()) return Fail("tls: malformed client hello extension");
  }
  return out;
}

}  // namespace tessik::tls::engine
