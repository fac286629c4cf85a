#include "transport/vless/encryption/encryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "common/base64/base64.h"
#include "common/blake3/blake3.h"
#include "common/net/io.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/mlkem.h"

namespace tessik::vless::encryption {

namespace tlse = tls::engine;

const Error& ErrInvalidHeader() {
  static const Error& e = *new Error(Error::Sentinel("invalid header"));
  return e;
}
const Error& ErrNewHandshakeNeeded() {
  static const Error& e = *new Error(Error::Sentinel("new handshake needed"));
  return e;
}
const Error& ErrReplayDetected() {
  static const Error& e = *new Error(Error::Sentinel("replay detected"));
  return e;
}
const Error& ErrExpiredTicket() {
  static const Error& e = *new Error(Error::Sentinel("expired ticket"));
  return e;
}

namespace {

constexpr uint16_t kGroupX25519 = 0x001d;
constexpr size_t kClientExchangeSize = tlse::mlkem::kEncapsulationKeySize + 32;  // 1216
constexpr size_t kServerExchangeSize = tlse::mlkem::kCiphertextSize + 32;        // 1120
constexpr size_t kTag = 16;
constexpr std::array<uint8_t, 12> kAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool CpuHasAesGcm() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
}

// Seals `plain` into a fresh buffer of plain + 16 bytes.
Result<Bytes> SealCopy(AEAD& aead, std::span<const uint8_t> plain,
                       const std::array<uint8_t, 12>* nonce = nullptr) {
  Bytes out(plain.size() + kTag);
  std::memcpy(out.data(), plain.data(), plain.size());
  if (auto st = aead.Seal(out, {}, nonce); !st) return Fail(st.error());
  return out;
}

// The two sealed parts of a padding of `total` bytes, appended to `out`.
Status AppendPadding(Bytes& out, AEAD& aead, size_t total) {
  auto len = EncodeLength(total - 18);
  auto head = SealCopy(aead, len);
  if (!head) return Fail(head.error());
  Bytes zeros(total - 34, 0);
  auto body = SealCopy(aead, zeros);
  if (!body) return Fail(body.error());
  out.insert(out.end(), head->begin(), head->end());
  out.insert(out.end(), body->begin(), body->end());
  return {};
}

// A handshake message whose last `padding.length` bytes are padding, sent in the drawn pieces
// with the drawn pauses between them.
net::Awaitable<Status> WritePieces(net::Conn& conn, std::span<const uint8_t> message,
                                   const DrawnPadding& padding) {
  size_t pos = 0;
  for (size_t i = 0; i < padding.lens.size(); ++i) {
    size_t piece = padding.lens[i] + (i == 0 ? message.size() - padding.length : 0);
    piece = std::min(piece, message.size() - pos);
    if (piece > 0) {
      auto n = co_await conn.Write(message.subspan(pos, piece));
      if (!n) co_return Fail(n.error());
      pos += piece;
    }
    if (i < padding.gaps.size() && padding.gaps[i].count() > 0) {
      (void)co_await SleepFor(padding.gaps[i]);
    }
  }
  if (pos < message.size()) {
    auto n = co_await conn.Write(message.subspan(pos));
    if (!n) co_return Fail(n.error());
  }
  co_return Status{};
}

net::Awaitable<Status> ReadInto(net::Conn& conn, std::span<uint8_t> out,
                                std::vector<uint8_t>* collector) {
  auto st = co_await net::ReadFull(conn, out);
  if (collector != nullptr && st) collector->insert(collector->end(), out.begin(), out.end());
  co_return st;
}

std::vector<std::string_view> Split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(by, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string DecimalList(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

// --- AEAD ---

struct AEAD::Impl {
  tlse::AeadKind kind;
  Bytes key;
  std::optional<tlse::Aead> seal;
  std::optional<tlse::Aead> open;
};

AEAD::AEAD(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AEAD::~AEAD() = default;

std::unique_ptr<AEAD> AEAD::New(std::span<const uint8_t> context, std::span<const uint8_t> key,
                                bool useAES) {
  auto impl = std::make_unique<Impl>();
  impl->kind = useAES ? tlse::AeadKind::AES256GCM : tlse::AeadKind::ChaCha20Poly1305;
  impl->key.resize(32);
  blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()),
                    key, impl->key);
  return std::unique_ptr<AEAD>(new AEAD(std::move(impl)));
}

void AEAD::IncreaseNonce() {
  for (size_t i = Nonce.size(); i-- > 0;) {
    if (++Nonce[i] != 0) return;
  }
}

bool AEAD::CounterExhausted() const {
  return Nonce == kAllOnes;
}

Status AEAD::Crypt(bool seal, std::span<uint8_t> inOut, std::span<const uint8_t> aad,
                   const std::array<uint8_t, 12>* nonce) {
  if (inOut.size() < kTag) return Fail(Error::New("cipher: message authentication failed"));
  auto& aead = seal ? impl_->seal : impl_->open;
  if (!aead) {
    auto a = tlse::Aead::New(impl_->kind, impl_->key, seal);
    if (!a) return Fail(a.error());
    aead.emplace(std::move(*a));
  }
  if (nonce == nullptr) {
    IncreaseNonce();
    nonce = &Nonce;
  }
  const size_t n = inOut.size() - kTag;
  return seal ? aead->Seal(*nonce, aad, inOut.first(n), inOut.subspan(n))
              : aead->Open(*nonce, aad, inOut.first(n), inOut.subspan(n));
}

// --- CTR ---

struct CTR::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

CTR::CTR(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CTR::~CTR() = default;

std::unique_ptr<CTR> CTR::New(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv) {
  std::array<uint8_t, 32> derived{};
  blake3::DeriveKey("VLESS", key, derived);
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_CIPHER_CTX_new();
  if (impl->ctx == nullptr ||
      EVP_EncryptInit_ex(impl->ctx, EVP_aes_256_ctr(), nullptr, derived.data(), iv.data()) != 1) {
    throw std::bad_alloc();
  }
  return std::unique_ptr<CTR>(new CTR(std::move(impl)));
}

void CTR::XORKeyStream(std::span<uint8_t> inOut) {
  if (inOut.empty()) return;
  int outLen = 0;
  EVP_EncryptUpdate(impl_->ctx, inOut.data(), &outLen, inOut.data(),
                    static_cast<int>(inOut.size()));
}

// --- headers, lengths, padding ---

void EncodeHeader(std::span<uint8_t, 5> header, size_t length) {
  header[0] = 0x17;
  header[1] = 0x03;
  header[2] = 0x03;
  header[3] = static_cast<uint8_t>(length >> 8);
  header[4] = static_cast<uint8_t>(length);
}

std::pair<size_t, Status> DecodeHeader(std::span<const uint8_t, 5> header) {
  size_t length = 0;
  const bool record = header[0] == 0x17 && header[1] == 0x03 && header[2] == 0x03;
  if (record) length = size_t{header[3]} << 8 | header[4];
  if (!record || length < kMinSealed || length > kMaxSealed) {
    return {length,
            Fail(Error::WithCause("invalid header: " + DecimalList(header), ErrInvalidHeader()))};
  }
  return {length, Status{}};
}

std::array<uint8_t, 2> EncodeLength(size_t length) {
  return {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

size_t DecodeLength(std::span<const uint8_t> bytes) {
  return size_t{bytes[0]} << 8 | bytes[1];
}

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  if (a > b) std::swap(a, b);
  return std::uniform_int_distribution<int64_t>(a, b - 1)(Rng());
}

Status ParsePadding(std::string_view text, std::vector<PaddingTriple>& lens,
                    std::vector<PaddingTriple>& gaps) {
  if (text.empty()) return {};
  size_t maxLen = 0;
  size_t position = 0;
  for (std::string_view element : Split(text, '.')) {
    const auto parts = Split(element, '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Fail(Error::New("invalid padding lenth/gap parameter: " + std::string(element)));
    }
    PaddingTriple triple{};
    for (size_t i = 0; i < 3; ++i) {
      auto [ptr, ec] =
          std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), triple[i]);
      if (ec != std::errc{} || ptr != parts[i].data() + parts[i].size()) {
        return Fail(Error::New("strconv.ParseInt: parsing \"" + std::string(parts[i]) +
                               "\": invalid syntax"));
      }
    }
    const size_t index = position++;
    if (index == 0 && (triple[0] < 100 || triple[1] < 35 || triple[2] < 35)) {
      return Fail(Error::New("first padding length must not be smaller than 35"));
    }
    if (index % 2 == 0) {
      lens.push_back(triple);
      maxLen += static_cast<size_t>(std::max<int64_t>({triple[1], triple[2], 0}));
    } else {
      gaps.push_back(triple);
    }
  }
  if (maxLen > 65553) return Fail(Error::New("total padding length must not be larger than 65553"));
  return {};
}

DrawnPadding CreatPadding(const std::vector<PaddingTriple>& lensIn,
                          const std::vector<PaddingTriple>& gapsIn) {
  static const std::vector<PaddingTriple> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingTriple> kGaps = {{75, 0, 111}};
  const auto& lens = lensIn.empty() ? kLens : lensIn;
  const auto& gaps = lensIn.empty() ? kGaps : gapsIn;
  DrawnPadding out;
  for (const auto& t : lens) {
    int64_t v = t[0] < RandBetween(0, 100) ? 0 : RandBetween(t[1], t[2]);
    out.lens.push_back(static_cast<size_t>(std::max<int64_t>(v, 0)));
    out.length += out.lens.back();
  }
  for (const auto& t : gaps) {
    int64_t v = t[0] < RandBetween(0, 100) ? 0 : RandBetween(t[1], t[2]);
    out.gaps.push_back(std::chrono::milliseconds(std::max<int64_t>(v, 0)));
  }
  return out;
}

// --- XorConn ---

XorConn::XorConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<CTR> ctr,
                 std::unique_ptr<CTR> peerCTR, size_t outSkip, size_t inSkip)
    : ConnWrapper(std::move(raw)),
      PeerCTR(std::move(peerCTR)),
      ctr_(std::move(ctr)),
      outSkip_(outSkip),
      inSkip_(inSkip) {}

void XorConn::Walk(std::span<uint8_t> bytes, CTR* ctr, size_t& skip, std::array<uint8_t, 5>& header,
                   size_t& headerLen, bool unmask) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (skip > 0) {
      size_t n = std::min(skip, bytes.size() - i);
      skip -= n;
      i += n;
      continue;
    }
    size_t n = std::min(5 - headerLen, bytes.size() - i);
    auto part = bytes.subspan(i, n);
    // Incoming headers are gathered once unmasked, outgoing ones before they are masked.
    if (unmask && ctr != nullptr) ctr->XORKeyStream(part);
    std::memcpy(header.data() + headerLen, part.data(), n);
    if (!unmask && ctr != nullptr) ctr->XORKeyStream(part);
    headerLen += n;
    i += n;
    if (headerLen == 5) {
      skip = DecodeHeader(header).first;
      headerLen = 0;
    }
  }
}

