// The VMess client and its connection.

#include "transport/vmess/vmess.h"

#include <cstring>
#include <optional>
#include <utility>

#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/net/socket_conn.h"
#include "common/pool/alloc.h"
#include "common/utils/uuid.h"
#include "transport/vmess/vmess_chunk.h"
#include "transport/vmess/vmess_header.h"

namespace tessik::vmess {

const Error& ErrUnsupportedSecurity() {
  static const Error& e = *new Error(Error::Sentinel("vmess: unsupported security type"));
  return e;
}

const Error& ErrResponseHeader() {
  static const Error& e = *new Error(Error::Sentinel("vmess: unexpected response header"));
  return e;
}

const Error& ErrPacketTooLarge() {
  static const Error& e = *new Error(Error::Sentinel("vmess: packet too large"));
  return e;
}

std::array<uint8_t, 16> CmdKey(const utils::UUID& id) {
  return crypto::Md5({id.bytes, crypto::AsBytes("c48619fe-8f02-49e0-b9e9-edf763e17e21")});
}

std::vector<utils::UUID> NewAlterIDs(const utils::UUID& id, int count) {
  std::vector<utils::UUID> out;
  utils::UUID prev = id;
  for (int i = 0; i < count; ++i) {
    utils::UUID next;
    next.bytes = crypto::Md5({prev.bytes, crypto::AsBytes("16167dc8-16b6-4e6d-b8bb-65dd68113a81")});
    // A digest equal to its input would repeat forever; salt it once more then.
    for (int salt = 1; next == prev; ++salt) {
      next.bytes = crypto::Md5({prev.bytes, crypto::AsBytes("16167dc8-16b6-4e6d-b8bb-65dd68113a81"),
                                crypto::AsBytes(std::string(salt, '5'))});
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

namespace {

using detail::ChunkCodec;

// Upstream bytes read while idle go into a small array, so that an idle connection holds no
// pooled buffer; data in flight goes through one that grows to the largest chunk.
constexpr size_t kIdleRead = 64;
constexpr size_t kReadBuffer = 32 * 1024;

using detail::ReadSpec;

// A half-close is not a VMess matter: the relay finds the layer beneath that can do it (TLS,
// TCP), and the server takes that end as the end of the request.
class VmessConn final : public net::ConnWrapper,
                        public net::EarlyConn,
                        public net::StreamReadWaiter {
 public:
  VmessConn(std::unique_ptr<net::Conn> inner, std::vector<uint8_t> header,
            std::unique_ptr<ChunkCodec> writer, ReadSpec read)
      : ConnWrapper(std::move(inner)),
        header_(std::move(header)),
        writer_(std::move(writer)),
        read_(std::move(read)) {}

  // The request header alone, now (not in early mode).
  net::Awaitable<Status> SendHeader() {
    auto written = co_await inner_->Write(header_);
    if (!written) co_return Fail(written.error());
    header_.clear();
    header_.shrink_to_fit();
    co_return Status{};
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    // An empty chunk would end the stream (or carry no datagram): an empty write sends at most
    // the pending header.
    if (bytes.empty() && header_.empty()) co_return size_t{0};
    size_t bound = header_.size() + (writer_ ? writer_->Bound(bytes.size()) : bytes.size());
    pool::ScopedSlice out(bound);
    size_t used = header_.size();
    if (used > 0) std::memcpy(out.data(), header_.data(), used);
    if (writer_) {
      if (!bytes.empty()) {
        auto sealed = writer_->Seal(bytes, out.data() + used);
        if (!sealed) co_return Fail(sealed.error());
        used += *sealed;
      }
    } else if (!bytes.empty()) {
      std::memcpy(out.data() + used, bytes.data(), bytes.size());
      used += bytes.size();
    }
    auto written = co_await inner_->Write(out.Span().first(used));
    if (!written) co_return Fail(written.error());
    if (!header_.empty()) {
      header_.clear();
      header_.shrink_to_fit();
    }
    co_return bytes.size();
  }

  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    auto written = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (readErr_) co_return Fail(*readErr_);
    if (!responseRead_) {
      if (auto st = co_await ReadResponse(); !st) {
        readErr_ = st.error();
        co_return Fail(st.error());
      }
      responseRead_ = true;
    }
    if (!reader_) {
      // No chunk stream: what is buffered first, then the stream itself.
      if (pos_ < len_) co_return TakeBuffered(out);
      co_return co_await inner_->Read(out);
    }
    if (payloadPos_ < payloadEnd_) co_return TakePayloadAndMore(out);
    for (;;) {
      auto n = co_await NextChunk(out);
      if (!n) {
        if (!Is(n.error(), ErrShortBuffer())) readErr_ = n.error();
        co_return Fail(n.error());
      }
      if (*n > 0) co_return *n + OpenBuffered(out.subspan(*n));
      if (payloadPos_ < payloadEnd_) co_return TakePayloadAndMore(out);
    }
  }

  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    auto n = co_await Read(buffer.FreeBytes());
    if (!n) co_return Fail(n.error());
    buffer.Extend(*n);
    co_return Status{};
  }

  // A server's response header waits for its first write, but nothing waits for it.
  bool NeedHandshake() const override { return !read_.server && !header_.empty(); }

  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
    waitOptions_ = options;
    return false;
  }

  // The stream copy reads here: its buffer is taken only once upstream bytes have arrived, so
  // an idle connection (waiting in the small array) holds no buffer at all.
  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override {
    if (readErr_) co_return Fail(*readErr_);
    if (Buffered() == 0 && payloadPos_ == payloadEnd_) {
      if (auto st = co_await Ensure(1); !st) {
        readErr_ = st.error();
        co_return Fail(st.error());
      }
    }
    auto buffer = waitOptions_.NewBuffer(net::kStreamChunkSize);
    auto n = co_await Read(buffer.FreeBytes());
    if (!n) {
      buffer.Release();
      co_return Fail(n.error());
    }
    buffer.Extend(*n);
    waitOptions_.PostReturn(buffer);
    co_return std::move(buffer);
  }

 private:
  size_t Buffered() const { return len_ - pos_; }

  // Makes at least `n` upstream bytes available at pos_.
  net::Awaitable<Status> Ensure(size_t n) {
    while (Buffered() < n) {
      if (!buffer_.data()) {
        if (auto* socket = dynamic_cast<net::SocketReadiness*>(inner_.get())) {
          // On a socket the wait needs no buffer at all, and what arrived is then read whole.
          if (auto ready = co_await socket->WaitReadable(); !ready) co_return ready;
          buffer_ = pool::ScopedSlice(std::max(kReadBuffer, n));
          pos_ = 0;
          len_ = 0;
          continue;
        }
        // Idle: wait in the small array, then move to the pooled buffer.
        auto got = co_await inner_->Read(idle_);
        if (!got) co_return Fail(got.error());
        buffer_ = pool::ScopedSlice(std::max(kReadBuffer, n));
        std::memcpy(buffer_.data(), idle_.data(), *got);
        pos_ = 0;
        len_ = *got;
        continue;
      }
      if (buffer_.size() - pos_ < n) {
        // Not enough room behind pos_: move the unread bytes to the front, or to a bigger
        // buffer for a chunk longer than this one.
        size_t unread = Buffered();
        if (buffer_.size() < n) {
          pool::ScopedSlice bigger(n);
          std::memcpy(bigger.data(), buffer_.data() + pos_, unread);
          buffer_ = std::move(bigger);
        } else {
          std::memmove(buffer_.data(), buffer_.data() + pos_, unread);
        }
        pos_ = 0;
        len_ = unread;
      }
      auto got = co_await inner_->Read(buffer_.Span().subspan(len_));
      if (!got) co_return Fail(got.error());
      len_ += *got;
    }
    co_return Status{};
  }

  std::span<uint8_t> Take(size_t n) {
    auto bytes = buffer_.Span().subspan(pos_, n);
    pos_ += n;
    return bytes;
  }

  // Gives the pooled buffer back once nothing in it is needed any more.
  void MaybeRelease() {
    if (pos_ == len_ && payloadPos_ == payloadEnd_ && buffer_.data()) {
      buffer_.Reset();
      pos_ = len_ = 0;
      payloadPos_ = payloadEnd_ = 0;
    }
  }

  size_t TakeBuffered(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), Buffered());
    std::memcpy(out.data(), buffer_.data() + pos_, n);
    pos_ += n;
    MaybeRelease();
    return n;
  }

