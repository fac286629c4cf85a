#include "transport/mux/mux.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/buf/io_buffer.h"
#include "common/net/io.h"
#include "common/utils/uuid.h"
#include "transport/mux/h2mux.h"
#include "transport/mux/yamux.h"
#include "transport/smux/smux.h"

namespace tessik::mux {

namespace {

constexpr uint8_t kVersion0 = 0;
constexpr uint8_t kVersion1 = 1;
constexpr uint8_t kStatusSuccess = 0;
constexpr uint8_t kStatusError = 1;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint16_t RandomBelow(uint16_t bound) {
  uint8_t b[2];
  utils::UnsafeRandRead(b);
  return static_cast<uint16_t>((b[0] << 8 | b[1]) % bound);
}

// The padding framing of the first frames of a padded session.
class PaddingConn final : public net::ConnWrapper {
 public:
  explicit PaddingConn(std::unique_ptr<net::Conn> inner) : ConnWrapper(std::move(inner)) {}
  // Buffers go through the framing too.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    if (pending_ > 0) {
      auto n = co_await inner_->Read(out.first(std::min(out.size(), pending_)));
      if (!n) co_return n;
      pending_ -= *n;
      if (pending_ == 0 && skip_ > 0) {
        if (auto st = co_await Discard(*inner_, std::exchange(skip_, 0)); !st) {
          co_return Fail(st.error());
        }
      }
      co_return n;
    }
    if (readFrames_ >= PaddedFrames) co_return co_await inner_->Read(out);
    for (;;) {
      uint8_t head[4];
      if (auto st = co_await net::ReadFull(*inner_, head); !st) co_return Fail(st.error());
      ++readFrames_;
      pending_ = GetU16(head);
      skip_ = GetU16(head + 2);
      if (pending_ > 0) break;
      // A frame of padding alone.
      if (auto st = co_await Discard(*inner_, std::exchange(skip_, 0)); !st) {
        co_return Fail(st.error());
      }
      if (readFrames_ >= PaddedFrames) co_return co_await inner_->Read(out);
    }
    co_return co_await Read(out);
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    const size_t total = bytes.size();
    while (writeFrames_ < PaddedFrames && !bytes.empty()) {
      size_t piece = std::min<size_t>(bytes.size(), 65535);
      uint16_t padding = RandomBelow(256);
      std::vector<uint8_t> frame;
      frame.reserve(4 + piece + padding);
      PutU16(frame, static_cast<uint16_t>(piece));
      PutU16(frame, padding);
      frame.insert(frame.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(piece));
      frame.resize(frame.size() + padding, 0);
      ++writeFrames_;
      if (auto n = co_await inner_->Write(frame); !n) co_return Fail(n.error());
      bytes = bytes.subspan(piece);
    }
    if (!bytes.empty()) {
      if (auto n = co_await inner_->Write(bytes); !n) co_return Fail(n.error());
    }
    co_return total;
  }

 private:
  int readFrames_ = 0;
  int writeFrames_ = 0;
  size_t pending_ = 0;  // data bytes of the current read frame not yet delivered
  size_t skip_ = 0;     // its padding, dropped after the data
};

