#include "component/tls/engine/crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "component/tls/openssl_native.h"
#include "component/tls/settings.h"

namespace tessik::tls::engine {
namespace {

const EVP_MD* Md(HashKind kind) {
  // Fetched once: implicit fetches per call cost more than the hashing of a small message.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (kind) {
    case HashKind::SHA256:
      return sha256;
    case HashKind::SHA384:
      return sha384;
    case HashKind::SHA512:
      return sha512;
  }
  return sha256;
}

const EVP_CIPHER* Cipher(AeadKind kind) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (kind) {
    case AeadKind::AES128GCM:
      return aes128;
    case AeadKind::AES256GCM:
      return aes256;
    case AeadKind::ChaCha20Poly1305:
      return chacha;
  }
  return aes128;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const char* CurveName(uint16_t group) {
  switch (group) {
    case CurveP256:
      return "P-256";
    case CurveP384:
      return "P-384";
    case CurveP521:
      return "P-521";
    default:
      return nullptr;
  }
}

}  // namespace

size_t HashSize(HashKind kind) {
  switch (kind) {
    case HashKind::SHA256:
      return 32;
    case HashKind::SHA384:
      return 48;
    case HashKind::SHA512:
      return 64;
  }
  return 32;
}

namespace {

// The low-level hashes (deprecated by OpenSSL 3.0, still shipped and still on the same
// assembly): their state is a plain struct, so a keyed HMAC state or a running transcript is
// copied for nothing, where an EVP digest context allocates and copies through its provider.
// A handshake makes some forty HMACs; through EVP_MAC each cost more than its hashing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

union HashState {
  SHA256_CTX sha256;
  SHA512_CTX sha512;
};

constexpr size_t kMaxHashSize = 64;
constexpr size_t kMaxBlockSize = 128;

size_t BlockSize(HashKind kind) {
  return kind == HashKind::SHA256 ? 64 : 128;
}

void HashInit(HashKind kind, HashState& s) {
  switch (kind) {
    case HashKind::SHA256:
      SHA256_Init(&s.sha256);
      return;
    case HashKind::SHA384:
      SHA384_Init(&s.sha512);
      return;
    case HashKind::SHA512:
      SHA512_Init(&s.sha512);
      return;
  }
}

void HashUpdate(HashKind kind, HashState& s, const void* data, size_t size) {
  if (size == 0) return;
  if (kind == HashKind::SHA256) {
    SHA256_Update(&s.sha256, data, size);
  } else {
    SHA512_Update(&s.sha512, data, size);
  }
}

// Writes HashSize(kind) bytes; the state is spent.
void HashFinal(HashKind kind, HashState& s, uint8_t* out) {
  switch (kind) {
    case HashKind::SHA256:
      SHA256_Final(out, &s.sha256);
      return;
    case HashKind::SHA384:
      SHA384_Final(out, &s.sha512);
      return;
    case HashKind::SHA512:
      SHA512_Final(out, &s.sha512);
      return;
  }
}

#pragma GCC diagnostic pop

// HMAC (RFC 2104) with the padded key blocks hashed once: each MAC under the key copies the
// two states, so HKDF-Expand's blocks and labels under one secret pay for the key only once.
// The key and the states are wiped when it goes.
class HmacKey {
 public:
  HmacKey(HashKind kind, ByteSpan key) : kind_(kind) {
    const size_t block = BlockSize(kind);
    std::array<uint8_t, kMaxBlockSize> pad{};
    if (key.size() > block) {
      HashState s;
      HashInit(kind, s);
      HashUpdate(kind, s, key.data(), key.size());
      HashFinal(kind, s, pad.data());
      OPENSSL_cleanse(&s, sizeof s);
    } else if (!key.empty()) {
      std::memcpy(pad.data(), key.data(), key.size());
    }
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
    HashInit(kind, inner_);
    HashUpdate(kind, inner_, pad.data(), block);
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
    HashInit(kind, outer_);
    HashUpdate(kind, outer_, pad.data(), block);
    OPENSSL_cleanse(pad.data(), pad.size());
  }
  ~HmacKey() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // The MAC of the concatenated `parts` into `out` (HashSize bytes).
  void Mac(std::initializer_list<ByteSpan> parts, uint8_t* out) const {
    HashState s = inner_;
    for (ByteSpan p : parts) HashUpdate(kind_, s, p.data(), p.size());
    std::array<uint8_t, kMaxHashSize> innerSum;
    HashFinal(kind_, s, innerSum.data());
    s = outer_;
    HashUpdate(kind_, s, innerSum.data(), HashSize(kind_));
    HashFinal(kind_, s, out);
    OPENSSL_cleanse(&s, sizeof s);
    OPENSSL_cleanse(innerSum.data(), innerSum.size());
  }

