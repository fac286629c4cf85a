#include "transport/vmess/muxcool_server.h"

#include <boost/asio/this_coro.hpp>
#include <unordered_map>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/sync/mutex.h"

namespace tessik::vmess {

namespace {

constexpr uint8_t kNew = 1;
constexpr uint8_t kKeep = 2;
constexpr uint8_t kEnd = 3;
constexpr uint8_t kKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
constexpr uint8_t kNetworkTCP = 1;
constexpr uint8_t kNetworkUDP = 2;
constexpr size_t kMaxMuxCoolMetadata = 512;
constexpr size_t kPumpChunk = 8192;

uint16_t BE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

const Error& ErrMalformed() {
  static const Error& e = *new Error(Error::Sentinel("mux: malformed frame"));
  return e;
}

struct Session : std::enable_shared_from_this<Session> {
  std::unique_ptr<net::Conn> conn;
  sync::Mutex writeMu;  // serialises frames on conn; taken by every sub-connection's writer
  struct Sub {
    std::shared_ptr<net::Conn> near;  // our end of the sub-connection's pipe
    bool udp = false;
  };
  // Touched by the reader loop and the sub-connections' tasks, all on the session's worker.
  std::unordered_map<uint16_t, Sub> subs;

  Task<Status> WriteFrame(uint16_t id, uint8_t status, std::span<const uint8_t> data) {
    std::vector<uint8_t> frame;
    frame.reserve(2 + 4 + 2 + data.size());
    frame.insert(frame.end(), {0, 4, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                               status, static_cast<uint8_t>(data.empty() ? 0 : kOptionData)});
    if (!data.empty()) {
      frame.push_back(static_cast<uint8_t>(data.size() >> 8));
      frame.push_back(static_cast<uint8_t>(data.size()));
      frame.insert(frame.end(), data.begin(), data.end());
    }
    auto guard = co_await writeMu.Lock();
    if (!guard) co_return Fail(guard.error());
    auto written = co_await conn->Write(frame);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
};

// A UDP sub-connection: datagrams come through its pipe as a length and the payload, and go
// out as keep frames of its id.
class SubPacketConn final : public net::PacketConn {
 public:
  SubPacketConn(std::shared_ptr<Session> session, uint16_t id, std::unique_ptr<net::Conn> far,
                net::SocksAddress destination)
      : session_(std::move(session)),
        id_(id),
        far_(std::move(far)),
        destination_(std::move(destination)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      uint8_t len[2];
      if (auto st = co_await net::ReadFull(*far_, len); !st) co_return Fail(st.error());
      const size_t n = BE16(len);
      std::vector<uint8_t> payload(n);
      if (auto st = co_await net::ReadFull(*far_, payload); !st) co_return Fail(st.error());
      if (n > buffer.size()) continue;  // dropped whole
      std::copy(payload.begin(), payload.end(), buffer.begin());
      co_return net::ReadFromResult{.n = n, .from = destination_.ToUdpAddr()};
    }
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr&) override {
    if (payload.empty() || payload.size() > 65535) co_return size_t{0};
    if (auto st = co_await session_->WriteFrame(id_, kKeep, payload); !st) {
      co_return Fail(st.error());
    }
    co_return payload.size();
  }
  Status Close() override { return far_->Close(); }
  net::Addr LocalAddr() const override { return session_->conn->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return far_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return far_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Session> session_;
  uint16_t id_;
  std::unique_ptr<net::Conn> far_;
  net::SocksAddress destination_;
};

// What the destination sends on a TCP sub-connection goes out in keep frames; its end in an
// end frame.
Task<void> Pump(std::shared_ptr<Session> session, uint16_t id, std::shared_ptr<net::Conn> near) {
  std::vector<uint8_t> buffer(kPumpChunk);
  for (;;) {
    auto n = co_await near->Read(buffer);
    if (!n || *n == 0) break;
    if (!co_await session->WriteFrame(id, kKeep, std::span(buffer).first(*n))) break;
  }
  (void)co_await session->WriteFrame(id, kEnd, {});
  (void)near->Close();
  if (auto it = session->subs.find(id); it != session->subs.end() && it->second.near == near) {
    session->subs.erase(it);
  }
}

// The destination of a new frame, from the metadata after its first four bytes.
std::optional<std::pair<uint8_t, net::SocksAddress>> Destination(std::span<const uint8_t> meta) {
  if (meta.size() < 4 + 4) return std::nullopt;
  const uint8_t network = meta[4];
  const uint16_t port = BE16(&meta[5]);
  const uint8_t type = meta[7];
  auto rest = meta.subspan(8);
  if (type == 1 && rest.size() >= 4) {
    return std::pair{network, net::SocksAddress(net::IpAddr::FromBytes(rest.first(4)), port)};
  }
  if (type == 3 && rest.size() >= 16) {
    return std::pair{network, net::SocksAddress(net::IpAddr::FromBytes(rest.first(16)), port)};
  }
  if (type == 2 && !rest.empty() && rest.size() >= 1u + rest[0]) {
    std::string name(reinterpret_cast<const char*>(rest.data() + 1), rest[0]);
    return std::pair{network, net::SocksAddress(std::move(name), port)};
  }
  return std::nullopt;
}

Task<Status> Deliver(Session::Sub& sub, std::span<const uint8_t> data) {
  if (sub.udp) {
    std::vector<uint8_t> framed = {static_cast<uint8_t>(data.size() >> 8),
                                   static_cast<uint8_t>(data.size())};
    framed.insert(framed.end(), data.begin(), data.end());
    auto n = co_await sub.near->Write(framed);
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }
  auto n = co_await sub.near->Write(data);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// The handler's tasks hold the handler: its closures live there.
Task<void> RunStream(std::shared_ptr<const MuxCoolHandler> handler,
                     std::unique_ptr<net::Conn> stream, net::SocksAddress destination) {
  co_await handler->stream(std::move(stream), std::move(destination));
}

Task<void> RunPackets(std::shared_ptr<const MuxCoolHandler> handler,
                      std::unique_ptr<net::PacketConn> packets, net::SocksAddress destination) {
  co_await handler->packets(std::move(packets), std::move(destination));
}

}  // namespace

Task<Status> ServeMuxCool(std::unique_ptr<net::Conn> conn, MuxCoolHandler handler) {
  auto session = std::make_shared<Session>();
  session->conn = std::move(conn);
  auto shared = std::make_shared<const MuxCoolHandler>(std::move(handler));
  auto executor = co_await asio::this_coro::executor;
  Status ended;
  std::vector<uint8_t> meta;
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t len[2];
    if (auto st = co_await net::ReadFull(*session->conn, len); !st) break;
    const size_t metaLength = BE16(len);
    if (metaLength < 4 || metaLength > kMaxMuxCoolMetadata) {
      ended = Fail(ErrMalformed());
      break;
    }
    meta.resize(metaLength);
    if (auto st = co_await net::ReadFull(*session->conn, meta); !st) break;
    const uint16_t id = BE16(meta.data());
    const uint8_t status = meta[2];
    const bool hasData = (meta[3] & kOptionData) != 0;
    data.clear();
    if (hasData) {
      uint8_t dataLength[2];
      if (auto st = co_await net::ReadFull(*session->conn, dataLength); !st) break;
      data.resize(BE16(dataLength));
      if (auto st = co_await net::ReadFull(*session->conn, data); !st) break;
    }
    if (status == kNew) {
      auto destination = Destination(meta);
      if (!destination ||
          (destination->first != kNetworkTCP && destination->first != kNetworkUDP)) {
        ended = Fail(ErrMalformed());
        break;
      }
      auto [near, far] = deadline::Pipe();
      Session::Sub sub{.near = std::move(near), .udp = destination->first == kNetworkUDP};
      if (auto old = session->subs.find(id); old != session->subs.end()) {
        (void)old->second.near->Close();
      }
      session->subs[id] = sub;
      if (sub.udp) {
        auto packets =
            std::make_unique<SubPacketConn>(session, id, std::move(far), destination->second);
        Spawn(executor, RunPackets(shared, std::move(packets), destination->second));
      } else {
        Spawn(executor, RunStream(shared, std::move(far), destination->second));
        Spawn(executor, Pump(session, id, sub.near));
      }
      if (!data.empty()) (void)co_await Deliver(sub, data);
    } else if (status == kKeep) {
      auto it = session->subs.find(id);
      if (it == session->subs.end()) continue;
      Session::Sub sub = it->second;
      if (!data.empty() && !co_await Deliver(sub, data)) {
        (void)sub.near->Close();
        session->subs.erase(id);
      }
    } else if (status == kEnd) {
      if (auto it = session->subs.find(id); it != session->subs.end()) {
        (void)it->second.near->Close();
        session->subs.erase(it);
      }
    } else if (status != kKeepAlive) {
      ended = Fail(ErrMalformed());
      break;
    }
  }
  for (auto& [id, sub] : session->subs) (void)sub.near->Close();
  session->subs.clear();
  (void)session->conn->Close();
  co_return ended;
}

}  // namespace tessik::vmess