class SmuxSession final : public Session {
 public:
  explicit SmuxSession(std::shared_ptr<smux::Session> s) : s_(std::move(s)) {}
  Task<Result<std::unique_ptr<net::Conn>>> OpenStream() override { return s_->OpenStream(); }
  Task<Result<std::unique_ptr<net::Conn>>> AcceptStream() override { return s_->AcceptStream(); }
  size_t NumStreams() const override { return s_->NumStreams(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<smux::Session> s_;
};

smux::Config SmuxConfig() {
  smux::Config config;
  config.KeepAliveDisabled = true;
  return config;
}

Task<Result<std::shared_ptr<Session>>> NewSession(std::unique_ptr<net::Conn> conn,
                                                  Protocol protocol, bool client) {
  switch (protocol) {
    case Protocol::Smux: {
      Result<std::shared_ptr<smux::Session>> s = Fail(ErrEOF());
      if (client) {
        s = co_await smux::Session::Client(std::move(conn), SmuxConfig());
      } else {
        s = co_await smux::Session::Server(std::move(conn), SmuxConfig());
      }
      if (!s) co_return Fail(s.error());
      co_return std::shared_ptr<Session>(std::make_shared<SmuxSession>(std::move(*s)));
    }
    case Protocol::Yamux: {
      auto s = co_await yamux::NewSession(std::move(conn), client);
      if (!s) co_return Fail(s.error());
      co_return std::shared_ptr<Session>(std::move(*s));
    }
    case Protocol::H2Mux:
      co_return co_await h2mux::NewSession(std::move(conn), client);
  }
  (void)conn->Close();
  co_return Fail(Errorf("mux: unknown protocol {}", static_cast<int>(protocol)));
}

// The client side of a stream: request and response around the first data.
class ClientStream final : public net::ConnWrapper, public net::EarlyConn {
 public:
  ClientStream(std::unique_ptr<net::Conn> stream, StreamRequest request)
      : ConnWrapper(std::move(stream)), request_(std::move(request)) {}
  // Buffers go through the request and response too.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }

  bool NeedHandshake() const override { return !requestSent_; }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (!requestSent_) {
      // The server may be the first to speak; it needs the request to know where to.
      requestSent_ = true;
      if (auto n = co_await inner_->Write(EncodeStreamRequest(request_)); !n) {
        co_return Fail(n.error());
      }
    }
    if (!responseRead_) {
      responseRead_ = true;
      if (auto st = co_await ReadStreamResponse(*inner_); !st) {
        failed_ = st.error();
        co_return Fail(st.error());
      }
    }
    if (failed_) co_return Fail(*failed_);
    co_return co_await inner_->Read(out);
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (!requestSent_) {
      requestSent_ = true;
      std::vector<uint8_t> first = EncodeStreamRequest(request_);
      first.insert(first.end(), bytes.begin(), bytes.end());
      if (auto n = co_await inner_->Write(first); !n) co_return Fail(n.error());
      co_return bytes.size();
    }
    co_return co_await inner_->Write(bytes);
  }

  net::Addr RemoteAddr() const override {
    net::Addr udp = request_.destination.UDPAddr();
    if (udp.IsValid()) return net::Addr::Tcp(udp.Ip(), udp.Port());
    return inner_->RemoteAddr();
  }

 private:
  StreamRequest request_;
  bool requestSent_ = false;
  bool responseRead_ = false;
  std::optional<Error> failed_;
};

// Datagrams with their addresses over a stream.
class ClientPacketStream final : public net::PacketConn {
 public:
  ClientPacketStream(std::unique_ptr<net::Conn> stream, StreamRequest request)
      : stream_(std::move(stream)), request_(std::move(request)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    if (!responseRead_) {
      if (!requestSent_) {
        requestSent_ = true;
        if (auto n = co_await stream_->Write(EncodeStreamRequest(request_)); !n) {
          co_return Fail(n.error());
        }
      }
      responseRead_ = true;
      if (auto st = co_await ReadStreamResponse(*stream_); !st) co_return Fail(st.error());
    }
    auto addr = co_await socks5::ReadAddr(*stream_);
    if (!addr) co_return Fail(addr.error());
    uint8_t len[2];
    if (auto st = co_await net::ReadFull(*stream_, len); !st) co_return Fail(st.error());
    const size_t size = GetU16(len);
    if (size > buffer.size()) {
      if (auto st = co_await Discard(*stream_, size); !st) co_return Fail(st.error());
      co_return Fail(Error::New("mux: datagram larger than the buffer"));
    }
    if (auto st = co_await net::ReadFull(*stream_, buffer.first(size)); !st) {
      co_return Fail(st.error());
    }
    net::ReadFromResult result;
    result.n = size;
    result.from = addr->UDPAddr();
    co_return result;
  }

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override {
    if (payload.size() > 65535) co_return Fail(Error::New("mux: datagram too large"));
    std::vector<uint8_t> frame;
    if (!requestSent_) {
      requestSent_ = true;
      frame = EncodeStreamRequest(request_);
    }
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return Fail(Error::New("mux: no address for " + to.String()));
    frame.insert(frame.end(), addr.Bytes().begin(), addr.Bytes().end());
    PutU16(frame, static_cast<uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (auto n = co_await stream_->Write(frame); !n) co_return Fail(n.error());
    co_return payload.size();
  }

  Status Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return stream_.get(); }

 private:
  std::unique_ptr<net::Conn> stream_;
  StreamRequest request_;
  bool requestSent_ = false;
  bool responseRead_ = false;
};

Task<Result<uint64_t>> ReadUvarint(net::Conn& conn) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b;
    if (auto st = co_await net::ReadFull(conn, std::span(&b, 1)); !st) co_return Fail(st.error());
    value |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) co_return value;
  }
  co_return Fail(Error::New("mux: varint overflows"));
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::H2Mux;
  if (name == "smux") return Protocol::Smux;
  if (name == "yamux") return Protocol::Yamux;
  return Fail("unknown protocol: " + std::string(name));
}

std::string_view ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::Smux:
      return "smux";
    case Protocol::Yamux:
      return "yamux";
    case Protocol::H2Mux:
      return "h2mux";
  }
  return "";
}

