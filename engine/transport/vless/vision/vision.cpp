#include "transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <typeinfo>

#include "common/net/copy.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "component/tls/secure_layer.h"
#include "log/log.h"

namespace tessik::vision {

const Error& ErrNoSecureLayer() {
  static const Error& e = *new Error(Error::Sentinel(
      "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"));
  return e;
}

namespace detail {

namespace {

constexpr uint8_t kServerHelloRecord[] = {0x16, 0x03, 0x03};
constexpr uint8_t kHandshakeRecord[] = {0x16, 0x03};
constexpr uint8_t kTls13Selected[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
constexpr uint8_t kApplicationData[] = {0x17, 0x03, 0x03};

constexpr size_t kReshapeLimit = 8171;
constexpr size_t kReshapeFallbackCut = 4096;

struct Suite {
  uint16_t value;
  const char* name;
  bool direct;
};
constexpr Suite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", true},
    {0x1302, "TLS_AES_256_GCM_SHA384", true},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true},
    {0x1304, "TLS_AES_128_CCM_SHA256", true},
    // Its 8-byte tag makes records of a length no other suite gives: it stays inside.
    {0x1305, "TLS_AES_128_CCM_8_SHA256", false},
};

ptrdiff_t Find(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : it - hay.begin();
}

ptrdiff_t FindLast(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : it - hay.begin();
}

bool StartsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

uint32_t Draw(uint32_t bound) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng);
}

}  // namespace

std::optional<std::string> SuiteName(uint16_t suite) {
  for (const auto& s : kSuites) {
    if (s.value == suite) return s.name;
  }
  return std::nullopt;
}

bool SuiteAllowsDirect(uint16_t suite) {
  for (const auto& s : kSuites) {
    if (s.value == suite) return s.direct;
  }
  return false;
}

void TlsFilter::Filter(std::span<const uint8_t> b) {
  if (packetsToFilter <= 0) return;
  --packetsToFilter;
  const size_t size = b.size();
  ptrdiff_t i = Find(b, kServerHelloRecord);
  if (i >= 0) {
    const size_t at = static_cast<size_t>(i);
    if (size > at + 5 && StartsWith(b, kServerHelloRecord)) {
      isTLS = true;
      if (b[5] == 2) {
        remainingServerHello = (b[at + 3] << 8 | b[at + 4]) + 5;
        isTLS12orAbove = true;
        if (size - at > 78 && remainingServerHello > 78) {
          const size_t sessionIdLen = b[at + 43];
          // The session ID length comes from the peer: the suite is read only when it is there.
          if (at + 45 + sessionIdLen < size) {
            cipher =
                static_cast<uint16_t>(b[at + 44 + sessionIdLen] << 8 | b[at + 45 + sessionIdLen]);
          }
        }
      }
    }
  } else {
    i = Find(b, kHandshakeRecord);
    if (i >= 0 && size > static_cast<size_t>(i) + 5 && b[static_cast<size_t>(i) + 5] == 1) {
      isTLS = true;
    }
  }
  if (remainingServerHello > 0) {
    const size_t start = std::min(static_cast<size_t>(std::max<ptrdiff_t>(i, 0)), size);
    const size_t end = std::min(start + static_cast<size_t>(remainingServerHello), size);
    remainingServerHello -= static_cast<int>(end - start);
    if (Find(b.subspan(start, end - start), kTls13Selected) >= 0) {
      if (SuiteAllowsDirect(cipher)) enableXTLS = true;
      auto name = SuiteName(cipher);
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", size,
                   name ? *name : fmt::format("Old cipher: {:04x}", cipher));
      packetsToFilter = 0;
    } else if (remainingServerHello <= 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", size);
      packetsToFilter = 0;
    } else {
      log::Debugln(
          "XTLS Vision found inconclusive server hello, packetLength={}, "
          "remainingServerHelloBytes={}",
          size, remainingServerHello);
    }
  }
  if (packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
}

size_t DrawPadding(size_t length, bool longPadding) {
  if (length >= 900) return 0;
  return longPadding ? Draw(500) + 900 - length : Draw(256);
}