net::Awaitable<Result<size_t>> XorConn::Read(std::span<uint8_t> buffer) {
  auto n = co_await inner_->Read(buffer);
  if (!n) co_return n;
  Walk(buffer.first(*n), PeerCTR.get(), inSkip_, inHeader_, inHeaderLen_, true);
  co_return n;
}

net::Awaitable<Result<size_t>> XorConn::Write(std::span<const uint8_t> bytes) {
  std::span<const uint8_t> out = bytes;
  if (outSkip_ >= bytes.size()) {
    outSkip_ -= bytes.size();
  } else {
    // A header lies within: mask a copy, since the caller's bytes may be read-only (a direct
    // write of the Vision flow hands over its own buffer).
    scratch_.assign(bytes.begin(), bytes.end());
    Walk(scratch_, ctr_.get(), outSkip_, outHeader_, outHeaderLen_, false);
    out = scratch_;
  }
  auto n = co_await inner_->Write(out);
  if (!n) co_return Fail(n.error());
  co_return bytes.size();
}

// --- CommonConn ---

CommonConn::CommonConn(std::unique_ptr<net::Conn> conn, bool useAES)
    : ConnWrapper(std::move(conn)), UseAES(useAES) {}
CommonConn::~CommonConn() = default;

void CommonConn::PutXorBeneath(std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR,
                               size_t outSkip, size_t inSkip) {
  inner_ = std::make_unique<XorConn>(std::move(inner_), std::move(ctr), std::move(peerCTR), outSkip,
                                     inSkip);
}

