#include "transport/mux/server.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/io.h"
#include "transport/mux/brutal.h"

namespace tessik::mux {

namespace {

constexpr uint8_t kSuccess = 0;

uint16_t BigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

class ServerStream final : public net::ConnWrapper {
 public:
  explicit ServerStream(std::unique_ptr<net::Conn> stream) : ConnWrapper(std::move(stream)) {}
  // Buffers go through the status too.
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    if (!statusSent_) {
      statusSent_ = true;
      std::vector<uint8_t> first;
      first.reserve(1 + bytes.size());
      first.push_back(kSuccess);
      first.insert(first.end(), bytes.begin(), bytes.end());
      if (auto n = co_await inner_->Write(first); !n) co_return Fail(n.error());
      co_return bytes.size();
    }
    co_return co_await inner_->Write(bytes);
  }

 private:
  bool statusSent_ = false;
};

class ServerPacketStream final : public net::PacketConn {
 public:
  ServerPacketStream(std::unique_ptr<net::Conn> stream, StreamRequest request)
      : stream_(std::move(stream)), request_(std::move(request)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      net::Addr from = request_.destination.UDPAddr();
      if (request_.packetAddr) {
        auto addr = co_await socks5::ReadAddr(*stream_);
        if (!addr) co_return Fail(addr.error());
        from = addr->ToSocksAddress().ToUdpAddr();
      } else if (!from.IsValid()) {
        from = request_.destination.ToSocksAddress().ToUdpAddr();
      }
      uint8_t len[2];
      if (auto st = co_await net::ReadFull(*stream_, len); !st) co_return Fail(st.error());
      const size_t size = BigEndian16(len);
      if (size > buffer.size()) {
        if (auto st = co_await Discard(*stream_, size); !st) co_return Fail(st.error());
        continue;
      }
      if (auto st = co_await net::ReadFull(*stream_, buffer.first(size)); !st) {
        co_return Fail(st.error());
      }
      co_return net::ReadFromResult{.n = size, .from = std::move(from)};
    }
  }

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override {
    if (payload.size() > 65535) co_return Fail(Error::New("mux: datagram too large"));
    std::vector<uint8_t> frame;
    frame.reserve(1 + socks5::MaxAddrLen + 2 + payload.size());
    if (!statusSent_) frame.push_back(kSuccess);
    if (request_.packetAddr) {
      socks5::Addr addr = socks5::AddrFromSocksAddress(to.ToSocks());
      if (addr.empty()) co_return Fail(Error::New("mux: no address for " + to.String()));
      frame.insert(frame.end(), addr.Bytes().begin(), addr.Bytes().end());
    }
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (auto n = co_await stream_->Write(frame); !n) co_return Fail(n.error());
    statusSent_ = true;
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
  bool statusSent_ = false;
};

bool IsBrutalExchange(const socks5::Addr& destination) {
  const net::SocksAddress d = destination.ToSocksAddress();
  return d.IsFqdn() && d.Fqdn() == BrutalExchangeHost;
}

// A client's Brutal exchange on the session that `session` keeps alive, `beneath` its
// connection.
Task<void> AnswerBrutalStream(std::unique_ptr<net::Conn> stream,
                              std::shared_ptr<ServerHandler> handler,
                              std::shared_ptr<Session> session, net::Layer* beneath) {
  auto client = co_await AnswerBrutal(*stream, handler->brutal);
  (void)stream->Close();
  if (!client || session->IsClosed()) co_return;
  const uint64_t rate = BrutalRate(handler->brutal.send, *client);
  const Status applied = rate == 0 ? Fail("no rate to send at") : ApplyBrutal(beneath, rate);
  if (handler->brutal.onRate) handler->brutal.onRate(rate, applied);
}

// One stream of a session: its request, then the handler.
Task<void> ServeStream(std::unique_ptr<net::Conn> stream, std::shared_ptr<ServerHandler> handler,
                       std::shared_ptr<Session> session, net::Layer* beneath) {
  auto request = co_await ReadStreamRequest(*stream);
  if (!request) {
    (void)stream->Close();
    co_return;
  }
  if (!request->udp && IsBrutalExchange(request->destination)) {
    co_await AnswerBrutalStream(std::move(stream), std::move(handler), std::move(session), beneath);
    co_return;
  }
  if (request->udp) {
    socks5::Addr destination = request->destination;
    co_await handler->packets(NewServerPacketStream(std::move(stream), std::move(*request)),
                              std::move(destination));
    co_return;
  }
  co_await handler->stream(NewServerStream(std::move(stream)), std::move(request->destination));
}

}  // namespace

std::unique_ptr<net::PacketConn> NewServerPacketStream(std::unique_ptr<net::Conn> stream,
                                                       StreamRequest request) {
  return std::make_unique<ServerPacketStream>(std::move(stream), std::move(request));
}

std::unique_ptr<net::Conn> NewServerStream(std::unique_ptr<net::Conn> stream) {
  return std::make_unique<ServerStream>(std::move(stream));
}

Task<Status> ServeSession(std::unique_ptr<net::Conn> conn, ServerHandler handler) {
  auto request = co_await ReadSessionRequest(*conn);
  if (!request) {
    (void)conn->Close();
    co_return Fail(request.error());
  }
  // The session owns it from here on and keeps it while the session lives.
  net::Layer* beneath = conn.get();
  if (request->padding) conn = NewPaddingConn(std::move(conn));
  auto session = co_await NewServerSession(std::move(conn), request->protocol);
  if (!session) co_return Fail(session.error());
  auto shared = std::make_shared<ServerHandler>(std::move(handler));
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await (*session)->AcceptStream();
    if (!stream) break;
    Spawn(executor, ServeStream(std::move(*stream), shared, *session, beneath));
  }
  (void)(*session)->Close();
  co_return Status{};
}

}  // namespace tessik::mux
