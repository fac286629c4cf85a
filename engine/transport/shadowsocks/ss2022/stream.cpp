// The 2022 stream of both roles: the request and response headers, then length-and-payload
// chunks, with one nonce counter per direction.

#include <cstring>
#include <random>

#include "common/net/io.h"
#include "common/pool/alloc.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/shadowsocks/ss2022/wire.h"
#include "transport/socks5/socks5.h"

namespace tessik::ss2022 {

namespace {

using namespace wire;

// type, timestamp, length
constexpr size_t kRequestFixed = 1 + 8 + 2;
constexpr uint8_t kTypeRequest = 0;
constexpr uint8_t kTypeResponse = 1;

const Error& ErrBadAddress() {
  static const Error& e = *new Error(Error::Sentinel("shadowsocks 2022: bad request address"));
  return e;
}

// Storage from the engine's pool, held only while bytes are in it: an idle connection keeps
// none.
class PooledBytes {
 public:
  PooledBytes() = default;
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  ~PooledBytes() { Release(); }

  uint8_t* data() const { return slice_.data; }
  size_t size() const { return slice_.data != nullptr ? slice_.cap : 0; }
  std::span<uint8_t> Span() const { return {slice_.data, size()}; }
  // At least `n` bytes of room, the first `keep` bytes kept.
  void Reserve(size_t n, size_t keep) {
    if (size() >= n) return;
    pool::Slice bigger = pool::Get(static_cast<int64_t>(n));
    if (keep > 0) std::memcpy(bigger.data, slice_.data, keep);
    Release();
    slice_ = bigger;
    slice_.len = slice_.cap;
  }
  void Release() {
    if (slice_.data != nullptr) (void)pool::Put(slice_);
    slice_ = {};
  }

 private:
  pool::Slice slice_{};
};

// Both roles: what differs is the first flight each way.
class Stream2022 final : public net::ConnWrapper {
 public:
  Stream2022(std::unique_ptr<net::Conn> inner, std::shared_ptr<const Method> method)
      : ConnWrapper(std::move(inner)), method_(std::move(method)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (failed_) co_return Fail(*failed_);
    while (pendingStart_ == pendingEnd_) {
      if (out.empty()) co_return 0;
      auto direct = co_await NextChunk(out);
      if (!direct) {
        if (!Is(direct.error(), ErrEOF())) failed_ = direct.error();
        co_return Fail(direct.error());
      }
      if (*direct > 0) co_return *direct;
    }
    const size_t n = std::min(out.size(), pendingEnd_ - pendingStart_);
    std::memcpy(out.data(), rx_.data() + pendingStart_, n);
    pendingStart_ += n;
    ReleaseIfDrained();
    co_return n;
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty() && started_) co_return 0;
    // Room for the whole flight: headers, padding and every chunk's length and tags.
    tx_.Reserve(bytes.size() + (bytes.size() / kMaxChunk + 1) * (2 + 2 * kTag) + kMaxPadding + 512,
                0);
    txLen_ = 0;
    std::span<const uint8_t> rest = bytes;
    if (!started_) {
      auto first = method_->GetRole() == Role::kClient ? BuildRequest(rest) : BuildResponse(rest);
      if (!first) co_return Fail(first.error());
      rest = *first;
    }
    if (auto st = AppendChunks(rest); !st) co_return Fail(st.error());
    auto st = co_await WriteAll();
    tx_.Release();
    if (!st) co_return Fail(st.error());
    co_return bytes.size();
  }

  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }

 private:
  net::Awaitable<Status> WriteAll() {
    std::span<const uint8_t> left(tx_.data(), txLen_);
    while (!left.empty()) {
      auto n = co_await inner_->Write(left);
      if (!n) co_return Fail(n.error());
      left = left.subspan(*n);
    }
    co_return Status{};
  }

  size_t Buffered() const { return rxEnd_ - rxStart_; }

  void ReleaseIfDrained() {
    if (Buffered() == 0 && pendingStart_ == pendingEnd_) {
      rx_.Release();
      rxStart_ = rxEnd_ = pendingStart_ = pendingEnd_ = 0;
    }
  }

