// The WebSocket frame codec of both roles.

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <memory>
#include <random>

#include "common/net/io.h"
#include "common/net/websocket.h"
#include "common/pool/alloc.h"
#include "common/sync/mutex.h"
#include "transport/vmess/websocket.h"
#include "transport/vmess/websocket_internal.h"

namespace tessik::vmess {

namespace {

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxHeader = 14;
// Frame headers are read through a small buffer of the codec's own. After small frames it is
// filled as far as it goes, so that several frames come in one read of the connection; after
// a large one only the next header's likely size is asked for, so that the large payload that
// follows is read straight into the caller's buffer instead of being copied out of this one.
constexpr size_t kReadAhead = 4096;

// Masking keys need not be secret, only unpredictable to whoever sees the stream: a fast
// generator per thread, seeded from the system's secure source.
uint32_t NextMaskKey() {
  thread_local std::mt19937_64 rng = [] {
    std::seed_seq::result_type seed[8];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) {
      std::random_device device;
      for (auto& s : seed) s = device();
    }
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937_64(seq);
  }();
  return static_cast<uint32_t>(rng() >> 32);
}

}  // namespace

size_t WriteFrameHeader(uint8_t* out, uint8_t opcode, size_t length, bool masked,
                        uint32_t maskKey) {
  size_t at = 0;
  out[at++] = static_cast<uint8_t>(0x80 | opcode);
  uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length < 126) {
    out[at++] = static_cast<uint8_t>(maskBit | length);
  } else if (length < 65536) {
    out[at++] = maskBit | 126;
    out[at++] = static_cast<uint8_t>(length >> 8);
    out[at++] = static_cast<uint8_t>(length);
  } else {
    out[at++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[at++] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift);
    }
  }
  if (masked) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(maskKey >> (8 * i));
  }
  return at;
}

size_t FrameHeaderSize(size_t length, bool masked) {
  return (length < 126 ? 2 : length < 65536 ? 4 : 10) + (masked ? 4 : 0);
}

Error WebsocketError(std::string_view what) {
  return Errorf("websocket error: {}", what);
}

namespace {

// The shared part of a connection: kept alive by a close frame still being sent after Close.
struct WsState {
  std::unique_ptr<net::Conn> inner;
  sync::Mutex writeMu;  // one frame at a time: the reader's pongs share the stream with writes
  std::optional<asio::any_io_executor> executor;  // the worker, known from the first I/O
};

class WebsocketConn final : public net::Conn, public net::Headroom {
 public:
  WebsocketConn(std::unique_ptr<net::Conn> inner, Role role)
      : state_(std::make_shared<WsState>()), role_(role) {
    state_->inner = std::move(inner);
  }
  ~WebsocketConn() override = default;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  Status Close() override;
  net::Addr LocalAddr() const override { return state_->inner->LocalAddr(); }
  net::Addr RemoteAddr() const override { return state_->inner->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return state_->inner->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return state_->inner->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return state_->inner->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return state_->inner.get(); }
  size_t FrontHeadroom() const override { return kMaxHeader; }
  size_t RearHeadroom() const override { return 0; }

 private:
  bool Masked() const { return role_ == Role::kClient; }
  // The frame's masking key rotated to start at payload position `pos` (mod 4).
  uint32_t KeyAt(size_t pos) const {
    uint32_t key = 0;
    for (size_t i = 0; i < 4; ++i) key |= uint32_t(maskKey_[(pos + i) % 4]) << (8 * i);
    return key;
  }
  net::Awaitable<Status> NoteExecutor();
  // Reads into `out` from what is buffered ahead, else from the inner connection.
  net::Awaitable<Result<size_t>> ReadSome(std::span<uint8_t> out);
  // Makes sure `need` bytes are buffered ahead (at most kMaxHeader), reading up to `want`.
  net::Awaitable<Status> Ahead(size_t need, size_t want);
  // Reads the next frame header into the reader state.
  net::Awaitable<Status> NextFrame();
  // Answers a control frame; a close frame ends the stream with `closed_`.
  net::Awaitable<Status> Control();
  net::Awaitable<Status> SendFrame(uint8_t opcode, std::span<const uint8_t> payload);

  std::shared_ptr<WsState> state_;
  Role role_;
  bool closing_ = false;