  // HKDF-Expand (RFC 5869) with this key as the PRK.
  Bytes Expand(ByteSpan info, size_t length) const {
    const size_t hlen = HashSize(kind_);
    Bytes out((length + hlen - 1) / hlen * hlen);
    for (size_t at = 0, counter = 1; at < length; at += hlen, ++counter) {
      const uint8_t c = static_cast<uint8_t>(counter);
      ByteSpan previous = at == 0 ? ByteSpan() : ByteSpan(out.data() + at - hlen, hlen);
      Mac({previous, info, ByteSpan(&c, 1)}, out.data() + at);
    }
    if (out.size() > length) OPENSSL_cleanse(out.data() + length, out.size() - length);
    out.resize(length);
    return out;
  }

 private:
  HashKind kind_;
  HashState inner_;
  HashState outer_;
};

}  // namespace

Bytes Digest(HashKind kind, ByteSpan data) {
  Bytes out(HashSize(kind));
  HashState s;
  HashInit(kind, s);
  HashUpdate(kind, s, data.data(), data.size());
  HashFinal(kind, s, out.data());
  return out;
}

Bytes Hmac(HashKind kind, ByteSpan key, ByteSpan data) {
  Bytes out(HashSize(kind));
  HmacKey(kind, key).Mac({data}, out.data());
  return out;
}

Bytes HkdfExtract(HashKind kind, ByteSpan salt, ByteSpan ikm) {
  // An empty salt is a string of HashSize zeros, which pads to the same block as no key.
  return Hmac(kind, salt, ikm);
}

Bytes HkdfExpand(HashKind kind, ByteSpan prk, ByteSpan info, size_t length) {
  return HmacKey(kind, prk).Expand(info, length);
}

namespace {

Bytes ExpandLabel(const HmacKey& secret, std::string_view label, ByteSpan context, size_t length) {
  // The HkdfLabel structure of RFC 8446, section 7.1; labels and contexts are short.
  static constexpr std::string_view kPrefix = "tls13 ";
  std::array<uint8_t, 2 + 1 + 255 + 1 + 255> info;
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(length >> 8);
  info[n++] = static_cast<uint8_t>(length);
  const size_t labelSize = std::min<size_t>(kPrefix.size() + label.size(), 255);
  info[n++] = static_cast<uint8_t>(labelSize);
  std::memcpy(info.data() + n, kPrefix.data(), kPrefix.size());
  std::memcpy(info.data() + n + kPrefix.size(), label.data(), labelSize - kPrefix.size());
  n += labelSize;
  const size_t contextSize = std::min<size_t>(context.size(), 255);
  info[n++] = static_cast<uint8_t>(contextSize);
  if (contextSize > 0) std::memcpy(info.data() + n, context.data(), contextSize);
  n += contextSize;
  return secret.Expand(ByteSpan(info.data(), n), length);
}

}  // namespace

Bytes HkdfExpandLabel(HashKind kind, ByteSpan secret, std::string_view label, ByteSpan context,
                      size_t length) {
  return ExpandLabel(HmacKey(kind, secret), label, context, length);
}

std::vector<Bytes> HkdfExpandLabels(HashKind kind, ByteSpan secret,
                                    std::initializer_list<LabelRequest> labels) {
  const HmacKey key(kind, secret);
  std::vector<Bytes> out;
  out.reserve(labels.size());
  for (const LabelRequest& l : labels) out.push_back(ExpandLabel(key, l.label, {}, l.length));
  return out;
}

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

void FillFromGenerator(std::span<uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The generator failing is not something a handshake can work around.
    std::abort();
  }
}

// Bumped in a forked child: a parent's buffered bytes must not be handed out again there.
std::atomic<uint32_t> forkGeneration{0};

// Random bytes for small requests, drawn from OpenSSL's generator a block at a time: each call
// into it takes a lock, a system call (its fork check) and a cipher set-up, more than the
// bytes; a handshake asks some ten times (randoms, IDs, key shares, nonces). Each byte is
// handed out once and wiped as it goes.
class RandomBuffer {
 public:
  static constexpr size_t kSmall = 64;
  ~RandomBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  void Take(std::span<uint8_t> out) {
#ifndef _WIN32
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
      return true;
    }();
    (void)registered;
#endif
    const uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (generation != generation_ || bytes_.size() - used_ < out.size()) {
      FillFromGenerator(bytes_);
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    OPENSSL_cleanse(bytes_.data() + used_, out.size());
    used_ += out.size();
  }