void ApplyPadding(buf::IOBuffer& buffer, uint8_t command, std::optional<utils::UUID>& uuid,
                  size_t padding) {
  const size_t length = buffer.Len();
  std::memset(buffer.Extend(padding).data(), 0, padding);
  uint8_t* h = buffer.ExtendHeader(5).data();
  h[0] = command;
  h[1] = static_cast<uint8_t>(length >> 8);
  h[2] = static_cast<uint8_t>(length);
  h[3] = static_cast<uint8_t>(padding >> 8);
  h[4] = static_cast<uint8_t>(padding);
  if (uuid) {
    std::copy(uuid->bytes.begin(), uuid->bytes.end(), buffer.ExtendHeader(16).begin());
    uuid.reset();
  }
  log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command,
               length, padding);
}

std::vector<size_t> ReshapeLengths(std::span<const uint8_t> bytes) {
  std::vector<size_t> pieces;
  if (bytes.size() < kReshapeLimit) {
    pieces.push_back(bytes.size());
    return pieces;
  }
  while (bytes.size() >= kReshapeLimit) {
    ptrdiff_t last = FindLast(bytes, kApplicationData);
    size_t cut = kReshapeFallbackCut;
    if (last >= 21 && last <= static_cast<ptrdiff_t>(kReshapeLimit))
      cut = static_cast<size_t>(last);
    pieces.push_back(cut);
    bytes = bytes.subspan(cut);
  }
  pieces.push_back(bytes.size());
  return pieces;
}

}  // namespace detail