  // Reader state: the frame being read.
  uint64_t remain_ = 0;
  uint8_t opcode_ = 0;
  bool deliver_ = false;    // its payload is stream data (else it is skipped)
  bool inMessage_ = false;  // a data message continues in later frames
  bool masked_ = false;
  uint8_t maskKey_[4] = {};
  size_t maskPos_ = 0;
  std::optional<Error> closed_;  // the peer's close ended the stream
  // Bytes read past the frame header being parsed: [aheadOff_, aheadEnd_) of ahead_, which is
  // made at the first read.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t aheadOff_ = 0;
  size_t aheadEnd_ = 0;
  uint64_t lastLength_ = 0;  // the last frame's payload length, for the next header's fill
  bool lastMasked_ = false;
};

net::Awaitable<Status> WebsocketConn::NoteExecutor() {
  if (!state_->executor) state_->executor = co_await asio::this_coro::executor;
  co_return Status{};
}

net::Awaitable<Result<size_t>> WebsocketConn::ReadSome(std::span<uint8_t> out) {
  if (aheadOff_ < aheadEnd_) {
    const size_t n = std::min(out.size(), aheadEnd_ - aheadOff_);
    std::memcpy(out.data(), ahead_.get() + aheadOff_, n);
    aheadOff_ += n;
    co_return n;
  }
  co_return co_await state_->inner->Read(out);
}

net::Awaitable<Status> WebsocketConn::Ahead(size_t need, size_t want) {
  if (aheadEnd_ - aheadOff_ >= need) co_return Status{};
  if (!ahead_) ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
  // What is left is shorter than a header: it moves to the front.
  const size_t left = aheadEnd_ - aheadOff_;
  if (left > 0 && aheadOff_ > 0) std::memmove(ahead_.get(), ahead_.get() + aheadOff_, left);
  aheadOff_ = 0;
  aheadEnd_ = left;
  want = std::clamp(want, need, kReadAhead);
  while (aheadEnd_ < need) {
    auto n = co_await state_->inner->Read(std::span(ahead_.get() + aheadEnd_, want - aheadEnd_));
    if (!n) {
      // An end inside a header is an unexpected one; before it, the stream's end.
      if (Is(n.error(), ErrEOF()) && aheadEnd_ > 0) co_return Fail(net::ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    aheadEnd_ += *n;
  }
  co_return Status{};
}

net::Awaitable<Status> WebsocketConn::NextFrame() {
  const size_t fill =
      lastLength_ >= kReadAhead ? FrameHeaderSize(lastLength_, lastMasked_) : kReadAhead;
  if (auto st = co_await Ahead(2, fill); !st) co_return st;
  const uint8_t* head = ahead_.get() + aheadOff_;
  bool fin = (head[0] & 0x80) != 0;
  opcode_ = head[0] & 0x0F;
  masked_ = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  const size_t ext = length == 127 ? 8 : length == 126 ? 2 : 0;
  const size_t size = 2 + ext + (masked_ ? 4 : 0);
  if (auto st = co_await Ahead(size, size); !st) {
    co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
  }
  head = ahead_.get() + aheadOff_;
  if (ext > 0) {
    length = 0;
    for (size_t i = 0; i < ext; ++i) length = length << 8 | head[2 + i];
  }
  if (masked_) std::memcpy(maskKey_, head + 2 + ext, 4);
  aheadOff_ += size;
  maskPos_ = 0;
  remain_ = length;
  if ((opcode_ & 0x8) != 0) {
    if (length > kMaxControlPayload) {
      co_return Fail(WebsocketError("control frame payload too long"));
    }
    deliver_ = false;
    co_return Status{};
  }
  lastLength_ = length;
  lastMasked_ = masked_;
  if (opcode_ == kOpContinuation) {
    deliver_ = inMessage_;
  } else {
    // Text and binary frames both carry stream bytes; other message kinds are skipped whole.
    deliver_ = (opcode_ & 0x3) != 0;
  }
  if (deliver_) inMessage_ = !fin;
  co_return Status{};
}

net::Awaitable<Status> WebsocketConn::Control() {
  uint8_t payload[kMaxControlPayload];
  std::span<uint8_t> body(payload, static_cast<size_t>(remain_));
  for (size_t at = 0; at < body.size();) {
    auto n = co_await ReadSome(body.subspan(at));
    if (!n) co_return Fail(Is(n.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : n.error());
    at += *n;
  }
  remain_ = 0;
  if (masked_) net::MaskWebSocket(KeyAt(0), body);
  if (opcode_ == kOpPing) co_return co_await SendFrame(kOpPong, body);
  if (opcode_ != kOpClose) co_return Status{};
  // Echo the status code, as RFC 6455 asks, then end the stream like a clean end.
  uint16_t code = body.size() >= 2 ? static_cast<uint16_t>(body[0] << 8 | body[1]) : 1005;
  std::span<const uint8_t> echo = body.size() >= 2 ? body.first(2) : body.first(0);
  (void)co_await SendFrame(kOpClose, echo);
  closed_ = Error::WithCause(fmt::format("websocket closed: {}", code), ErrEOF());
  co_return Fail(*closed_);
}

net::Awaitable<Result<size_t>> WebsocketConn::Read(std::span<uint8_t> out) {
  co_await NoteExecutor();
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (closed_) co_return Fail(*closed_);
    if (remain_ == 0) {
      if (auto st = co_await NextFrame(); !st) co_return Fail(st.error());
      if ((opcode_ & 0x8) != 0) {
        if (auto st = co_await Control(); !st) co_return Fail(st.error());
      }
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(remain_, out.size()));
    auto n = co_await ReadSome(out.first(want));
    if (!n) {
      co_return Fail(Is(n.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : n.error());
    }
    remain_ -= *n;
    if (masked_) {
      net::MaskWebSocket(KeyAt(maskPos_), out.first(*n));
      maskPos_ = (maskPos_ + *n) % 4;
    }
    if (deliver_) co_return *n;
  }
}

net::Awaitable<Status> WebsocketConn::SendFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  if (!Masked()) {
    // The payload goes out as it is, behind its header, in one gathered write.
    uint8_t header[kMaxHeader];
    const size_t head = WriteFrameHeader(header, opcode, payload.size(), false, 0);
    const std::span<const uint8_t> parts[2] = {std::span<const uint8_t>(header, head), payload};
    auto guard = co_await state_->writeMu.Lock();
    if (!guard) co_return Fail(guard.error());
    auto written = co_await state_->inner->WriteV(parts);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  uint32_t key = NextMaskKey();
  size_t head = FrameHeaderSize(payload.size(), true);
  const size_t size = head + payload.size();
  // Above the pool's largest class the pool hands out fresh zeroed storage; every byte of a
  // frame is written here, so such a frame takes storage that is not cleared first.
  pool::ScopedSlice pooled;
  std::unique_ptr<uint8_t[]> large;
  uint8_t* frame = nullptr;
  if (size <= pool::kMaxClassSize) {
    pooled = pool::ScopedSlice(size);
    frame = pooled.data();
  } else {
    large = std::make_unique_for_overwrite<uint8_t[]>(size);
    frame = large.get();
  }
  WriteFrameHeader(frame, opcode, payload.size(), true, key);
  net::MaskWebSocketCopy(key, payload, frame + head);
  auto guard = co_await state_->writeMu.Lock();
  if (!guard) co_return Fail(guard.error());
  auto written = co_await state_->inner->Write(std::span<const uint8_t>(frame, size));
  if (!written) co_return Fail(written.error());
  co_return Status{};
}

net::Awaitable<Result<size_t>> WebsocketConn::Write(std::span<const uint8_t> bytes) {
  co_await NoteExecutor();
  if (closing_) co_return Fail(ErrNetClosing());
  if (auto st = co_await SendFrame(kOpBinary, bytes); !st) co_return Fail(st.error());
  co_return bytes.size();
}

net::Awaitable<Status> WebsocketConn::WriteBuffer(buf::IOBuffer buffer) {
  co_await NoteExecutor();
  if (closing_) co_return Fail(ErrNetClosing());
  size_t length = buffer.Len();
  size_t head = FrameHeaderSize(length, Masked());
  if (buffer.HeadRoom() < head) {
    // Nobody reserved room in front: frame a copy instead.
    auto written = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  uint32_t key = Masked() ? NextMaskKey() : 0;
  if (Masked()) net::MaskWebSocket(key, buffer.Bytes());
  WriteFrameHeader(buffer.ExtendHeader(head).data(), kOpBinary, length, Masked(), key);
  auto guard = co_await state_->writeMu.Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await state_->inner->WriteBuffer(std::move(buffer));
}

Status WebsocketConn::Close() {
  if (closing_) return {};
  closing_ = true;
  auto guard = state_->writeMu.TryLock();
  if (!guard || !state_->executor) {
    // A write is under way (or nothing ever ran here): the close frame would have to wait for
    // it, so end the stream now.
    return state_->inner->Close();
  }
  (void)state_->inner->SetWriteDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
  uint8_t frame[2 + 4 + 2];
  uint32_t key = Masked() ? NextMaskKey() : 0;
  size_t head = WriteFrameHeader(frame, kOpClose, 2, Masked(), key);
  frame[head] = 0x03;
  frame[head + 1] = 0xE8;
  if (Masked()) net::MaskWebSocket(key, std::span(frame + head, 2));
  std::vector<uint8_t> bytes(frame, frame + head + 2);
  auto send = [state = state_, g = std::make_shared<sync::Mutex::Guard>(std::move(*guard)),
               bytes = std::move(bytes)]() -> Task<void> {
    (void)co_await state->inner->Write(bytes);
    (void)state->inner->Close();
    g->Unlock();
  };
  Spawn(*state_->executor, std::move(send));
  return {};
}

}  // namespace

std::unique_ptr<net::Conn> NewWebsocketConn(std::unique_ptr<net::Conn> conn, Role role) {
  return std::make_unique<WebsocketConn>(std::move(conn), role);
}

}  // namespace tessik::vmess