 private:
  std::array<uint8_t, 512> bytes_{};
  size_t used_ = 512;
  uint32_t generation_ = 0;
};

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  if (out.size() > RandomBuffer::kSmall) {
    FillFromGenerator(out);
    return;
  }
  thread_local RandomBuffer buffer;
  buffer.Take(out);
}

// ---------------------------------------------------------------- transcript

struct Transcript::Impl {
  HashState state;
};

Transcript::Transcript(HashKind kind) : kind_(kind), impl_(std::make_unique<Impl>()) {
  HashInit(kind, impl_->state);
}
Transcript::~Transcript() = default;
Transcript::Transcript(Transcript&&) noexcept = default;
Transcript& Transcript::operator=(Transcript&&) noexcept = default;

void Transcript::Update(ByteSpan data) {
  HashUpdate(kind_, impl_->state, data.data(), data.size());
}

Bytes Transcript::Sum() const {
  HashState copy = impl_->state;
  Bytes out(HashSize(kind_));
  HashFinal(kind_, copy, out.data());
  return out;
}

// ---------------------------------------------------------------- AEAD

size_t AeadKeySize(AeadKind kind) {
  return kind == AeadKind::AES128GCM ? 16 : 32;
}

namespace {

// The record cipher's functions in its provider, called without the EVP layer: OpenSSL 3.0's
// EVP_CipherInit_ex asks the provider for the IV length by parameter name on every nonce, and
// its ctrl calls translate to named parameters, which costs more than sealing a small packet.
struct ProviderCipher {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
};

bool HasName(const char* names, std::string_view name) {
  std::string_view all(names);
  while (!all.empty()) {
    size_t end = std::min(all.find(':'), all.size());
    std::string_view one = all.substr(0, end);
    if (one.size() == name.size() && OPENSSL_strncasecmp(one.data(), name.data(), one.size()) == 0)
      return true;
    all.remove_prefix(std::min(end + 1, all.size()));
  }
  return false;
}

ProviderCipher FindProviderCipher(const EVP_CIPHER* cipher) {
  ProviderCipher pc;
  const OSSL_PROVIDER* prov = cipher != nullptr ? EVP_CIPHER_get0_provider(cipher) : nullptr;
  if (prov == nullptr) return pc;
  int noCache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
  const OSSL_DISPATCH* fns = nullptr;
  for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (HasName(a->algorithm_names, EVP_CIPHER_get0_name(cipher))) {
      fns = a->implementation;
      break;
    }
  }
  for (; fns != nullptr && fns->function_id != 0; ++fns) {
    switch (fns->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
        pc.newctx = OSSL_FUNC_cipher_newctx(fns);
        break;
      case OSSL_FUNC_CIPHER_FREECTX:
        pc.freectx = OSSL_FUNC_cipher_freectx(fns);
        break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        pc.encryptInit = OSSL_FUNC_cipher_encrypt_init(fns);
        break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT:
        pc.decryptInit = OSSL_FUNC_cipher_decrypt_init(fns);
        break;
      case OSSL_FUNC_CIPHER_UPDATE:
        pc.update = OSSL_FUNC_cipher_update(fns);
        break;
      case OSSL_FUNC_CIPHER_FINAL:
        pc.final = OSSL_FUNC_cipher_final(fns);
        break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
        pc.getParams = OSSL_FUNC_cipher_get_ctx_params(fns);
        break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
        pc.setParams = OSSL_FUNC_cipher_set_ctx_params(fns);
        break;
      default:
        break;
    }
  }
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  bool complete = pc.newctx && pc.freectx && pc.encryptInit && pc.decryptInit && pc.update &&
                  pc.final && pc.getParams && pc.setParams;
  if (!complete) return {};
  pc.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  return pc;
}

// Null functions when the provider cannot be called directly; the EVP path is used then.
const ProviderCipher& DirectCipher(AeadKind kind) {
  static const ProviderCipher table[3] = {FindProviderCipher(Cipher(AeadKind::AES128GCM)),
                                          FindProviderCipher(Cipher(AeadKind::AES256GCM)),
                                          FindProviderCipher(Cipher(AeadKind::ChaCha20Poly1305))};
  return table[static_cast<size_t>(kind)];
}

}  // namespace