namespace {

class VisionConn final : public net::Conn,
                         public net::EarlyConn,
                         public net::PossiblyReplaceableReader,
                         public net::PossiblyReplaceableWriter,
                         public net::ReadDeadlineNeed,
                         public net::Headroom {
 public:
  VisionConn(std::unique_ptr<net::Conn> vless, net::Conn* netConn, tls::SecureLayer* secure,
             const utils::UUID& uuid)
      : vless_(std::move(vless)),
        netConn_(netConn),
        secure_(secure),
        uuid_(uuid),
        writeOnceUUID_(uuid) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (pendingAt_ < pending_.size()) {
        size_t n = std::min(out.size(), pending_.size() - pendingAt_);
        std::memcpy(out.data(), pending_.data() + pendingAt_, n);
        pendingAt_ += n;
        if (pendingAt_ == pending_.size()) {
          pending_ = {};
          pendingAt_ = 0;
        }
        co_return n;
      }
      if (!readProcess_) co_return co_await Reader().Read(out);
      if (remainingContent_ > 0) {
        auto n = co_await vless_->Read(out.first(std::min(out.size(), remainingContent_)));
        if (!n) co_return Fail(n.error());
        remainingContent_ -= *n;
        filter_.Filter(out.first(*n));
        co_return *n;
      }
      if (remainingPadding_ > 0) {
        uint8_t sink[1024];
        auto n =
            co_await vless_->Read(std::span(sink).first(std::min(sizeof sink, remainingPadding_)));
        if (!n) co_return Fail(n.error());
        remainingPadding_ -= *n;
        continue;
      }
      switch (readLastCommand_) {
        case 0: {
          uint8_t head[21];
          std::span<uint8_t> want = std::span(head).first(readFilterUUID_ ? 21 : 5);
          if (auto st = co_await net::ReadFull(*vless_, want); !st) co_return Fail(st.error());
          std::span<const uint8_t> h = want;
          if (readFilterUUID_) {
            readFilterUUID_ = false;
            if (!std::equal(uuid_.bytes.begin(), uuid_.bytes.end(), h.begin())) {
              utils::UUID got;
              std::copy_n(h.begin(), 16, got.bytes.begin());
              auto failure = Errorf("XTLS Vision server responded unknown UUID: {}", got.String());
              log::Errorln("{}", failure.Text());
              co_return Fail(failure);
            }
            h = h.subspan(16);
          }
          readLastCommand_ = h[0];
          remainingContent_ = static_cast<size_t>(h[1] << 8 | h[2]);
          remainingPadding_ = static_cast<size_t>(h[3] << 8 | h[4]);
          log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}",
                       readLastCommand_, remainingContent_, remainingPadding_);
          continue;
        }
        case 1:
          readProcess_ = false;
          continue;
        case 2: {
          if (auto st = SwitchToDirectRead(); !st) co_return Fail(st.error());
          continue;
        }
        default: {
          log::Debugln("XTLS Vision read unknown command: {}", readLastCommand_);
          co_return Fail(Errorf("XTLS Vision read unknown command: {}", readLastCommand_));
        }
      }
    }
  }

  // While padding lasts the bytes go into a buffer with the room for their frame.
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (!writeFilterApplicationData_) co_return co_await Writer().Write(bytes);
    if (auto st = co_await WriteBuffer(WithRoom(bytes)); !st) co_return Fail(st.error());
    co_return bytes.size();
  }

  // A buffer with the room asked for (the relay's) is framed where it lies; only the pieces a
  // long one is cut into before its last are copied out.
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    if (!writeFilterApplicationData_) co_return co_await Writer().WriteBuffer(std::move(buffer));
    // An empty buffer is a frame of its own while padding lasts.
    if (buffer.IsEmpty()) co_return co_await WriteFrame(std::move(buffer), 0, true);
    filter_.Filter(buffer.Bytes());
    const auto lengths = detail::ReshapeLengths(buffer.Bytes());
    for (size_t i = 0; i < lengths.size(); ++i) {
      buf::IOBuffer piece;
      if (i + 1 < lengths.size()) {
        piece = WithRoom(buffer.Bytes().first(lengths[i]));
        buffer.Advance(lengths[i]);
      } else {
        piece = std::move(buffer);
      }
      if (!writeFilterApplicationData_) {
        if (auto st = co_await Writer().WriteBuffer(std::move(piece)); !st) co_return st;
        continue;
      }
      std::span<const uint8_t> bytes = piece.Bytes();
      uint8_t command = 0;
      if (filter_.isTLS && bytes.size() > 6 &&
          std::equal(std::begin(detail::kApplicationData), std::end(detail::kApplicationData),
                     bytes.begin())) {
        command = filter_.enableXTLS ? 2 : 1;
        writeFilterApplicationData_ = false;
      } else if (!filter_.isTLS12orAbove && filter_.packetsToFilter <= 1) {
        command = 1;
        writeFilterApplicationData_ = false;
      }
      if (auto st = co_await WriteFrame(std::move(piece), command, filter_.isTLS); !st) {
        co_return st;
      }
      if (command == 2) {
        writeDirect_ = true;
        log::Debugln("XTLS Vision direct write start");
      }
    }
    co_return Status{};
  }

  Status Close() override { return vless_->Close(); }
  net::Addr LocalAddr() const override { return vless_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return vless_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return vless_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return vless_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return vless_->SetWriteDeadline(t); }

  // Once a direction is direct the copy may use the raw stream for it.
  net::Layer* Upstream() const override {
    if (writeDirect_ || readLastCommand_ == 2) return netConn_;
    return vless_.get();
  }
  bool ReaderReplaceable() const override {
    return !readProcess_ && readLastCommand_ == 2 && pendingAt_ >= pending_.size();
  }
  bool WriterReplaceable() const override { return writeDirect_; }
  bool ReaderPossiblyReplaceable() const override { return readProcess_; }
  bool WriterPossiblyReplaceable() const override { return writeFilterApplicationData_; }
  bool NeedHandshake() const override { return writeOnceUUID_.has_value(); }
  bool NeedAdditionalReadDeadline() const override { return true; }

  // Room for a frame header (with the UUID while it is still to go either way) and its
  // padding; while padding, frames reach the raw stream too, so what it needs beyond the VLESS
  // stream's chain is asked for as well.
  size_t FrontHeadroom() const override {
    size_t room = readFilterUUID_ || writeOnceUUID_ ? 21 : 5;
    if (writeFilterApplicationData_) room += Excess(&net::ReadWaitOptions::front_headroom);
    return room;
  }
  size_t RearHeadroom() const override {
    size_t room = 1400;
    if (writeFilterApplicationData_) room += Excess(&net::ReadWaitOptions::rear_headroom);
    return room;
  }

  buf::IOBuffer ReadCached() override {
    if (pendingAt_ >= pending_.size()) return {};
    size_t n = pending_.size() - pendingAt_;
    auto out = buf::IOBuffer::New(n);
    out.Write(std::span<const uint8_t>(pending_).subspan(pendingAt_));
    pending_ = {};
    pendingAt_ = 0;
    return out;
  }

 private:
  size_t Excess(size_t net::ReadWaitOptions::*side) const {
    const size_t raw = net::CalculateHeadroom(netConn_).*side;
    const size_t stream = net::CalculateHeadroom(vless_.get()).*side;
    return raw > stream ? raw - stream : 0;
  }

  // `bytes` copied into a buffer with the room of a frame and of the layers beneath.
  buf::IOBuffer WithRoom(std::span<const uint8_t> bytes) const {
    const net::ReadWaitOptions below = net::CalculateHeadroom(vless_.get());
    const size_t front = detail::FrameFront(true) + below.front_headroom;
    auto out = buf::NewSize(front + bytes.size() + RearHeadroom() + below.rear_headroom);
    out.Reset(front);
    out.Write(bytes);
    return out;
  }

  // One padded frame of `content` onto the VLESS stream; framed in place when the buffer has
  // the room for it and for what the layers beneath put around it, in a copy otherwise.
  net::Awaitable<Status> WriteFrame(buf::IOBuffer content, uint8_t command, bool longPadding) {
    const size_t padding = detail::DrawPadding(content.Len(), longPadding);
    const net::ReadWaitOptions below = net::CalculateHeadroom(vless_.get());
    if (content.HeadRoom() <
            detail::FrameFront(writeOnceUUID_.has_value()) + below.front_headroom ||
        content.FreeLen() < padding + below.rear_headroom) {
      content = WithRoom(content.Bytes());
    }
    detail::ApplyPadding(content, command, writeOnceUUID_, padding);
    co_return co_await vless_->WriteBuffer(std::move(content));
  }

  net::Conn& Reader() { return readDirect_ ? *netConn_ : *vless_; }
  net::Conn& Writer() { return writeDirect_ ? *netConn_ : *vless_; }

  // The peer's bytes the secure layer still holds come first: what it decrypted, then what it
  // received and has not decrypted (the first raw records).
  Status SwitchToDirectRead() {
    if (secure_ != nullptr) {
      auto plain = secure_->TakeDecrypted();
      if (!plain) return Fail(plain.error());
      auto raw = secure_->TakeUndecrypted();
      if (!raw) return Fail(raw.error());
      pending_ = std::move(*plain);
      pending_.insert(pending_.end(), raw->begin(), raw->end());
      pendingAt_ = 0;
    }
    readProcess_ = false;
    readDirect_ = true;
    log::Debugln("XTLS Vision direct read start");
    return {};
  }

  std::unique_ptr<net::Conn> vless_;
  net::Conn* netConn_;
  tls::SecureLayer* secure_;
  utils::UUID uuid_;
  detail::TlsFilter filter_;

  std::vector<uint8_t> pending_;
  size_t pendingAt_ = 0;
  size_t remainingContent_ = 0;
  size_t remainingPadding_ = 0;
  bool readProcess_ = true;
  bool readFilterUUID_ = true;
  bool readDirect_ = false;
  uint8_t readLastCommand_ = 0;

  bool writeFilterApplicationData_ = true;
  bool writeDirect_ = false;
  std::optional<utils::UUID> writeOnceUUID_;
};