  // Makes at least `need` unread bytes available at rx_[rxStart_].
  net::Awaitable<Status> Fill(size_t need) {
    if (Buffered() >= need) co_return Status{};
    if (rxStart_ > 0) {
      std::memmove(rx_.data(), rx_.data() + rxStart_, Buffered());
      rxEnd_ -= rxStart_;
      rxStart_ = 0;
    }
    rx_.Reserve(std::max(need, kReadAhead), rxEnd_);
    while (Buffered() < need) {
      auto n = co_await inner_->Read(rx_.Span().subspan(rxEnd_));
      if (!n) {
        if (Buffered() > 0 && Is(n.error(), ErrEOF())) co_return Fail(net::ErrUnexpectedEOF());
        co_return Fail(n.error());
      }
      rxEnd_ += *n;
    }
    co_return Status{};
  }

  // Opens the sealed bytes at rx_[at] into `out` (by default in place).
  Status OpenAt(size_t at, size_t sealedLen, uint8_t* out = nullptr) {
    uint8_t* p = rx_.data() + at;
    auto st =
        rxAead_->Open(out != nullptr ? out : p, std::span(rxNonce_).first(12), {p, sealedLen});
    shadowsocks::IncrementNonce(std::span(rxNonce_).first(12));
    return st;
  }

  // The next chunk: opened straight into `out` when it fits (its length is the result), else
  // into the pending plaintext (0).
  net::Awaitable<Result<size_t>> NextChunk(std::span<uint8_t> out) {
    if (!headerRead_) {
      // Two statements: GCC 12 destroys the temporaries of a conditional of co_awaits twice.
      Status st;
      if (method_->GetRole() == Role::kClient) {
        st = co_await ReadResponse();
      } else {
        st = co_await ReadRequest();
      }
      if (!st) co_return Fail(st.error());
      co_return 0;
    }
    if (auto st = co_await Fill(2 + kTag); !st) co_return Fail(st.error());
    if (auto st = OpenAt(rxStart_, 2 + kTag); !st) co_return Fail(st.error());
    const size_t len = Be16(rx_.data() + rxStart_);
    rxStart_ += 2 + kTag;
    if (len == 0) co_return Fail(shadowaead::ErrZeroChunk());
    if (auto st = co_await Fill(len + kTag); !st) co_return Fail(st.error());
    const bool direct = out.size() >= len;
    if (auto st = OpenAt(rxStart_, len + kTag, direct ? out.data() : nullptr); !st) {
      co_return Fail(st.error());
    }
    pendingStart_ = direct ? 0 : rxStart_;
    pendingEnd_ = direct ? 0 : rxStart_ + len;
    rxStart_ += len + kTag;
    if (direct) ReleaseIfDrained();
    co_return direct ? len : 0;
  }

  // Server: salt, fixed header and variable header; hands the destination address and the
  // initial payload out as the first plaintext.
  net::Awaitable<Status> ReadRequest() {
    const size_t saltSize = method_->KeySize();
    if (auto st = co_await Fill(saltSize + kRequestFixed + kTag); !st) co_return st;
    auto salt = std::span<const uint8_t>(rx_.Span()).subspan(rxStart_, saltSize);
    auto aead = method_->SessionAead(method_->UserKey(), salt);
    if (!aead) co_return Fail(aead.error());
    rxAead_ = std::move(*aead);
    std::memcpy(requestSalt_.data(), salt.data(), saltSize);
    rxStart_ += saltSize;
    if (auto st = OpenAt(rxStart_, kRequestFixed + kTag); !st) co_return st;
    const uint8_t* fixed = rx_.data() + rxStart_;
    if (fixed[0] != kTypeRequest) co_return Fail(ErrBadHeaderType());
    if (!method_->FreshTimestamp(Be64(fixed + 1))) co_return Fail(ErrBadTimestamp());
    const size_t varLen = Be16(fixed + 9);
    rxStart_ += kRequestFixed + kTag;
    // Authenticated: only now may the salt count as used.
    if (!method_->RememberSalt(std::span(requestSalt_).first(saltSize))) {
      co_return Fail(ErrSaltNotUnique());
    }
    if (auto st = co_await Fill(varLen + kTag); !st) co_return st;
    if (auto st = OpenAt(rxStart_, varLen + kTag); !st) co_return st;
    uint8_t* var = rx_.data() + rxStart_;
    rxStart_ += varLen + kTag;
    socks5::Addr addr = socks5::SplitAddr({var, varLen});
    if (addr.empty() || varLen < addr.size() + 2) co_return Fail(ErrBadAddress());
    const size_t padding = Be16(var + addr.size());
    const size_t skip = 2 + padding;
    if (addr.size() + skip > varLen) co_return Fail(ErrBadAddress());
    // The address moves up against the payload, over the padding.
    std::memmove(var + skip, var, addr.size());
    pendingStart_ = static_cast<size_t>(var - rx_.data()) + skip;
    pendingEnd_ = static_cast<size_t>(var - rx_.data()) + varLen;
    headerRead_ = true;
    co_return Status{};
  }