Result<std::vector<uint8_t>> CommonConn::TakeDecrypted() {
  std::vector<uint8_t> out(input_.begin() + static_cast<ptrdiff_t>(inputPos_), input_.end());
  input_.clear();
  inputPos_ = 0;
  return out;
}

net::Awaitable<Result<size_t>> CommonConn::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) co_return 0;
  pool::Slice slice = pool::Get(5 + kMaxPlaintext + kTag);
  struct PutBack {
    pool::Slice s;
    ~PutBack() { (void)pool::Put(s); }
  } putBack{slice};
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t chunk = std::min(kMaxPlaintext, bytes.size() - pos);
    std::span<uint8_t> record(slice.data, 5 + chunk + kTag);
    EncodeHeader(record.first<5>(), chunk + kTag);
    std::memcpy(record.data() + 5, bytes.data() + pos, chunk);
    const bool exhausted = Aead->CounterExhausted();
    if (auto st = Aead->Seal(record.subspan(5), record.first(5)); !st) co_return Fail(st.error());
    if (exhausted) Aead = AEAD::New(record, UnitedKey, UseAES);
    Result<size_t> n = 0;
    if (PreWrite) {
      Bytes joined = Concat(*PreWrite, record);
      PreWrite.reset();
      n = co_await inner_->Write(joined);
    } else {
      n = co_await inner_->Write(record);
    }
    if (!n) co_return Fail(n.error());
    pos += chunk;
  }
  co_return bytes.size();
}