struct Aead::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  // The provider's own context, when its functions are called directly (`ctx` is null then).
  const ProviderCipher* direct = nullptr;
  void* algctx = nullptr;
  bool seal = false;
  // The tag's parameter for the provider, built once per key: a packet's tag goes through
  // `tag` (get and set would otherwise build the parameter list for every record or packet).
  std::array<uint8_t, kAeadTagSize> tag{};
  OSSL_PARAM tagParams[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  ~Impl() {
    if (algctx != nullptr) direct->freectx(algctx);
    EVP_CIPHER_CTX_free(ctx);
  }
};

Aead::Aead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

Result<Aead> Aead::New(AeadKind kind, ByteSpan key, bool seal) {
  if (key.size() != AeadKeySize(kind)) return Fail("tls: wrong AEAD key size");
  auto impl = std::make_unique<Impl>();
  impl->seal = seal;
  const ProviderCipher& pc = DirectCipher(kind);
  if (pc.newctx != nullptr) {
    impl->algctx = pc.newctx(pc.provctx);
    impl->direct = &pc;
    auto init = seal ? pc.encryptInit : pc.decryptInit;
    if (impl->algctx != nullptr && init(impl->algctx, key.data(), key.size(), nullptr, 0, nullptr))
      return Aead(std::move(impl));
    ERR_clear_error();
    return Fail("tls: cannot set up the record cipher");
  }
  impl->ctx = EVP_CIPHER_CTX_new();
  if (impl->ctx == nullptr ||
      EVP_CipherInit_ex(impl->ctx, Cipher(kind), nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) {
    ERR_clear_error();
    return Fail("tls: cannot set up the record cipher");
  }
  return Aead(std::move(impl));
}

namespace {

// One AEAD operation on either path: a nonce, then AAD and data updates, then the tag.
class AeadCall {
 public:
  // `tag` and `tagParams`: the key's own tag buffer and its parameter list.
  AeadCall(EVP_CIPHER_CTX* ctx, const ProviderCipher* direct, void* algctx, bool seal, uint8_t* tag,
           OSSL_PARAM* tagParams)
      : ctx_(ctx),
        direct_(direct),
        algctx_(algctx),
        seal_(seal),
        tag_(tag),
        tagParams_(tagParams) {}

  bool Start(ByteSpan nonce) {
    if (ctx_ == nullptr) {
      auto init = seal_ ? direct_->encryptInit : direct_->decryptInit;
      return init(algctx_, nullptr, 0, nonce.data(), nonce.size(), nullptr) == 1;
    }
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), seal_ ? 1 : 0) == 1;
  }
  // Opening on the direct path: the nonce and the expected tag go in one provider call.
  bool StartWithTag(ByteSpan nonce, ByteSpan tag) {
    if (ctx_ != nullptr || seal_ || tag.size() != kAeadTagSize) return Start(nonce) && SetTag(tag);
    std::memcpy(tag_, tag.data(), kAeadTagSize);
    return direct_->decryptInit(algctx_, nullptr, 0, nonce.data(), nonce.size(), tagParams_) == 1;
  }
  // `to` null: the bytes are additional data.
  bool Update(uint8_t* to, const uint8_t* from, size_t n) {
    if (n == 0) return true;
    if (ctx_ == nullptr) {
      size_t written = 0;
      return direct_->update(algctx_, to, &written, n, from, n) == 1;
    }
    int len = 0;
    return EVP_CipherUpdate(ctx_, to, &len, from, static_cast<int>(n)) == 1;
  }
  bool Final(uint8_t* end) {
    if (ctx_ == nullptr) {
      size_t written = 0;
      return direct_->final(algctx_, end, &written, 0) == 1;
    }
    int len = 0;
    return EVP_CipherFinal_ex(ctx_, end, &len) == 1;
  }
  bool GetTag(std::span<uint8_t> tag) {
    if (ctx_ == nullptr && tag.size() == kAeadTagSize) {
      if (direct_->getParams(algctx_, tagParams_) != 1) return false;
      std::memcpy(tag.data(), tag_, kAeadTagSize);
      return true;
    }
    if (ctx_ == nullptr) {
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
          OSSL_PARAM_construct_end()};
      return direct_->getParams(algctx_, params) == 1;
    }
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                               tag.data()) == 1;
  }
  bool SetTag(ByteSpan tag) {
    auto* bytes = const_cast<uint8_t*>(tag.data());
    if (ctx_ == nullptr && tag.size() == kAeadTagSize) {
      std::memcpy(tag_, tag.data(), kAeadTagSize);
      return direct_->setParams(algctx_, tagParams_) == 1;
    }
    if (ctx_ == nullptr) {
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, bytes, tag.size()),
          OSSL_PARAM_construct_end()};
      return direct_->setParams(algctx_, params) == 1;
    }
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), bytes) ==
           1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  const ProviderCipher* direct_;
  void* algctx_;
  bool seal_;
  uint8_t* tag_;
  OSSL_PARAM* tagParams_;
};

}  // namespace