  // Client: the response's salt and fixed header, then its first chunk.
  net::Awaitable<Status> ReadResponse() {
    const size_t saltSize = method_->KeySize();
    const size_t fixedLen = 1 + 8 + saltSize + 2;
    if (auto st = co_await Fill(saltSize + fixedLen + kTag); !st) co_return st;
    auto salt = std::span<const uint8_t>(rx_.Span()).subspan(rxStart_, saltSize);
    auto aead = method_->SessionAead(method_->UserKey(), salt);
    if (!aead) co_return Fail(aead.error());
    rxAead_ = std::move(*aead);
    rxStart_ += saltSize;
    if (auto st = OpenAt(rxStart_, fixedLen + kTag); !st) co_return st;
    const uint8_t* fixed = rx_.data() + rxStart_;
    if (fixed[0] != kTypeResponse) co_return Fail(ErrBadHeaderType());
    if (!method_->FreshTimestamp(Be64(fixed + 1))) co_return Fail(ErrBadTimestamp());
    if (!started_ || std::memcmp(fixed + 9, requestSalt_.data(), saltSize) != 0) {
      co_return Fail(ErrBadRequestSalt());
    }
    const size_t len = Be16(fixed + 9 + saltSize);
    rxStart_ += fixedLen + kTag;
    if (auto st = co_await Fill(len + kTag); !st) co_return st;
    if (auto st = OpenAt(rxStart_, len + kTag); !st) co_return st;
    pendingStart_ = rxStart_;
    pendingEnd_ = rxStart_ + len;
    rxStart_ += len + kTag;
    headerRead_ = true;
    co_return Status{};
  }

  // `n` more bytes at the end of what goes out (the buffer was sized for the whole write).
  uint8_t* TxGrow(size_t n) {
    tx_.Reserve(txLen_ + n, txLen_);
    uint8_t* at = tx_.data() + txLen_;
    txLen_ += n;
    return at;
  }

  // Appends `plain` sealed under the next nonce.
  Status SealAppend(std::span<const uint8_t> plain) {
    uint8_t* at = TxGrow(plain.size() + kTag);
    auto st = txAead_->Seal(at, std::span(txNonce_).first(12), plain);
    shadowsocks::IncrementNonce(std::span(txNonce_).first(12));
    return st;
  }