net::Awaitable<Result<size_t>> CommonConn::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  if (!PeerAead) {
    std::array<uint8_t, 16> opening{};
    if (auto st = co_await net::ReadFull(*inner_, opening); !st) co_return Fail(st.error());
    PeerAead = AEAD::New(opening, UnitedKey, UseAES);
    if (auto* x = dynamic_cast<XorConn*>(inner_.get())) x->PeerCTR = CTR::New(UnitedKey, opening);
  }
  if (PeerPadding) {
    if (auto st = co_await net::ReadFull(*inner_, *PeerPadding); !st) co_return Fail(st.error());
    auto st = PeerAead->Open(*PeerPadding, {});
    PeerPadding.reset();
    if (!st) co_return Fail(st.error());
  }
  if (inputPos_ < input_.size()) {
    const size_t n = std::min(buffer.size(), input_.size() - inputPos_);
    std::memcpy(buffer.data(), input_.data() + inputPos_, n);
    inputPos_ += n;
    if (inputPos_ == input_.size()) {
      input_.clear();
      inputPos_ = 0;
    }
    co_return n;
  }
  std::array<uint8_t, 5> header{};
  if (auto st = co_await net::ReadFull(*inner_, header); !st) co_return Fail(st.error());
  auto [length, headerStatus] = DecodeHeader(header);
  if (!headerStatus) {
    if (Client) {
      std::unique_lock lock(Client->RWLock);
      if (!Client->PfsKey.empty() && UnitedKey.size() >= Client->PfsKey.size() &&
          std::equal(Client->PfsKey.begin(), Client->PfsKey.end(), UnitedKey.begin())) {
        Client->Expire = std::chrono::steady_clock::now();
      }
      co_return Fail(ErrNewHandshakeNeeded());
    }
    co_return Fail(headerStatus.error());
  }
  Client.reset();
  rawInput_.resize(5 + length);
  std::memcpy(rawInput_.data(), header.data(), 5);
  std::span<uint8_t> sealed(rawInput_.data() + 5, length);
  if (auto st = co_await net::ReadFull(*inner_, sealed); !st) co_return Fail(st.error());
  const bool exhausted = PeerAead->CounterExhausted();
  // The replacement key is the record as received, so keep a copy before opening in place.
  Bytes record;
  if (exhausted) record = rawInput_;
  auto st = PeerAead->Open(sealed, header);
  if (exhausted) PeerAead = AEAD::New(record, UnitedKey, UseAES);
  if (!st) co_return Fail(st.error());
  const size_t plain = length - kTag;
  const size_t n = std::min(plain, buffer.size());
  std::memcpy(buffer.data(), sealed.data(), n);
  if (n < plain) {
    input_.assign(sealed.begin() + static_cast<ptrdiff_t>(n), sealed.begin() + plain);
    inputPos_ = 0;
  }
  co_return n;
}

// --- the client ---

Status ClientInstance::Init(const std::vector<Bytes>& keys, uint32_t xorMode, uint32_t seconds,
                            std::string_view padding) {
  if (!NfsPKeys.empty()) return Fail(Error::New("already initialized"));
  if (keys.empty()) return Fail(Error::New("empty nfsPKeysBytes"));
  std::vector<Key> parsed;
  size_t relays = 0;
  for (const auto& k : keys) {
    if (k.size() == 32) {
      // A trial agreement checks the point.
      auto probe = tlse::EcdhKey::Generate(kGroupX25519);
      if (!probe) return Fail(probe.error());
      if (auto s = (*probe)->Agree(k); !s) return Fail(s.error());
      parsed.push_back({true, k});
      relays += 64;
    } else {
      if (auto e = tlse::mlkem::Encapsulate(k); !e) return Fail(e.error());
      parsed.push_back({false, k});
      relays += 1120;
    }
    Hash32s.push_back(blake3::Sum256(k));
  }
  if (auto st = ParsePadding(padding, PaddingLens, PaddingGaps); !st) {
    Hash32s.clear();
    return st;
  }
  NfsPKeys = std::move(parsed);
  RelaysLength = relays - 32;
  XorMode = xorMode;
  Seconds = seconds;
  UseAES = CpuHasAesGcm();
  return {};
}