std::vector<uint8_t> EncodeSessionRequest(const SessionRequest& request, size_t paddingLength) {
  std::vector<uint8_t> out;
  out.push_back(request.padding ? kVersion1 : kVersion0);
  out.push_back(static_cast<uint8_t>(request.protocol));
  if (request.padding) {
    out.push_back(1);
    PutU16(out, static_cast<uint16_t>(paddingLength));
    out.resize(out.size() + paddingLength, 0);
  }
  return out;
}

Task<Result<SessionRequest>> ReadSessionRequest(net::Conn& conn) {
  uint8_t head[2];
  if (auto st = co_await net::ReadFull(conn, head); !st) co_return Fail(st.error());
  if (head[0] > kVersion1) co_return Fail(Errorf("mux: unsupported version {}", head[0]));
  if (head[1] > static_cast<uint8_t>(Protocol::H2Mux)) {
    co_return Fail(Errorf("mux: unknown protocol {}", head[1]));
  }
  SessionRequest request{.protocol = static_cast<Protocol>(head[1])};
  if (head[0] == kVersion1) {
    uint8_t padding;
    if (auto st = co_await net::ReadFull(conn, std::span(&padding, 1)); !st) {
      co_return Fail(st.error());
    }
    request.padding = padding != 0;
    if (request.padding) {
      uint8_t len[2];
      if (auto st = co_await net::ReadFull(conn, len); !st) co_return Fail(st.error());
      if (auto st = co_await Discard(conn, GetU16(len)); !st) co_return Fail(st.error());
    }
  }
  co_return request;
}

std::vector<uint8_t> EncodeStreamRequest(const StreamRequest& request) {
  std::vector<uint8_t> out;
  uint16_t flags = 0;
  if (request.udp) flags |= FlagUDP;
  if (request.packetAddr) flags |= FlagAddr;
  PutU16(out, flags);
  socks5::Addr destination = request.destination;
  if (request.packetAddr && destination.empty()) {
    destination = socks5::ParseAddr(std::string(MarkerHost) + ":" + std::to_string(MarkerPort));
  }
  out.insert(out.end(), destination.Bytes().begin(), destination.Bytes().end());
  return out;
}

Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& conn) {
  uint8_t flags[2];
  if (auto st = co_await net::ReadFull(conn, flags); !st) co_return Fail(st.error());
  auto destination = co_await socks5::ReadAddr(conn);
  if (!destination) co_return Fail(destination.error());
  const uint16_t f = GetU16(flags);
  co_return StreamRequest{.destination = std::move(*destination),
                          .udp = (f & FlagUDP) != 0,
                          .packetAddr = (f & FlagAddr) != 0};
}