Status Aead::Seal(ByteSpan nonce, ByteSpan aad, std::span<uint8_t> inOut, std::span<uint8_t> tag) {
  return SealGathered(nonce, aad, inOut, {}, tag);
}

Status Aead::SealGathered(ByteSpan nonce, ByteSpan aad, std::span<uint8_t> out,
                          std::span<const Source> sources, std::span<uint8_t> tag) {
  constexpr size_t kBlock = 16;
  AeadCall call(impl_->ctx, impl_->direct, impl_->algctx, true, impl_->tag.data(),
                impl_->tagParams);
  bool ok = call.Start(nonce) && call.Update(nullptr, aad.data(), aad.size());
  size_t at = 0;
  for (const Source& src : sources) {
    if (src.offset < at || src.offset + src.data.size() > out.size()) {
      ok = false;
      break;
    }
    // The bulk of a source reaches the cipher from a block boundary: its first bytes up to one
    // are copied behind the in-place part, and the rest takes the cipher's widest path.
    size_t lead = (kBlock - src.offset % kBlock) % kBlock;
    if (lead >= src.data.size()) lead = 0;
    std::memcpy(out.data() + src.offset, src.data.data(), lead);
    ok =
        ok && call.Update(out.data() + at, out.data() + at, src.offset + lead - at) &&
        call.Update(out.data() + src.offset + lead, src.data.data() + lead, src.data.size() - lead);
    at = src.offset + src.data.size();
  }
  ok = ok && call.Update(out.data() + at, out.data() + at, out.size() - at);
  if (!ok || !call.Final(out.data() + out.size()) || !call.GetTag(tag)) {
    ERR_clear_error();
    return Fail("tls: encryption failed");
  }
  return {};
}

Status Aead::Open(ByteSpan nonce, ByteSpan aad, std::span<uint8_t> inOut, ByteSpan tag) {
  AeadCall call(impl_->ctx, impl_->direct, impl_->algctx, false, impl_->tag.data(),
                impl_->tagParams);
  if (!call.StartWithTag(nonce, tag) || !call.Update(nullptr, aad.data(), aad.size()) ||
      !call.Update(inOut.data(), inOut.data(), inOut.size()) ||
      !call.Final(inOut.data() + inOut.size())) {
    ERR_clear_error();
    return Fail("tls: bad record MAC");
  }
  return {};
}

Result<Bytes> AeadSeal(AeadKind kind, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plain) {
  auto aead = Aead::New(kind, key, true);
  if (!aead) return Fail(aead.error());
  Bytes out(plain.begin(), plain.end());
  out.resize(plain.size() + kAeadTagSize);
  auto sealed = aead->Seal(nonce, aad, std::span<uint8_t>(out.data(), plain.size()),
                           std::span<uint8_t>(out.data() + plain.size(), kAeadTagSize));
  if (!sealed) return Fail(sealed.error());
  return out;
}

Result<Bytes> AeadOpen(AeadKind kind, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed) {
  if (sealed.size() < kAeadTagSize) return Fail("tls: bad record MAC");
  auto aead = Aead::New(kind, key, false);
  if (!aead) return Fail(aead.error());
  size_t n = sealed.size() - kAeadTagSize;
  Bytes out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
  auto opened = aead->Open(nonce, aad, out, sealed.subspan(n));
  if (!opened) return Fail(opened.error());
  return out;
}

// ---------------------------------------------------------------- key exchange

struct EcdhKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

EcdhKey::~EcdhKey() = default;

bool IsEcdhGroup(uint16_t group) {
  return group == X25519 || CurveName(group) != nullptr;
}