net::Awaitable<Result<std::unique_ptr<CommonConn>>> ClientInstance::Handshake(
    std::unique_ptr<net::Conn> raw) {
  if (NfsPKeys.empty()) co_return Fail(Error::New("uninitialized"));
  auto conn = std::make_unique<CommonConn>(std::move(raw), UseAES);
  std::array<uint8_t, 16> iv{};
  tlse::RandomBytes(iv);

  Bytes hello(iv.begin(), iv.end());
  hello.reserve(16 + RelaysLength + 18 + kClientExchangeSize + kTag + 4096);
  Bytes relayKey;
  std::unique_ptr<CTR> hashCTR;
  for (size_t i = 0; i < NfsPKeys.size(); ++i) {
    const Key& key = NfsPKeys[i];
    Bytes pub;
    if (key.x25519) {
      auto eph = tlse::EcdhKey::Generate(kGroupX25519);
      if (!eph) co_return Fail(eph.error());
      auto secret = (*eph)->Agree(key.bytes);
      if (!secret) co_return Fail(secret.error());
      pub = (*eph)->Public();
      relayKey = std::move(*secret);
    } else {
      auto enc = tlse::mlkem::Encapsulate(key.bytes);
      if (!enc) co_return Fail(enc.error());
      pub = std::move(enc->ciphertext);
      relayKey = std::move(enc->sharedSecret);
    }
    if (XorMode > 0) CTR::New(key.bytes, iv)->XORKeyStream(pub);
    if (hashCTR) hashCTR->XORKeyStream(std::span(pub).first(32));
    hello.insert(hello.end(), pub.begin(), pub.end());
    if (i + 1 < NfsPKeys.size()) {
      hashCTR = CTR::New(relayKey, iv);
      std::array<uint8_t, 32> hash = Hash32s[i + 1];
      hashCTR->XORKeyStream(hash);
      hello.insert(hello.end(), hash.begin(), hash.end());
    }
  }
  auto relayAead = AEAD::New(iv, relayKey, conn->UseAES);

  if (Seconds > 0) {
    std::shared_lock lock(RWLock);
    if (std::chrono::steady_clock::now() < Expire) {
      conn->Client = shared_from_this();
      conn->UnitedKey = Concat(PfsKey, relayKey);
      auto len = SealCopy(*relayAead, EncodeLength(32));
      if (!len) co_return Fail(len.error());
      auto ticket = SealCopy(*relayAead, Ticket);
      if (!ticket) co_return Fail(ticket.error());
      lock.unlock();
      hello.insert(hello.end(), len->begin(), len->end());
      hello.insert(hello.end(), ticket->begin(), ticket->end());
      conn->Aead = AEAD::New(*ticket, conn->UnitedKey, conn->UseAES);
      const size_t outSkip = hello.size();
      conn->PreWrite = std::move(hello);
      if (XorMode == 2) conn->PutXorBeneath(CTR::New(conn->UnitedKey, iv), nullptr, outSkip, 16);
      co_return conn;
    }
  }

  auto len = SealCopy(*relayAead, EncodeLength(kClientExchangeSize + kTag));
  if (!len) co_return Fail(len.error());
  hello.insert(hello.end(), len->begin(), len->end());
  auto kem = tlse::mlkem::GenerateKey();
  auto x = tlse::EcdhKey::Generate(kGroupX25519);
  if (!x) co_return Fail(x.error());
  Bytes exchange = Concat(kem.encapsulationKey, (*x)->Public());
  auto sealedExchange = SealCopy(*relayAead, exchange);
  if (!sealedExchange) co_return Fail(sealedExchange.error());
  hello.insert(hello.end(), sealedExchange->begin(), sealedExchange->end());
  DrawnPadding padding = CreatPadding(PaddingLens, PaddingGaps);
  if (auto st = AppendPadding(hello, *relayAead, padding.length); !st) co_return Fail(st.error());
  if (auto st = co_await WritePieces(conn->Inner(), hello, padding); !st) {
    co_return Fail(st.error());
  }

  Bytes answer(kServerExchangeSize + kTag);
  if (auto st = co_await net::ReadFull(conn->Inner(), answer); !st) co_return Fail(st.error());
  if (auto st = relayAead->Open(answer, {}, &kAllOnes); !st) co_return Fail(st.error());
  answer.resize(kServerExchangeSize);
  auto kemSecret = tlse::mlkem::Decapsulate(kem.decapsulationKey,
                                            std::span(answer).first(tlse::mlkem::kCiphertextSize));
  if (!kemSecret) co_return Fail(kemSecret.error());
  auto xSecret = (*x)->Agree(std::span(answer).subspan(tlse::mlkem::kCiphertextSize));
  if (!xSecret) co_return Fail(xSecret.error());
  Bytes pfsKey = Concat(*kemSecret, *xSecret);
  conn->UnitedKey = Concat(pfsKey, relayKey);
  conn->Aead = AEAD::New(exchange, conn->UnitedKey, conn->UseAES);
  conn->PeerAead = AEAD::New(answer, conn->UnitedKey, conn->UseAES);

  std::array<uint8_t, 16 + kTag> ticket{};
  if (auto st = co_await net::ReadFull(conn->Inner(), ticket); !st) co_return Fail(st.error());
  if (auto st = conn->PeerAead->Open(ticket, {}); !st) co_return Fail(st.error());
  const size_t lifetime = DecodeLength(ticket);
  if (Seconds > 0 && lifetime > 0) {
    std::unique_lock lock(RWLock);
    Expire = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    PfsKey = pfsKey;
    Ticket.assign(ticket.begin(), ticket.begin() + 16);
  }

  std::array<uint8_t, 2 + kTag> peerLen{};
  if (auto st = co_await net::ReadFull(conn->Inner(), peerLen); !st) co_return Fail(st.error());
  if (auto st = conn->PeerAead->Open(peerLen, {}); !st) co_return Fail(st.error());
  const size_t paddingLen = DecodeLength(peerLen);
  conn->PeerPadding = Bytes(paddingLen);
  if (XorMode == 2) {
    conn->PutXorBeneath(CTR::New(conn->UnitedKey, iv),
                        CTR::New(conn->UnitedKey, std::span<const uint8_t, 16>(ticket.data(), 16)),
                        0, paddingLen);
  }
  co_return conn;
}

// --- the server ---

ServerInstance::~ServerInstance() = default;

