#include <algorithm>

#include "component/tls/engine/bytes.h"
#include "component/tls/engine/handshake_internal.h"

namespace tessik::tls::engine {

void KeyLog(const TlsSettings& settings, std::string_view label, std::span<const uint8_t> random,
            std::span<const uint8_t> secret) {
  if (!settings.KeyLogWriter) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line(label);
  line += ' ';
  for (uint8_t b : random) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += ' ';
  for (uint8_t b : secret) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  settings.KeyLogWriter(line);
}

std::vector<uint8_t> SignedContent13(bool server, std::span<const uint8_t> transcriptHash) {
  std::string_view context =
      server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  // Sized once and filled in place (GCC 12 misreads appends to a fresh vector as overflows).
  std::vector<uint8_t> out(64 + context.size() + 1 + transcriptHash.size(), 0x20);
  std::copy(context.begin(), context.end(), out.begin() + 64);
  out[64 + context.size()] = 0;
  std::copy(transcriptHash.begin(), transcriptHash.end(),
            out.begin() + static_cast<std::ptrdiff_t>(64 + context.size() + 1));
  return out;
}

std::string SessionCacheKey(const TlsSettings& settings) {
  return settings.ServerName;
}

Status BindPsk(ClientHelloState& hello, const ClientSession& session,
               std::span<const uint8_t> priorMessages, std::chrono::system_clock::time_point now,
               const HelloContext& context) {
  auto params = LookupSuite(session.cipherSuite);
  if (!params || !params->tls13) return Fail("tls: session of an unknown suite");
  HashKind hash = static_cast<HashKind>(params->hash);
  size_t hlen = HashSize(hash);
  auto& exts = hello.spec.extensions;
  auto it =
      std::ranges::find_if(exts, [](const Extension& e) { return e.type == ext::PreSharedKey; });
  if (it == exts.end()) return Fail("tls: the hello has no pre_shared_key extension");
  Extension psk = std::move(*it);
  exts.erase(it);

  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.receivedAt);
  uint32_t obfuscatedAge = static_cast<uint32_t>(age.count()) + session.ageAdd;
  psk.kind = ExtensionKind::Raw;
  psk.data.clear();
  ByteWriter w(psk.data);
  size_t identities = w.Open(2);
  size_t identity = w.Open(2);
  w.Bytes(session.ticket);
  if (!w.Close(identity, 2)) return Fail("tls: session ticket too long");
  w.U32(obfuscatedAge);
  w.Close(identities, 2);
  size_t binders = w.Open(2);
  w.U8(static_cast<uint8_t>(hlen));
  psk.data.resize(psk.data.size() + hlen, 0);
  w.Close(binders, 2);
  // The binder covers the hello up to the binders, so the extension must come last.
  exts.push_back(std::move(psk));

  auto raw = MarshalClientHello(hello.spec, hello.random, hello.sessionId, context);
  if (!raw) return Fail(raw.error());
  size_t bindersLen = 2 + 1 + hlen;
  std::vector<uint8_t> zeros(hlen, 0);
  std::vector<uint8_t> early = HkdfExtract(hash, {}, session.secret);
  std::vector<uint8_t> binderKey =
      HkdfExpandLabel(hash, early, "res binder", Digest(hash, {}), hlen);
  std::vector<uint8_t> finishedKey = HkdfExpandLabel(hash, binderKey, "finished", {}, hlen);
  Transcript transcript(hash);
  transcript.Update(priorMessages);
  transcript.Update(std::span<const uint8_t>(raw->data(), raw->size() - bindersLen));
  std::vector<uint8_t> binder = Hmac(hash, finishedKey, transcript.Sum());
  std::copy(binder.begin(), binder.end(), raw->end() - static_cast<std::ptrdiff_t>(hlen));
  hello.raw = std::move(*raw);
  hello.session = std::make_shared<const ClientSession>(session);
  return {};
}

std::vector<uint8_t> Prf12(HashKind hash, std::span<const uint8_t> secret, std::string_view label,
                           std::span<const uint8_t> seed, size_t length) {
  std::vector<uint8_t> labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  std::vector<uint8_t> out;
  std::vector<uint8_t> a = Hmac(hash, secret, labelSeed);
  while (out.size() < length) {
    std::vector<uint8_t> input = a;
    input.insert(input.end(), labelSeed.begin(), labelSeed.end());
    std::vector<uint8_t> block = Hmac(hash, secret, input);
    out.insert(out.end(), block.begin(), block.end());
    a = Hmac(hash, secret, a);
  }
  out.resize(length);
  return out;
}

Result<std::vector<uint8_t>> ExportKeyingMaterial12(const Handshake12& state,
                                                    std::string_view label,
                                                    std::optional<std::span<const uint8_t>> context,
                                                    size_t length) {
  if (!state.extendedMasterSecret) {
    return Fail("tls: ExportKeyingMaterial is unavailable without extended master secret");
  }
  std::vector<uint8_t> seed = state.clientRandom;
  seed.insert(seed.end(), state.serverRandom.begin(), state.serverRandom.end());
  if (context) {
    if (context->size() > 0xffff) return Fail("tls: exporter context too long");
    seed.push_back(static_cast<uint8_t>(context->size() >> 8));
    seed.push_back(static_cast<uint8_t>(context->size()));
    seed.insert(seed.end(), context->begin(), context->end());
  }
  return Prf12(state.prfHash, state.masterSecret, label, seed, length);
}

}  // namespace tessik::tls::engine