namespace {

// An X25519 key from its private bytes and its public value, or the peer's public value alone.
// Given no public value, OpenSSL 3.0 computes it on generic field arithmetic, slower than an
// exchange on its assembly ladder; named by the key type, each key also looks its type up.
EVP_PKEY* X25519FromData(const uint8_t* privateKey, const uint8_t* publicKey) {
  thread_local PkeyCtxPtr ctx = [] {
    PkeyCtxPtr c(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr), &EVP_PKEY_CTX_free);
    if (c && EVP_PKEY_fromdata_init(c.get()) != 1) c.reset();
    return c;
  }();
  if (!ctx) return nullptr;
  OSSL_PARAM params[3];
  size_t n = 0;
  if (privateKey != nullptr) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                                    const_cast<uint8_t*>(privateKey), 32);
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                  const_cast<uint8_t*>(publicKey), 32);
  params[n] = OSSL_PARAM_construct_end();
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key,
                        privateKey != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params) != 1) {
    return nullptr;
  }
  return key;
}

// X25519(k, 9), the public value of RFC 7748, section 6.1, by an exchange with the base point.
bool X25519Public(const uint8_t* privateKey, uint8_t* publicKey) {
  static const uint8_t kBasePoint[32] = {9};
  static EVP_PKEY* const base = X25519FromData(nullptr, kBasePoint);
  // The exchange reads only the private scalar: the public value given here is a stand-in.
  const uint8_t standIn[32] = {9};
  PkeyPtr key(X25519FromData(privateKey, standIn), &EVP_PKEY_free);
  if (!key || base == nullptr) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  size_t len = 32;
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer(ctx.get(), base) == 1 &&
         EVP_PKEY_derive(ctx.get(), publicKey, &len) == 1 && len == 32;
}

}  // namespace

Result<std::shared_ptr<const EcdhKey>> EcdhKey::FromX25519Private(ByteSpan privateKey) {
  if (privateKey.size() != 32) return Fail("tls: bad X25519 private key");
  std::shared_ptr<EcdhKey> key(new EcdhKey());
  key->group_ = X25519;
  key->impl_ = std::make_unique<Impl>();
  key->public_.resize(32);
  if (X25519Public(privateKey.data(), key->public_.data())) {
    key->impl_->key = X25519FromData(privateKey.data(), key->public_.data());
  }
  if (key->impl_->key == nullptr) {
    ERR_clear_error();
    return Fail("tls: bad X25519 private key");
  }
  return std::shared_ptr<const EcdhKey>(std::move(key));
}

Result<std::shared_ptr<const EcdhKey>> EcdhKey::Generate(uint16_t group, ByteSpan seed) {
  if (group == X25519) {
    std::array<uint8_t, 32> priv{};
    if (seed.size() == 32) {
      std::copy(seed.begin(), seed.end(), priv.begin());
    } else {
      RandomBytes(priv);
    }
    auto key = FromX25519Private(priv);
    OPENSSL_cleanse(priv.data(), priv.size());
    return key;
  }
  const char* curve = CurveName(group);
  if (curve == nullptr) return Fail(Errorf("tls: unsupported key share group 0x{:04x}", group));
  std::shared_ptr<EcdhKey> key(new EcdhKey());
  key->group_ = group;
  key->impl_ = std::make_unique<Impl>();
  key->impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (key->impl_->key == nullptr) {
    ERR_clear_error();
    return Fail("tls: key generation failed");
  }
  unsigned char* encoded = nullptr;
  size_t len = EVP_PKEY_get1_encoded_public_key(key->impl_->key, &encoded);
  if (len == 0 || encoded == nullptr) {
    ERR_clear_error();
    return Fail("tls: key generation failed");
  }
  key->public_.assign(encoded, encoded + len);
  OPENSSL_free(encoded);
  return std::shared_ptr<const EcdhKey>(std::move(key));
}

Bytes EcdhKey::RawPrivate() const {
  if (group_ != X25519) return {};
  Bytes out(32);
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(impl_->key, out.data(), &len);
  return out;
}

Result<Bytes> EcdhKey::Agree(ByteSpan peerPublic) const {
  PkeyPtr peer(nullptr, &EVP_PKEY_free);
  if (group_ == X25519) {
    if (peerPublic.size() != 32) return Fail("tls: invalid server key share");
    peer.reset(X25519FromData(nullptr, peerPublic.data()));
  } else {
    // TLS 1.3 allows only the uncompressed form.
    size_t expected = group_ == CurveP256 ? 65 : group_ == CurveP384 ? 97 : 133;
    if (peerPublic.size() != expected || peerPublic[0] != 4) {
      return Fail("tls: invalid server key share");
    }
    peer.reset(EVP_PKEY_new());
    if (peer &&
        (EVP_PKEY_copy_parameters(peer.get(), impl_->key) != 1 ||
         EVP_PKEY_set1_encoded_public_key(peer.get(), peerPublic.data(), peerPublic.size()) != 1)) {
      peer.reset();
    }
  }
  if (!peer) {
    ERR_clear_error();
    return Fail("tls: invalid server key share");
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key, nullptr), &EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return Fail("tls: invalid server key share");
  }
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    ERR_clear_error();
    return Fail("tls: invalid server key share");
  }
  secret.resize(len);
  // An all-zero X25519 result means a small-order point (RFC 7748, section 6.1).
  bool zero = true;
  for (uint8_t b : secret) zero = zero && b == 0;
  if (zero) return Fail("tls: invalid server key share");
  return secret;
}