  size_t TakePayload(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), payloadEnd_ - payloadPos_);
    std::memcpy(out.data(), buffer_.data() + payloadPos_, n);
    payloadPos_ += n;
    MaybeRelease();
    return n;
  }

  size_t TakePayloadAndMore(std::span<uint8_t> out) {
    size_t n = TakePayload(out);
    if (payloadPos_ < payloadEnd_) return n;
    return n + OpenBuffered(out.subspan(n));
  }

  // Servers send many small chunks (a couple of KiB each); handing them on one read at a time
  // would cost a write to the client per chunk. This opens into `out`, without waiting, the
  // chunks already wholly buffered that fit, and stops at one that is not all there, does not
  // fit or ends the stream (its decoded length is kept for the next read). A failure here is
  // kept for the next read, so the bytes opened before it are still delivered.
  size_t OpenBuffered(std::span<uint8_t> out) {
    if (read_.chunk.packet) return 0;  // one datagram per read
    const size_t sizeBytes = reader_->SizeBytes();
    size_t n = 0;
    while (!readErr_) {
      if (!pendingSize_) {
        if (Buffered() < sizeBytes) break;
        auto size = reader_->OpenSize(Take(sizeBytes));
        if (!size) {
          readErr_ = size.error();
          break;
        }
        pendingSize_ = *size;
      }
      const size_t payload = reader_->PayloadSize(*pendingSize_);
      if (payload == 0 || payload > out.size() - n || Buffered() < pendingSize_->total) break;
      const ChunkCodec::Size size = *std::exchange(pendingSize_, std::nullopt);
      auto opened = reader_->Open(Take(size.total), size, out.data() + n);
      if (!opened) {
        readErr_ = opened.error();
        break;
      }
      n += *opened;
    }
    MaybeRelease();
    return n;
  }

  net::Awaitable<Status> ReadResponse() {
    std::unique_ptr<crypto::CfbStream> cfb;
    if (read_.server) {
      // The request's body follows its header, which the server has read already.
    } else if (read_.aead) {
      auto keys = detail::DeriveAEADResponseKeys(read_.responseKey, read_.responseIV);
      if (auto st = co_await Ensure(18); !st) co_return st;
      auto lengthAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, keys.lengthKey);
      if (!lengthAead) co_return Fail(lengthAead.error());
      uint8_t length[2];
      if (auto st = (*lengthAead)->Open(keys.lengthIV, Take(18), {}, length); !st) {
        co_return Fail(Error::WithCause(
            "vmess: failed to read response header: " + st.error().Text(), st.error()));
      }
      size_t n = static_cast<size_t>(length[0] << 8 | length[1]);
      if (n < 4) co_return Fail(ErrResponseHeader());
      if (auto st = co_await Ensure(n + 16); !st) co_return st;
      auto payloadAead = crypto::Aead::New(crypto::Aead::Kind::kAes128Gcm, keys.payloadKey);
      if (!payloadAead) co_return Fail(payloadAead.error());
      auto sealed = Take(n + 16);
      if (auto st = (*payloadAead)->Open(keys.payloadIV, sealed, {}, sealed.data()); !st) {
        co_return Fail(Error::WithCause(
            "vmess: failed to read response header: " + st.error().Text(), st.error()));
      }
      // V, option, command, command length, command data: only V is checked, commands (a port
      // switch of old servers) are not followed.
      if (sealed[0] != read_.responseV || n < 4u + sealed[3]) co_return Fail(ErrResponseHeader());
    } else {
      auto stream = crypto::CfbStream::New(read_.responseKey, read_.responseIV, false);
      if (!stream) co_return Fail(stream.error());
      cfb = std::move(*stream);
      if (auto st = co_await Ensure(4); !st) co_return st;
      auto head = Take(4);
      cfb->Apply(head);
      if (head[0] != read_.responseV) co_return Fail(ErrResponseHeader());
      size_t commandLength = head[3];
      if (commandLength > 0) {
        if (auto st = co_await Ensure(commandLength); !st) co_return st;
        cfb->Apply(Take(commandLength));
      }
    }
    if (read_.chunk.Chunked()) {
      auto codec = ChunkCodec::New(
          read_.chunk, read_.chunk.security == SecurityLegacy && cfb ? std::move(cfb) : nullptr);
      if (!codec) co_return Fail(codec.error());
      reader_ = std::move(*codec);
    }
    MaybeRelease();
    co_return Status{};
  }

  // Reads one chunk. Its payload goes straight into `out` when it fits there (returns the
  // count), else stays in the buffer (returns 0). An empty payload ends a stream.
  net::Awaitable<Result<size_t>> NextChunk(std::span<uint8_t> out) {
    if (!pendingSize_) {
      size_t sizeBytes = reader_->SizeBytes();
      if (auto st = co_await Ensure(sizeBytes); !st) co_return Fail(st.error());
      auto opened = reader_->OpenSize(Take(sizeBytes));
      if (!opened) co_return Fail(opened.error());
      pendingSize_ = *opened;
    }
    if (auto st = co_await Ensure(pendingSize_->total); !st) {
      co_return Fail(Is(st.error(), ErrEOF()) ? net::ErrUnexpectedEOF() : st.error());
    }
    const ChunkCodec::Size size = *std::exchange(pendingSize_, std::nullopt);
    auto chunk = Take(size.total);
    size_t payload = reader_->PayloadSize(size);
    const bool packet = read_.chunk.packet;
    if (payload == 0) {
      MaybeRelease();
      if (packet) co_return size_t{0};  // nothing to deliver; read the next one
      co_return Fail(ErrEOF());
    }
    if (out.size() >= payload) {
      auto n = reader_->Open(chunk, size, out.data());
      MaybeRelease();
      if (!n) co_return Fail(n.error());
      co_return *n;
    }
    auto n = reader_->Open(chunk, size, chunk.data());
    if (!n) co_return Fail(n.error());
    if (packet) {
      // A datagram that does not fit is dropped whole; the stream stays in step.
      MaybeRelease();
      co_return Fail(ErrShortBuffer());
    }
    payloadPos_ = static_cast<size_t>(chunk.data() - buffer_.data());
    payloadEnd_ = payloadPos_ + *n;
    co_return size_t{0};
  }

  std::vector<uint8_t> header_;  // the request header while it has not been sent
  std::unique_ptr<ChunkCodec> writer_;
  ReadSpec read_;
  std::unique_ptr<ChunkCodec> reader_;
  bool responseRead_ = false;
  std::optional<Error> readErr_;
  net::ReadWaitOptions waitOptions_;

  std::array<uint8_t, kIdleRead> idle_{};
  pool::ScopedSlice buffer_;
  size_t pos_ = 0;  // unread upstream bytes in buffer_ are [pos_, len_)
  size_t len_ = 0;
  size_t payloadPos_ = 0;  // an opened payload not yet delivered, in buffer_
  size_t payloadEnd_ = 0;
  std::optional<ChunkCodec::Size> pendingSize_;  // the next chunk's length, already decoded
};

}  // namespace