  Status AppendChunks(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kMaxChunk);
      uint8_t len[2];
      PutBe16(len, static_cast<uint16_t>(n));
      if (auto st = SealAppend(len); !st) return st;
      if (auto st = SealAppend(bytes.first(n)); !st) return st;
      bytes = bytes.subspan(n);
    }
    return {};
  }

  Status StartWriter(std::span<uint8_t> salt) {
    if (auto st = shadowsocks::RandomBytes(salt); !st) return st;
    auto aead = method_->SessionAead(method_->UserKey(), salt);
    if (!aead) return Fail(aead.error());
    txAead_ = std::move(*aead);
    started_ = true;
    return {};
  }

  // The request up to the end of its variable header; what of `bytes` is left for chunks.
  // `bytes` starts with the destination address.
  Result<std::span<const uint8_t>> BuildRequest(std::span<const uint8_t> bytes) {
    socks5::Addr addr = socks5::SplitAddr(bytes);
    if (addr.empty()) return Fail(ErrBadAddress());
    auto payload = bytes.subspan(addr.size());
    const size_t saltSize = method_->KeySize();
    size_t padding = 0;
    if (payload.empty()) {
      std::array<uint8_t, 2> r{};
      if (auto st = shadowsocks::RandomBytes(r); !st) return Fail(st.error());
      padding = 1 + (size_t{r[0]} << 8 | r[1]) % kMaxPadding;
    }
    const size_t room = kMaxChunk - addr.size() - 2 - padding;
    const auto initial = payload.first(std::min(payload.size(), room));
    const size_t varLen = addr.size() + 2 + padding + initial.size();

    TxGrow(saltSize + method_->IdentityHeadersSize());
    auto salt = tx_.Span().first(saltSize);
    if (auto st = StartWriter(salt); !st) return Fail(st.error());
    std::memcpy(requestSalt_.data(), salt.data(), saltSize);
    if (auto st = method_->WriteIdentityHeaders(tx_.Span().subspan(saltSize),
                                                std::span(requestSalt_).first(saltSize));
        !st) {
      return Fail(st.error());
    }
    uint8_t fixed[kRequestFixed];
    fixed[0] = kTypeRequest;
    PutBe64(fixed + 1, method_->Timestamp());
    PutBe16(fixed + 9, static_cast<uint16_t>(varLen));
    if (auto st = SealAppend(fixed); !st) return Fail(st.error());
    std::vector<uint8_t> var(varLen);
    std::memcpy(var.data(), addr.data(), addr.size());
    PutBe16(var.data() + addr.size(), static_cast<uint16_t>(padding));
    if (padding > 0) {
      if (auto st = shadowsocks::RandomBytes(std::span(var).subspan(addr.size() + 2, padding));
          !st) {
        return Fail(st.error());
      }
    }
    if (!initial.empty()) {
      std::memcpy(var.data() + addr.size() + 2 + padding, initial.data(), initial.size());
    }
    if (auto st = SealAppend(var); !st) return Fail(st.error());
    return payload.subspan(initial.size());
  }

  // The response's salt, fixed header and first chunk.
  Result<std::span<const uint8_t>> BuildResponse(std::span<const uint8_t> bytes) {
    if (!headerRead_) return Fail("shadowsocks 2022: response before the request");
    const size_t saltSize = method_->KeySize();
    TxGrow(saltSize);
    if (auto st = StartWriter(tx_.Span().first(saltSize)); !st) return Fail(st.error());
    const auto first = bytes.first(std::min(bytes.size(), kMaxChunk));
    std::array<uint8_t, 1 + 8 + 32 + 2> fixed{};
    fixed[0] = kTypeResponse;
    PutBe64(fixed.data() + 1, method_->Timestamp());
    std::memcpy(fixed.data() + 9, requestSalt_.data(), saltSize);
    PutBe16(fixed.data() + 9 + saltSize, static_cast<uint16_t>(first.size()));
    if (auto st = SealAppend(std::span(fixed).first(11 + saltSize)); !st) return Fail(st.error());
    if (auto st = SealAppend(first); !st) return Fail(st.error());
    return bytes.subspan(first.size());
  }

  static constexpr size_t kReadAhead = 32768;

  std::shared_ptr<const Method> method_;
  PooledBytes rx_;
  size_t rxStart_ = 0;
  size_t rxEnd_ = 0;
  size_t pendingStart_ = 0;
  size_t pendingEnd_ = 0;
  bool headerRead_ = false;
  std::optional<Error> failed_;
  std::unique_ptr<shadowaead::Aead> rxAead_;
  std::array<uint8_t, 12> rxNonce_{};

  PooledBytes tx_;
  size_t txLen_ = 0;
  bool started_ = false;
  std::unique_ptr<shadowaead::Aead> txAead_;
  std::array<uint8_t, 12> txNonce_{};
  // Ours (client) or the client's (server): the response carries it.
  std::array<uint8_t, 32> requestSalt_{};
};

}  // namespace

std::unique_ptr<net::Conn> Method::StreamConn(std::unique_ptr<net::Conn> conn) const {
  return std::make_unique<Stream2022>(std::move(conn), shared_from_this());
}

}  // namespace tessik::ss2022