// ---------------------------------------------------------------- signatures

namespace {

struct SchemeInfo {
  int keyType;  // EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_EC, EVP_PKEY_ED25519, EVP_PKEY_ED448
  HashKind hash;
  bool pss;
  bool pkcs1;
  bool sha1;
  const char* curve;  // ECDSA in TLS 1.3 binds the curve
};

bool LookupScheme(uint16_t scheme, SchemeInfo& info) {
  switch (scheme) {
    case 0x0401:
      info = {EVP_PKEY_RSA, HashKind::SHA256, false, true, false, nullptr};
      return true;
    case 0x0501:
      info = {EVP_PKEY_RSA, HashKind::SHA384, false, true, false, nullptr};
      return true;
    case 0x0601:
      info = {EVP_PKEY_RSA, HashKind::SHA512, false, true, false, nullptr};
      return true;
    case 0x0201:
      info = {EVP_PKEY_RSA, HashKind::SHA256, false, true, true, nullptr};
      return true;
    case 0x0403:
      info = {EVP_PKEY_EC, HashKind::SHA256, false, false, false, "prime256v1"};
      return true;
    case 0x0503:
      info = {EVP_PKEY_EC, HashKind::SHA384, false, false, false, "secp384r1"};
      return true;
    case 0x0603:
      info = {EVP_PKEY_EC, HashKind::SHA512, false, false, false, "secp521r1"};
      return true;
    case 0x0203:
      info = {EVP_PKEY_EC, HashKind::SHA256, false, false, true, nullptr};
      return true;
    case 0x0804:
      info = {EVP_PKEY_RSA, HashKind::SHA256, true, false, false, nullptr};
      return true;
    case 0x0805:
      info = {EVP_PKEY_RSA, HashKind::SHA384, true, false, false, nullptr};
      return true;
    case 0x0806:
      info = {EVP_PKEY_RSA, HashKind::SHA512, true, false, false, nullptr};
      return true;
    case 0x0809:
      info = {EVP_PKEY_RSA_PSS, HashKind::SHA256, true, false, false, nullptr};
      return true;
    case 0x080a:
      info = {EVP_PKEY_RSA_PSS, HashKind::SHA384, true, false, false, nullptr};
      return true;
    case 0x080b:
      info = {EVP_PKEY_RSA_PSS, HashKind::SHA512, true, false, false, nullptr};
      return true;
    case 0x0807:
      info = {EVP_PKEY_ED25519, HashKind::SHA256, false, false, false, nullptr};
      return true;
    case 0x0808:
      info = {EVP_PKEY_ED448, HashKind::SHA256, false, false, false, nullptr};
      return true;
    default:
      return false;
  }
}

// A key's type and, for an EC key, its curve: read once for a whole list of schemes (the
// curve is a parameter query through the key's provider).
class KeyShape {
 public:
  explicit KeyShape(EVP_PKEY* key) : type_(EVP_PKEY_get_base_id(key)) {
    if (type_ == EVP_PKEY_EC &&
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve_.data(),
                                       curve_.size(), &curveLen_) != 1) {
      curveLen_ = 0;
    }
  }
  bool Matches(const SchemeInfo& info, bool strictCurve) const {
    if (type_ != info.keyType) return false;
    if (type_ == EVP_PKEY_EC && strictCurve && info.curve != nullptr) {
      return curveLen_ > 0 && std::string_view(curve_.data(), curveLen_) == info.curve;
    }
    return true;
  }

 private:
  int type_;
  std::array<char, 64> curve_{};
  size_t curveLen_ = 0;
};

bool KeyMatches(EVP_PKEY* key, const SchemeInfo& info, bool strictCurve) {
  return KeyShape(key).Matches(info, strictCurve);
}

const EVP_MD* SchemeMd(const SchemeInfo& info) {
  if (info.keyType == EVP_PKEY_ED25519 || info.keyType == EVP_PKEY_ED448) return nullptr;
  if (info.sha1) return EVP_sha1();
  return Md(info.hash);
}

}  // namespace