std::unique_ptr<net::Conn> detail::NewClientConn(std::unique_ptr<net::Conn> inner,
                                                 std::vector<uint8_t> header,
                                                 std::unique_ptr<ChunkCodec> writer,
                                                 ReadSpec read) {
  return std::make_unique<VmessConn>(std::move(inner), std::move(header), std::move(writer),
                                     std::move(read));
}

Result<std::shared_ptr<const Client>> Client::New(std::string_view userId,
                                                  std::string_view security, int alterId,
                                                  ClientOptions options) {
  auto client = std::shared_ptr<Client>(new Client());
  if (security == "auto" || security == "aes-128-gcm") {
    client->security_ = SecurityAES128GCM;
  } else if (security == "chacha20-poly1305") {
    client->security_ = SecurityChacha20Poly1305;
  } else if (security == "aes-128-cfb") {
    client->security_ = SecurityLegacy;
  } else if (security == "none") {
    client->security_ = SecurityNone;
  } else if (security == "zero") {
    client->security_ = SecurityNone;
    client->zero_ = true;
  } else {
    return Fail(Error::WithCause(ErrUnsupportedSecurity().Text() + ": " + std::string(security),
                                 ErrUnsupportedSecurity()));
  }
  client->id_ = utils::UUIDMap(userId);
  client->cmdKey_ = CmdKey(client->id_);
  client->alterIds_ = NewAlterIDs(client->id_, std::max(alterId, 0));
  client->options_ = std::move(options);
  return std::shared_ptr<const Client>(std::move(client));
}

