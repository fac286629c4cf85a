#include "transport/tuic/v4/client.h"

#include <random>

#include "common/net/stream_wrappers.h"
#include "constant/metadata.h"

namespace tessik::tuic::v4 {

const Error& ErrConnectFailed() {
  static const Error& e = *new Error(Error::Sentinel("connect failed"));
  return e;
}

Status Association::CheckSize(size_t size) const {
  const size_t limit = P().mode == UdpRelayMode::Native ? P().maxUdpRelayPacketSize : 0xFFFF;
  if (size > limit) {
    return Fail(Error::WithCause(fmt::format("quic: datagram too large, at most {} bytes", limit),
                                 quic::ErrDatagramTooLarge()));
  }
  return {};
}

Task<Status> Association::Send(const Params& params, std::span<const uint8_t> payload,
                               const Address& to) {
  Packet p;
  p.assocId = params.id;
  p.addr = to;
  p.data.assign(payload.begin(), payload.end());
  std::vector<uint8_t> buffer;
  if (auto st = p.AppendTo(buffer); !st) co_return Fail(st.error());
  co_return co_await SendEncoded(params.conn, buffer, params.mode == UdpRelayMode::Native);
}

Task<Result<std::pair<std::vector<uint8_t>, Address>>> Association::NextPacket() {
  for (;;) {
    auto bytes = co_await NextQueued();
    if (!bytes) co_return Fail(bytes.error());
    SpanReader reader(*bytes);
    auto packet = v4::ParsePacket(reader);
    if (packet) co_return std::pair{std::move(packet->data), std::move(packet->addr)};
  }
}

namespace {

uint32_t RandomId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

// Reads the server's Response on `conn` (a BufferedConn), within the request time-out.
Task<Status> CheckResponse(net::Conn& conn, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) (void)conn.SetReadDeadline(net::DeadlineAfter(timeout));
  auto* buffered = dynamic_cast<net::BufferedConn*>(&conn);
  BufReaderSource reader(*buffered->Reader());
  auto response = co_await ReadResponse(reader);
  if (!response) {
    (void)conn.Close();
    co_return Fail(response.error());
  }
  if (response->IsFailed()) {
    (void)conn.Close();
    co_return Fail(ErrConnectFailed());
  }
  (void)conn.SetReadDeadline(net::kNoDeadline);
  co_return Status{};
}

class ClientImpl final : public ClientCore {
 public:
  ClientImpl(const ClientOption& option, bool udp, DialFunc dial, asio::any_io_executor home)
      : ClientCore(CoreSettings{.maxOpenStreams = std::max<int64_t>(1, option.maxOpenStreams),
                                .udp = udp,
                                .mode = option.udpRelayMode,
                                .releaseDelay = option.releaseDelay,
                                .maxUdpRelayPacketSize = option.maxUdpRelayPacketSize,
                                .name = "TuicV4"},
                   std::move(dial), std::move(home)),
        option_(option) {}

  Task<Result<std::unique_ptr<net::Conn>>> Dial(context::ContextPtr ctx,
                                                constant::MetadataPtr metadata) override {
    auto connect = [](const Address& a, std::vector<uint8_t>& out) { Connect{a}.AppendTo(out); };
    auto stream = co_await OpenRequestStream(std::move(ctx), *metadata, connect);
    if (!stream) co_return Fail(stream.error());
    auto result = net::NewBufferedConn(std::move(*stream));
    const auto timeout = option_.requestTimeout;
    if (option_.fastOpen) {
      net::Conn* target = result.get();
      co_return net::NewEarlyConn(std::move(result), [target, timeout]() -> Task<Status> {
        co_return co_await CheckResponse(*target, timeout);
      });
    }
    if (auto st = co_await CheckResponse(*result, timeout); !st) co_return Fail(st.error());
    co_return std::move(result);
  }

  Task<Result<std::unique_ptr<net::PacketConn>>> Listen(context::ContextPtr ctx,
                                                        constant::MetadataPtr) override {
    auto dissociate = [](uint32_t id, std::vector<uint8_t>& out) { Dissociate{id}.AppendTo(out); };
    auto make = [](AssociationParams params) -> std::unique_ptr<net::PacketConn> {
      return std::make_unique<Association>(std::move(params));
    };
    co_return co_await OpenAssociation(std::move(ctx), RandomId, dissociate, make);
  }

 protected:
  Task<void> SendAuthentication(ConnPtr conn) override {
    std::optional<Error> failure;
    auto stream = conn->OpenUniStream();
    if (!stream) {
      failure = stream.error();
    } else {
      std::vector<uint8_t> buffer;
      Authenticate{option_.token}.AppendTo(buffer);
      if (auto written = co_await (*stream)->Write(buffer); !written) failure = written.error();
      (void)(*stream)->Close();
    }
    DeferQuicConn(conn, failure);
  }

  Task<Result<std::optional<Received>>> ReadPacketCommand(Reader& reader) override {
    return ReadReceivedPacket(reader, kPacket, &ReadPacketWithHead);
  }

 private:
  ClientOption option_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOption& option, bool udp, DialFunc dial,
                                  asio::any_io_executor home) {
  return std::make_shared<ClientHandle>(
      std::make_shared<ClientImpl>(option, udp, std::move(dial), std::move(home)));
}

}  // namespace tessik::tuic::v4
