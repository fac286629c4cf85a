#include "component/tls/engine/ech_client.h"

#include <algorithm>

#include "component/ech/echparser/echparser.h"
#include "component/tls/engine/bytes.h"
#include "component/tls/engine/hpke.h"

namespace tessik::tls::engine {

Status SealClientHelloInner(ClientHelloState& hello, std::span<const uint8_t> configList,
                            const HelloContext& context) {
  auto configs = ech::echparser::ParseECHConfigList(configList);
  if (!configs) return Fail(configs.error());
  const ech::echparser::ECHConfig* chosen = nullptr;
  hpke::Suite suite;
  for (const auto& config : *configs) {
    for (const auto& cipher : config.SymmetricCipherSuite) {
      hpke::Suite candidate{.kem = config.KemID, .kdf = cipher.KDFID, .aead = cipher.AEADID};
      if (hpke::Supported(candidate) && config.PublicKey.size() == 32) {
        chosen = &config;
        suite = candidate;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) return Fail("tls: no supported ECH configs");

  // The inner hello: the hello as built, with the inner marker in place of any GREASE ECH.
  auto& exts = hello.spec.extensions;
  Extension marker = Extension::RawBody(ext::EncryptedClientHello, {1});
  auto at = std::ranges::find_if(
      exts, [](const Extension& e) { return e.type == ext::EncryptedClientHello; });
  if (at != exts.end()) {
    *at = marker;
  } else {
    auto padding = std::ranges::find_if(
        exts, [](const Extension& e) { return e.kind == ExtensionKind::Padding; });
    exts.insert(padding, marker);
  }
  hello.ech.reset();
  if (auto built = BuildClientHello(hello, context); !built) return built;
  ClientHelloState::Ech ech;
  ech.innerRaw = hello.raw;
  ech.innerRandom = hello.random;
  ech.publicName = chosen->PublicName;

  // EncodedClientHelloInner: the inner body without session ID, padded (RFC 9849, 6.1.3).
  auto encodedMessage = MarshalClientHello(hello.spec, hello.random, {}, context);
  if (!encodedMessage) return Fail(encodedMessage.error());
  std::vector<uint8_t> encoded(encodedMessage->begin() + 4, encodedMessage->end());
  std::string name = context.serverName;
  size_t pad = 0;
  if (hello.spec.Find(ext::ServerName) != nullptr && !name.empty()) {
    pad = chosen->MaxNameLength > name.size() ? chosen->MaxNameLength - name.size() : 0;
  } else {
    pad = size_t{chosen->MaxNameLength} + 9;
  }
  size_t total = encoded.size() + pad;
  pad += 31 - ((total - 1) % 32);
  encoded.resize(encoded.size() + pad, 0);

  std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), chosen->Raw.begin(), chosen->Raw.end());
  auto sender = hpke::SetupBaseS(suite, chosen->PublicKey, info);
  if (!sender) return Fail(sender.error());

  // The outer hello: same spec and keys, its own random, the public name, the sealed inner.
  ClientHelloSpec outerSpec = hello.spec;
  size_t payloadLen = encoded.size() + 16;
  std::vector<uint8_t> body;
  ByteWriter w(body);
  w.U8(0);
  w.U16(suite.kdf);
  w.U16(suite.aead);
  w.U8(chosen->ConfigID);
  w.U16(static_cast<uint16_t>(sender->enc.size()));
  w.Bytes(sender->enc);
  w.U16(static_cast<uint16_t>(payloadLen));
  size_t payloadAt = body.size();
  body.resize(body.size() + payloadLen, 0);
  for (auto& e : outerSpec.extensions) {
    if (e.type == ext::EncryptedClientHello)
      e = Extension::RawBody(ext::EncryptedClientHello, body);
  }
  std::array<uint8_t, 32> outerRandom{};
  FillRandom(context, outerRandom);
  HelloContext outerContext = context;
  outerContext.serverName = chosen->PublicName;
  auto outer = MarshalClientHello(outerSpec, outerRandom, hello.sessionId, outerContext);
  if (!outer) return Fail(outer.error());
  auto extAt = std::search(outer->begin(), outer->end(), body.begin(), body.end());
  if (extAt == outer->end()) return Fail("tls: cannot place the ECH payload");
  std::vector<uint8_t> aad(outer->begin() + 4, outer->end());
  auto sealed = sender->context.Seal(aad, encoded);
  if (!sealed) return Fail(sealed.error());
  std::copy(sealed->begin(), sealed->end(), extAt + static_cast<std::ptrdiff_t>(payloadAt));
  hello.raw = std::move(*outer);
  hello.random = outerRandom;
  hello.ech = std::move(ech);
  return {};
}

}  // namespace tessik::tls::engine