Framing Client::RequestFraming(uint8_t) const {
  Framing f;
  f.security = security_;
  if (zero_) return f;  // no chunk stream: the payload goes as it is
  f.option = OptionChunkStream;
  if (security_ == SecurityAES128GCM || security_ == SecurityChacha20Poly1305 ||
      security_ == SecurityNone) {
    f.option |= OptionChunkMasking;
    if (options_.GlobalPadding) f.option |= OptionGlobalPadding;
  }
  if (options_.AuthenticatedLength) f.option |= OptionAuthenticatedLength;
  return f;
}

Task<Result<std::unique_ptr<net::Conn>>> Client::Open(std::unique_ptr<net::Conn> upstream,
                                                      uint8_t command,
                                                      net::SocksAddress destination,
                                                      bool early) const {
  auto fail = [&upstream](Error err) -> Result<std::unique_ptr<net::Conn>> {
    if (upstream) (void)upstream->Close();
    return Fail(std::move(err));
  };
  Framing framing = RequestFraming(command);
  detail::Command c;
  if (auto st = crypto::RandomBytes(c.requestIV); !st) co_return fail(st.error());
  if (auto st = crypto::RandomBytes(c.requestKey); !st) co_return fail(st.error());
  uint8_t v[1];
  if (auto st = crypto::RandomBytes(v); !st) co_return fail(st.error());
  c.responseV = v[0];
  c.option = framing.option;
  c.security = framing.security;
  c.command = command;
  c.destination = destination;
  c.paddingLength = static_cast<uint8_t>(utils::FastIntn(16));
  auto section = detail::EncodeCommand(c);
  if (!section) co_return fail(section.error());

  auto now = options_.Now ? options_.Now() : std::chrono::system_clock::now();
  int64_t unixTime =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const bool aead = alterIds_.empty();
  Result<std::vector<uint8_t>> header;
  if (aead) {
    header = detail::SealAEADHeader(cmdKey_, *section, unixTime);
  } else {
    // Any alter ID authenticates; the time wanders within half a minute.
    const utils::UUID& authId = alterIds_[utils::FastIntn(alterIds_.size())];
    int64_t skew = static_cast<int64_t>(utils::FastIntn(61)) - 30;
    header = detail::SealLegacyHeader(authId, cmdKey_, *section, unixTime + skew);
  }
  if (!header) co_return fail(header.error());

  detail::ChunkSpec writeSpec;
  writeSpec.security = framing.security;
  writeSpec.option = framing.option;
  writeSpec.packet = command == CommandUDP;
  writeSpec.seal = true;
  writeSpec.key = c.requestKey;
  writeSpec.iv = c.requestIV;
  std::unique_ptr<ChunkCodec> writer;
  if (writeSpec.Chunked()) {
    auto codec = ChunkCodec::New(writeSpec);
    if (!codec) co_return fail(codec.error());
    writer = std::move(*codec);
  }
  ReadSpec read;
  read.aead = aead;
  read.responseKey = detail::ResponseKey(c.requestKey, aead);
  read.responseIV = detail::ResponseKey(c.requestIV, aead);
  read.responseV = c.responseV;
  read.chunk = writeSpec;
  read.chunk.seal = false;
  read.chunk.key = read.responseKey;
  read.chunk.iv = read.responseIV;

  auto conn = std::make_unique<VmessConn>(std::move(upstream), std::move(*header),
                                          std::move(writer), std::move(read));
  if (!early) {
    if (auto st = co_await conn->SendHeader(); !st) {
      (void)conn->Close();
      co_return Fail(st.error());
    }
  }
  co_return std::unique_ptr<net::Conn>(std::move(conn));
}

Task<Result<std::unique_ptr<net::Conn>>> Client::DialConn(std::unique_ptr<net::Conn> upstream,
                                                          const net::SocksAddress& destination,
                                                          bool early) const {
  return Open(std::move(upstream), CommandTCP, destination, early);
}

Task<Result<std::unique_ptr<net::Conn>>> Client::DialPacketStream(
    std::unique_ptr<net::Conn> upstream, const net::SocksAddress& destination, bool early) const {
  return Open(std::move(upstream), CommandUDP, destination, early);
}

Task<Result<std::unique_ptr<net::Conn>>> Client::DialMuxStream(std::unique_ptr<net::Conn> upstream,
                                                               bool early) const {
  return Open(std::move(upstream), CommandMux, net::SocksAddress(), early);
}

}  // namespace tessik::vmess