Status VerifySignature(uint16_t scheme, const Certificate& leaf, ByteSpan message,
                       ByteSpan signature, bool allowPkcs1) {
  SchemeInfo info{};
  if (!LookupScheme(scheme, info) || (!allowPkcs1 && (info.pkcs1 || info.sha1))) {
    return Fail(Errorf("tls: unsupported signature algorithm 0x{:04x}", scheme));
  }
  EVP_PKEY* key = X509_get0_pubkey(NativeX509(leaf));
  if (key == nullptr || !KeyMatches(key, info, !allowPkcs1)) {
    ERR_clear_error();
    return Fail("tls: the signature algorithm does not match the certificate's key");
  }
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, SchemeMd(info), nullptr, key) == 1;
  if (ok && info.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                              message.size()) == 1;
  ERR_clear_error();
  if (!ok) return Fail("tls: invalid signature by the server certificate");
  return {};
}

namespace {

// ECDSA contexts ready to sign, per thread and key: setting one up fetches the signature and
// its digest by name, a fifth of a P-256 signature. A context holds a reference to its key, so
// a cached key's address cannot name another key; the few held are the keys a server signs
// with, and the oldest makes room.
class EcdsaSigners {
 public:
  ~EcdsaSigners() {
    for (Entry& e : entries_) EVP_PKEY_CTX_free(e.ctx);
  }
  EVP_PKEY_CTX* For(EVP_PKEY* key, const EVP_MD* md) {
    for (Entry& e : entries_) {
      if (e.ctx != nullptr && e.key == key && e.md == md) return e.ctx;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
      EVP_PKEY_CTX_free(ctx);
      ERR_clear_error();
      return nullptr;
    }
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    EVP_PKEY_CTX_free(slot.ctx);
    slot = {key, md, ctx};
    return ctx;
  }

 private:
  struct Entry {
    EVP_PKEY* key = nullptr;
    const EVP_MD* md = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
  };
  std::array<Entry, 4> entries_{};
  size_t next_ = 0;
};

}  // namespace

Result<Bytes> SignMessage(uint16_t scheme, const PrivateKey& key, ByteSpan message) {
  SchemeInfo info{};
  if (!LookupScheme(scheme, info)) return Fail("tls: unsupported signature algorithm");
  EVP_PKEY* pkey = NativeKey(key);
  const int maxSize = EVP_PKEY_get_size(pkey);
  if (maxSize <= 0) return Fail("tls: signing failed");
  Bytes out(static_cast<size_t>(maxSize));
  size_t len = out.size();
  if (info.keyType == EVP_PKEY_EC && !info.sha1 && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
    thread_local EcdsaSigners signers;
    if (EVP_PKEY_CTX* ctx = signers.For(pkey, SchemeMd(info))) {
      const Bytes digest = Digest(info.hash, message);
      const bool ok = EVP_PKEY_sign(ctx, out.data(), &len, digest.data(), digest.size()) == 1;
      ERR_clear_error();
      if (!ok) return Fail("tls: signing failed");
      out.resize(len);
      return out;
    }
  }
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // Signed once: without this OpenSSL copies the key's context to keep it usable.
  if (ctx) EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, SchemeMd(info), nullptr, pkey) == 1;
  if (ok && info.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) == 1;
  ERR_clear_error();
  if (!ok) return Fail("tls: signing failed");
  out.resize(len);
  return out;
}

std::vector<uint16_t> SchemesForKey(const PrivateKey& key, std::span<const uint16_t> offered) {
  std::vector<uint16_t> out;
  const KeyShape shape(NativeKey(key));
  for (uint16_t scheme : offered) {
    SchemeInfo info{};
    // Every signature made here is a TLS 1.3 CertificateVerify, where PKCS #1 v1.5 is
    // forbidden: a client listing it first (GnuTLS does) would refuse the handshake.
    if (LookupScheme(scheme, info) && !info.sha1 && !info.pkcs1 && shape.Matches(info, true)) {
      out.push_back(scheme);
    }
  }
  return out;
}

Bytes Ed25519PublicKey(const Certificate& leaf) {
  EVP_PKEY* key = X509_get0_pubkey(NativeX509(leaf));
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return {};
  }
  Bytes out(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) return {};
  return out;
}

Bytes CertificateSignature(const Certificate& cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, NativeX509(cert));
  if (sig == nullptr) return {};
  return Bytes(sig->data, sig->data + sig->length);
}

}  // namespace tessik::tls::engine