std::string TypeName(const net::Layer* layer) {
  return layer != nullptr ? typeid(*layer).name() : "null";
}

}  // namespace

Result<std::unique_ptr<net::Conn>> NewConn(std::unique_ptr<net::Conn>& vless, net::Conn* beneath,
                                           const utils::UUID& uuid) {
  tls::SecureLayer* secure = nullptr;
  for (net::Layer* l = beneath; l != nullptr;) {
    if (auto* s = net::LayerCast<tls::SecureLayer>(l)) secure = s;
    if (!l->ReaderReplaceable()) break;
    l = l->Upstream();
  }
  if (secure == nullptr) {
    log::Warnln("vision: not a valid supported TLS connection: {}", TypeName(beneath));
    return Fail(ErrNoSecureLayer());
  }
  if (secure->IsTLS()) {
    if (!secure->SecureHandshakeComplete()) {
      log::Warnln("vision: TLS connection not handshake complete: {}",
                  TypeName(dynamic_cast<net::Layer*>(secure)));
    } else if (secure->SecureVersion() != 0x0304) {
      return Fail(Error::New("XTLS Vision based on TLS 1.3 outer connection"));
    }
  }
  secure->PrepareBypass();
  return std::unique_ptr<net::Conn>(
      std::make_unique<VisionConn>(std::move(vless), secure->RawConn(), secure, uuid));
}

}  // namespace tessik::vision