std::vector<uint8_t> EncodeStreamResponse(const Status& status) {
  if (status) return {kStatusSuccess};
  std::vector<uint8_t> out{kStatusError};
  const std::string text = status.error().Text();
  uint64_t len = text.size();
  while (len >= 0x80) {
    out.push_back(static_cast<uint8_t>(len | 0x80));
    len >>= 7;
  }
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Task<Status> ReadStreamResponse(net::Conn& conn) {
  uint8_t status;
  if (auto st = co_await net::ReadFull(conn, std::span(&status, 1)); !st) co_return st;
  if (status == kStatusSuccess) co_return Status{};
  if (status != kStatusError) co_return Fail(Errorf("mux: unknown response status {}", status));
  auto len = co_await ReadUvarint(conn);
  if (!len) co_return Fail(len.error());
  // A message is a line of text; a length beyond any sensible one is a broken stream.
  if (*len > 65535) co_return Fail(Error::New("mux: response message too long"));
  std::string message(*len, '\0');
  if (auto st = co_await net::ReadFull(
          conn, std::span(reinterpret_cast<uint8_t*>(message.data()), message.size()));
      !st) {
    co_return st;
  }
  co_return Fail(Error::New("remote error: " + message));
}

Task<Status> Discard(net::Conn& conn, size_t n) {
  uint8_t scratch[256];
  while (n > 0) {
    size_t piece = std::min(n, sizeof(scratch));
    if (auto st = co_await net::ReadFull(conn, std::span(scratch, piece)); !st) co_return st;
    n -= piece;
  }
  co_return Status{};
}

std::unique_ptr<net::Conn> NewPaddingConn(std::unique_ptr<net::Conn> conn) {
  return std::make_unique<PaddingConn>(std::move(conn));
}

Task<Result<std::shared_ptr<Session>>> NewClientSession(std::unique_ptr<net::Conn> conn,
                                                        Protocol protocol) {
  return NewSession(std::move(conn), protocol, true);
}

Task<Result<std::shared_ptr<Session>>> NewServerSession(std::unique_ptr<net::Conn> conn,
                                                        Protocol protocol) {
  return NewSession(std::move(conn), protocol, false);
}

std::unique_ptr<net::Conn> NewClientStream(std::unique_ptr<net::Conn> stream,
                                           StreamRequest request) {
  return std::make_unique<ClientStream>(std::move(stream), std::move(request));
}

std::unique_ptr<net::PacketConn> NewClientPacketStream(std::unique_ptr<net::Conn> stream,
                                                       StreamRequest request) {
  return std::make_unique<ClientPacketStream>(std::move(stream), std::move(request));
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (options.maxConnections == 0 && options.maxStreams == 0) options.minStreams = 8;
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::~Client() {
  Reset();
}

void Client::Reset() {
  std::unordered_map<std::thread::id, std::vector<Entry>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& [thread, entries] : sessions) {
    for (auto& entry : entries) {
      asio::post(entry.executor, [session = std::move(entry.session)] { (void)session->Close(); });
    }
  }
}

size_t Client::SessionCount() {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(std::this_thread::get_id());
  return found == sessions_.end() ? 0 : found->second.size();
}

Task<Result<std::shared_ptr<Session>>> Client::Connect(context::ContextPtr ctx) {
  auto conn = co_await options_.dial(ctx);
  if (!conn) co_return Fail(conn.error());
  SessionRequest request{.protocol = options_.protocol, .padding = options_.padding};
  const size_t paddingLength = options_.padding ? 256 + RandomBelow(256) : 0;
  auto head = EncodeSessionRequest(request, paddingLength);
  if (auto n = co_await (*conn)->Write(head); !n) {
    (void)(*conn)->Close();
    co_return Fail(n.error());
  }
  std::unique_ptr<net::Conn> carrier = std::move(*conn);
  // The session owns it from here on and keeps it while the session lives.
  net::Layer* beneath = carrier.get();
  if (options_.padding) carrier = NewPaddingConn(std::move(carrier));
  auto session = co_await NewClientSession(std::move(carrier), options_.protocol);
  if (!session || !options_.brutal.enabled) co_return session;
  auto peer = co_await ExchangeBrutal(**session, options_.brutal.receive);
  if (!peer) {
    (void)(*session)->Close();
    co_return Fail(Error::Wrap(peer.error(), "brutal exchange"));
  }
  const uint64_t rate = BrutalRate(options_.brutal.send, *peer);
  const Status applied = rate == 0 ? Fail("no rate to send at") : ApplyBrutal(beneath, rate);
  if (options_.brutal.onRate) options_.brutal.onRate(rate, applied);
  co_return session;
}

Task<Result<std::unique_ptr<net::Conn>>> Client::OpenStream(context::ContextPtr ctx) {
  const auto thread = std::this_thread::get_id();
  std::shared_ptr<Session> chosen;
  {
    std::lock_guard lock(mu_);
    auto& entries = sessions_[thread];
    std::erase_if(entries, [](const Entry& e) { return e.session->IsClosed(); });
    size_t fewest = SIZE_MAX;
    for (const auto& e : entries) {
      size_t n = e.session->NumStreams();
      if (options_.maxStreams > 0 && n >= static_cast<size_t>(options_.maxStreams)) continue;
      if (n < fewest) {
        fewest = n;
        chosen = e.session;
      }
    }
    const bool roomForAnother = options_.maxConnections <= 0 ||
                                entries.size() < static_cast<size_t>(options_.maxConnections);
    // A busy session hands over to a new one while the connection limit allows.
    if (chosen && roomForAnother && options_.minStreams > 0 &&
        fewest >= static_cast<size_t>(options_.minStreams)) {
      chosen.reset();
    }
    if (!chosen && !roomForAnother) {
      co_return Fail(Error::New("mux: every connection carries its most streams"));
    }
  }
  if (!chosen) {
    auto session = co_await Connect(ctx);
    if (!session) co_return Fail(session.error());
    chosen = *session;
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(mu_);
    sessions_[thread].push_back(Entry{chosen, executor});
  }
  auto stream = co_await chosen->OpenStream();
  if (!stream) {
    (void)chosen->Close();
    co_return Fail(stream.error());
  }
  co_return std::move(*stream);
}

Task<Result<std::unique_ptr<net::Conn>>> Client::DialContext(context::ContextPtr ctx,
                                                             socks5::Addr destination) {
  auto stream = co_await OpenStream(std::move(ctx));
  if (!stream) co_return Fail(stream.error());
  co_return NewClientStream(std::move(*stream), StreamRequest{.destination = destination});
}

Task<Result<std::unique_ptr<net::PacketConn>>> Client::ListenPacket(context::ContextPtr ctx,
                                                                    socks5::Addr destination) {
  auto stream = co_await OpenStream(std::move(ctx));
  if (!stream) co_return Fail(stream.error());
  co_return NewClientPacketStream(
      std::move(*stream),
      StreamRequest{.destination = destination, .udp = true, .packetAddr = true});
}

}  // namespace tessik::mux