Status ServerInstance::Init(const std::vector<Bytes>& keys, uint32_t xorMode, int64_t secondsFrom,
                            int64_t secondsTo, std::string_view padding) {
  if (!NfsSKeys.empty()) return Fail(Error::New("already initialized"));
  if (keys.empty()) return Fail(Error::New("empty nfsSKeysBytes"));
  std::vector<Key> parsed;
  std::vector<Bytes> pubs;
  size_t relays = 0;
  for (const auto& k : keys) {
    if (k.size() == 32) {
      auto key = tlse::EcdhKey::FromX25519Private(k);
      if (!key) return Fail(key.error());
      parsed.push_back({true, k});
      pubs.push_back((*key)->Public());
      relays += 64;
    } else {
      if (k.size() != 64) return Fail(Error::New("mlkem768: invalid seed length"));
      auto pair = tlse::mlkem::KeyGenInternal(std::span(k).first(32), std::span(k).subspan(32));
      parsed.push_back({false, std::move(pair.decapsulationKey)});
      pubs.push_back(std::move(pair.encapsulationKey));
      relays += 1120;
    }
  }
  std::vector<PaddingTriple> lens, gaps;
  if (auto st = ParsePadding(padding, lens, gaps); !st) return st;
  for (const auto& p : pubs) Hash32s.push_back(blake3::Sum256(p));
  NfsSKeys = std::move(parsed);
  NfsPKeysBytes = std::move(pubs);
  PaddingLens = std::move(lens);
  PaddingGaps = std::move(gaps);
  RelaysLength = relays - 32;
  XorMode = xorMode;
  SecondsFrom = secondsFrom;
  SecondsTo = secondsTo;
  if (!UnixNow) {
    UnixNow = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  tickets_ = SecondsFrom > 0 || SecondsTo > 0;
  lastCleanup_ = UnixNow();
  ticketList_.reserve(tickets_ ? 1024 : 0);
  return {};
}

void ServerInstance::Close() {
  std::unique_lock lock(rwLock_);
  closed_ = true;
  sessions_.clear();
  lasts_.clear();
  ticketList_.clear();
}

size_t ServerInstance::SessionCount() {
  std::shared_lock lock(rwLock_);
  return sessions_.size();
}

void ServerInstance::Cleanup() {
  std::unique_lock lock(rwLock_);
  if (closed_ || !tickets_) return;
  const int64_t now = UnixNow();
  // Every minute passed since the last run gets its turn, as a task waking each minute would.
  for (int64_t m = lastCleanup_ / 60 + 1; m <= now / 60; ++m) {
    lasts_.erase(m - 1);
    auto it = lasts_.find(m);
    if (it == lasts_.end()) continue;
    const auto ticket = it->second;
    lasts_.erase(it);
    auto last = std::find(ticketList_.begin(), ticketList_.end(), ticket);
    if (last == ticketList_.end()) continue;
    for (auto t = ticketList_.begin(); t <= last; ++t) sessions_.erase(*t);
    ticketList_.erase(ticketList_.begin(), last + 1);
  }
  lastCleanup_ = std::max(lastCleanup_, now);
}

net::Awaitable<Result<std::unique_ptr<CommonConn>>> ServerInstance::Handshake(
    std::unique_ptr<net::Conn> raw, std::vector<uint8_t>* collector) {
  if (NfsSKeys.empty()) co_return Fail(Error::New("uninitialized"));
  if (tickets_) {
    bool due = false;
    {
      std::shared_lock lock(rwLock_);
      due = UnixNow() / 60 > lastCleanup_ / 60;
    }
    if (due) Cleanup();
  }
  auto conn = std::make_unique<CommonConn>(std::move(raw), true);
  Bytes head(16 + RelaysLength);
  if (auto st = co_await ReadInto(conn->Inner(), head, collector); !st) co_return Fail(st.error());
  std::span<const uint8_t, 16> iv(head.data(), 16);
  size_t pos = 16;
  Bytes relayKey;
  std::unique_ptr<CTR> hashCTR;
  for (size_t i = 0; i < NfsSKeys.size(); ++i) {
    const Key& key = NfsSKeys[i];
    const size_t pubLen = key.x25519 ? 32 : tlse::mlkem::kCiphertextSize;
    std::span<uint8_t> pub(head.data() + pos, pubLen);
    pos += pubLen;
    if (hashCTR) hashCTR->XORKeyStream(pub.first(32));
    if (XorMode > 0) CTR::New(NfsPKeysBytes[i], iv)->XORKeyStream(pub);
    if (key.x25519) {
      if ((pub[31] & 0x80) != 0) {
        co_return Fail(Error::New(
            "the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      }
      auto priv = tlse::EcdhKey::FromX25519Private(key.secret);
      if (!priv) co_return Fail(priv.error());
      auto secret = (*priv)->Agree(pub);
      if (!secret) co_return Fail(secret.error());
      relayKey = std::move(*secret);
    } else {
      auto secret = tlse::mlkem::Decapsulate(key.secret, pub);
      if (!secret) co_return Fail(secret.error());
      relayKey = std::move(*secret);
    }
    if (i + 1 < NfsSKeys.size()) {
      hashCTR = CTR::New(relayKey, iv);
      std::span<uint8_t> hash(head.data() + pos, 32);
      pos += 32;
      hashCTR->XORKeyStream(hash);
      if (!std::equal(hash.begin(), hash.end(), Hash32s[i + 1].begin())) {
        co_return Fail(Error::New("unexpected hash32: " + DecimalList(hash)));
      }
    }
  }

  auto relayAead = AEAD::New(iv, relayKey, conn->UseAES);
  std::array<uint8_t, 2 + kTag> lenSealed{};
  if (auto st = co_await ReadInto(conn->Inner(), lenSealed, collector); !st) {
    co_return Fail(st.error());
  }
  auto lenCopy = lenSealed;
  if (!relayAead->Open(lenSealed, {})) {
    // A client without AES instructions speaks ChaCha20-Poly1305.
    conn->UseAES = false;
    relayAead = AEAD::New(iv, relayKey, false);
    lenSealed = lenCopy;
    if (auto st = relayAead->Open(lenSealed, {}); !st) co_return Fail(st.error());
  }
  if (collector != nullptr) collector->clear();
  const size_t length = DecodeLength(lenSealed);

  if (length == 32) {
    if (SecondsFrom == 0 && SecondsTo == 0) co_return Fail(Error::New("0-RTT is not allowed"));
    Bytes sealedTicket(32);
    if (auto st = co_await net::ReadFull(conn->Inner(), sealedTicket); !st) {
      co_return Fail(st.error());
    }
    Bytes ticketBytes = sealedTicket;
    if (auto st = relayAead->Open(ticketBytes, {}); !st) co_return Fail(st.error());
    std::array<uint8_t, 16> ticket{};
    std::memcpy(ticket.data(), ticketBytes.data(), 16);
    std::shared_ptr<Session> session;
    {
      std::shared_lock lock(rwLock_);
      if (!closed_) {
        auto it = sessions_.find(ticket);
        if (it != sessions_.end()) session = it->second;
      }
    }
    if (!session) {
      Bytes noise;
      do {
        noise.resize(static_cast<size_t>(RandBetween(1279, 2279)));
        tlse::RandomBytes(noise);
      } while (DecodeHeader(std::span<const uint8_t, 5>(noise.data(), 5)).second);
      (void)co_await conn->Inner().Write(noise);
      co_return Fail(ErrExpiredTicket());
    }
    std::array<uint8_t, 32> relayId{};
    std::memcpy(relayId.data(), relayKey.data(), std::min<size_t>(32, relayKey.size()));
    {
      std::lock_guard lock(session->mu);
      if (!session->nfsKeys.insert(relayId).second) co_return Fail(ErrReplayDetected());
    }
    conn->UnitedKey = Concat(session->pfsKey, relayKey);
    Bytes opening(16);
    tlse::RandomBytes(opening);
    conn->Aead = AEAD::New(opening, conn->UnitedKey, conn->UseAES);
    conn->PeerAead = AEAD::New(sealedTicket, conn->UnitedKey, conn->UseAES);
    if (XorMode == 2) {
      conn->PutXorBeneath(
          CTR::New(conn->UnitedKey, std::span<const uint8_t, 16>(opening.data(), 16)),
          CTR::New(conn->UnitedKey, iv), 16, 0);
    }
    conn->PreWrite = std::move(opening);
    co_return conn;
  }
  if (length < kClientExchangeSize + kTag) co_return Fail(Error::New("too short length"));

  Bytes exchange(length);
  if (auto st = co_await net::ReadFull(conn->Inner(), exchange); !st) co_return Fail(st.error());
  if (auto st = relayAead->Open(exchange, {}); !st) co_return Fail(st.error());
  exchange.resize(length - kTag);
  auto enc =
      tlse::mlkem::Encapsulate(std::span(exchange).first(tlse::mlkem::kEncapsulationKeySize));
  if (!enc) co_return Fail(enc.error());
  auto x = tlse::EcdhKey::Generate(kGroupX25519);
  if (!x) co_return Fail(x.error());
  auto xSecret = (*x)->Agree(std::span(exchange).subspan(tlse::mlkem::kEncapsulationKeySize, 32));
  if (!xSecret) co_return Fail(xSecret.error());
  Bytes pfsKey = Concat(enc->sharedSecret, *xSecret);
  conn->UnitedKey = Concat(pfsKey, relayKey);
  Bytes answer = Concat(enc->ciphertext, (*x)->Public());
  conn->Aead = AEAD::New(answer, conn->UnitedKey, conn->UseAES);
  conn->PeerAead =
      AEAD::New(std::span(exchange).first(kClientExchangeSize), conn->UnitedKey, conn->UseAES);

  const int64_t lifetime = SecondsTo != 0 ? RandBetween(SecondsFrom, SecondsTo)
                                          : RandBetween(50, 100) * SecondsFrom / 100;
  std::array<uint8_t, 16> ticket{};
  tlse::RandomBytes(ticket);
  const auto lifeField = EncodeLength(static_cast<size_t>(std::clamp<int64_t>(lifetime, 0, 65535)));
  ticket[0] = lifeField[0];
  ticket[1] = lifeField[1];
  if (lifetime > 0) {
    std::unique_lock lock(rwLock_);
    if (!closed_) {
      const int64_t minute = (UnixNow() + std::max(SecondsFrom, SecondsTo)) / 60 + 2;
      lasts_[minute] = ticket;
      ticketList_.push_back(ticket);
      auto session = std::make_shared<Session>();
      session->pfsKey = pfsKey;
      sessions_[ticket] = std::move(session);
    }
  }

  DrawnPadding padding = CreatPadding(PaddingLens, PaddingGaps);
  auto sealedAnswer = SealCopy(*relayAead, answer, &kAllOnes);
  if (!sealedAnswer) co_return Fail(sealedAnswer.error());
  Bytes hello = std::move(*sealedAnswer);
  auto sealedTicket = SealCopy(*conn->Aead, ticket);
  if (!sealedTicket) co_return Fail(sealedTicket.error());
  hello.insert(hello.end(), sealedTicket->begin(), sealedTicket->end());
  if (auto st = AppendPadding(hello, *conn->Aead, padding.length); !st) co_return Fail(st.error());
  if (auto st = co_await WritePieces(conn->Inner(), hello, padding); !st) {
    co_return Fail(st.error());
  }

  std::array<uint8_t, 2 + kTag> padLen{};
  if (auto st = co_await net::ReadFull(conn->Inner(), padLen); !st) co_return Fail(st.error());
  if (auto st = relayAead->Open(padLen, {}); !st) co_return Fail(st.error());
  Bytes clientPadding(DecodeLength(padLen));
  if (auto st = co_await net::ReadFull(conn->Inner(), clientPadding); !st) {
    co_return Fail(st.error());
  }
  if (auto st = relayAead->Open(clientPadding, {}); !st) co_return Fail(st.error());
  if (XorMode == 2) {
    conn->PutXorBeneath(CTR::New(conn->UnitedKey, ticket), CTR::New(conn->UnitedKey, iv), 0, 0);
  }
  co_return conn;
}

// --- settings ---

namespace {

struct Setting {
  std::vector<std::string_view> parts;
  uint32_t xorMode = 0;
  std::vector<Bytes> keys;
  std::string padding;
};

// The text with every key part shown as "<key N>": a server's keys are private.
std::string Redacted(std::string_view text) {
  std::string out;
  size_t keyNo = 0;
  for (std::string_view part : Split(text, '.')) {
    if (!out.empty()) out += '.';
    out += part.size() >= 20 ? "<key " + std::to_string(++keyNo) + ">" : std::string(part);
  }
  return out;
}

std::optional<Setting> ParseSetting(std::string_view text, bool server) {
  Setting s;
  s.parts = Split(text, '.');
  if (s.parts.size() < 4 || s.parts[0] != "mlkem768x25519plus") return std::nullopt;
  if (s.parts[1] == "native") {
    s.xorMode = 0;
  } else if (s.parts[1] == "xorpub") {
    s.xorMode = 1;
  } else if (s.parts[1] == "random") {
    s.xorMode = 2;
  } else {
    return std::nullopt;
  }
  std::vector<std::string_view> paddings;
  for (size_t i = 3; i < s.parts.size(); ++i) {
    std::string_view part = s.parts[i];
    if (part.size() < 20) {
      paddings.push_back(part);
      continue;
    }
    auto key = base64::Decode(part, base64::RawURLEncoding);
    if (!key) return std::nullopt;
    const bool ok = server ? (key->size() == 32 || key->size() == 64)
                           : (key->size() == 32 || key->size() == 1184);
    if (!ok) return std::nullopt;
    s.keys.push_back(std::move(*key));
  }
  for (size_t i = 0; i < paddings.size(); ++i) {
    if (i > 0) s.padding += '.';
    s.padding += paddings[i];
  }
  return s;
}

bool ParseSeconds(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<ClientInstance>{};
  auto invalid = [&] {
    return Fail(Error::New("invaild vless encryption value: " + Redacted(text)));
  };
  auto s = ParseSetting(text, false);
  if (!s || (s->parts[2] != "0rtt" && s->parts[2] != "1rtt")) return invalid();
  auto client = std::make_shared<ClientInstance>();
  if (auto st = client->Init(s->keys, s->xorMode, s->parts[2] == "0rtt" ? 1 : 0, s->padding); !st) {
    return Fail(Error::Wrap(st.error(), "failed to use encryption"));
  }
  return client;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<ServerInstance>{};
  auto invalid = [&] {
    return Fail(Error::New("invaild vless decryption value: " + Redacted(text)));
  };
  auto s = ParseSetting(text, true);
  if (!s) return invalid();
  std::string_view life = s->parts[2];
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  int64_t from = 0, to = 0;
  const size_t dash = life.find('-');
  if (!ParseSeconds(life.substr(0, dash), from)) return invalid();
  if (dash != std::string_view::npos && !ParseSeconds(life.substr(dash + 1), to)) return invalid();
  auto server = std::make_shared<ServerInstance>();
  if (auto st = server->Init(s->keys, s->xorMode, from, to, s->padding); !st) {
    return Fail(Error::Wrap(st.error(), "failed to use decryption"));
  }
  return server;
}

}  // namespace tessik::vless::encryption
