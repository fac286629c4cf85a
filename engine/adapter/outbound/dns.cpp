#include "adapter/outbound/dns.h"

#include <algorithm>
#include <utility>

#include "common/buf/io_buffer.h"
#include "common/net/deadline/pipe.h"
#include "common/runtime.h"
#include "common/sync/channel.h"
#include "component/resolver/facade.h"
#include "context/context.h"
#include "log/log.h"

namespace tessik::outbound {

namespace {

net::IpAddr DnsFallbackIP() {
  return net::IpAddr::V4(127, 0, 0, 2);
}

// One answer waiting for the reader; its buffer goes back to the pool when it is dropped.
struct dnsPacket {
  buf::IOBuffer data;
  net::Addr addr;
};

// What the connection shares with its answer tasks, which may outlive it.
struct dnsPacketState {
  // One answer at a time: an answer task waits here until the reader takes its answer or the
  // connection closes (the send then fails and the answer's buffer is released).
  sync::Channel<dnsPacket> response{1};
  context::ContextPtr ctx;
  context::CancelFunc cancel;
};

Task<void> AnswerQuery(std::shared_ptr<dnsPacketState> state, buf::IOBuffer buffer, size_t length,
                       net::Addr addr, std::shared_ptr<std::atomic<int>> inFlight) {
  // Counted until the answer is handed over or dropped: a reader that never reads holds it.
  struct Release {
    std::shared_ptr<std::atomic<int>> n;
    ~Release() { n->fetch_sub(1); }
  } release{std::move(inFlight)};
  auto [timed, cancel] = context::WithTimeout(state->ctx, std::chrono::seconds(5));
  struct EndTimer {
    context::CancelFunc& cancel;
    ~EndTimer() { cancel(); }
  } endTimer{cancel};
  std::span<uint8_t> space(buffer.Bytes().data(), buffer.Cap());
  auto reply = co_await resolver::RelayDnsPacket(timed, space.first(length), space, kDnsPacketSize);
  if (!reply) co_return;  // no DNS message: this query is never answered
  if (reply->inBuffer) {
    buffer.Resize(0, reply->bytes.size());
  } else {
    buffer.Reset();
    buffer.Write(reply->bytes);
  }
  dnsPacket packet;
  packet.data = std::move(buffer);
  packet.addr = std::move(addr);
  (void)co_await state->response.Send(std::move(packet));
}

class dnsPacketConn final : public net::EnhancePacketConn {
 public:
  explicit dnsPacketConn(std::shared_ptr<std::atomic<int>> inFlight)
      : state_(std::make_shared<dnsPacketState>()), inFlight_(std::move(inFlight)) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    state_->ctx = std::move(ctx);
    state_->cancel = std::move(cancel);
  }
  ~dnsPacketConn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    if (state_->response.IsClosed()) co_return Fail(ErrNetClosing());
    if (bytes.size() > kDnsPacketSize) co_return bytes.size();  // dropped unanswered
    if (inFlight_->fetch_add(1) >= kDnsQueriesInFlight) {
      inFlight_->fetch_sub(1);
      co_return bytes.size();  // dropped unanswered
    }
    buf::IOBuffer buffer = buf::IOBuffer::New(kDnsPacketSize);
    buffer.Write(bytes);
    Spawn(Workers::Default().Next(),
          AnswerQuery(state_, std::move(buffer), bytes.size(), to, inFlight_));
    co_return bytes.size();
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> space) override {
    auto packet = co_await Next();
    if (!packet) co_return Fail(ErrNetClosing());
    size_t n = std::min(packet->data.Len(), space.size());
    std::copy_n(packet->data.Bytes().begin(), n, space.begin());
    // Built as a named value: a braced temporary in co_return is not moved safely by GCC 12.
    net::ReadFromResult out;
    out.n = n;
    out.from = std::move(packet->addr);
    co_return out;
  }

  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    auto packet = co_await Next();
    if (!packet) co_return Fail(ErrNetClosing());
    co_return net::WaitReadResult{.data = std::move(packet->data), .from = std::move(packet->addr)};
  }

  Status Close() override {
    state_->cancel();
    state_->response.Close();
    return {};
  }

  net::Addr LocalAddr() const override {
    static const net::Addr& local =
        *new net::Addr(net::Addr::Udp(net::IpAddr::V4(127, 0, 0, 1), 53));
    return local;
  }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // The next answer, or nullopt once the connection is closed (an answer still queued then
  // is dropped with the channel).
  Task<std::optional<dnsPacket>> Next() {
    if (state_->response.IsClosed()) co_return std::nullopt;
    auto packet = co_await state_->response.Receive();
    if (packet && state_->response.IsClosed()) co_return std::nullopt;
    co_return packet;
  }

  std::shared_ptr<dnsPacketState> state_;
  std::shared_ptr<std::atomic<int>> inFlight_;
};

}  // namespace

Dns::Dns(const BaseParams& params) : Base(params) {}

Task<Result<std::unique_ptr<constant::Conn>>> Dns::DialContext(context::ContextPtr, MetadataPtr) {
  auto [local, remote] = deadline::Pipe();
  auto serve = [conn = std::shared_ptr<net::Conn>(std::move(remote))]() -> Task<void> {
    auto st =
        co_await resolver::RelayDnsConn(context::Background(), *conn, std::chrono::nanoseconds(0));
    if (!st) log::Debugln("[DNS] hijack tcp relay ended: {}", st.error().Text());
  };
  Spawn(Workers::Default().Next(), std::move(serve));
  co_return NewConn(std::move(local), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Dns::ListenPacketContext(context::ContextPtr,
                                                                             MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(),
               metadata->SourceAddrPort().String());
  if (!metadata->DstIP.IsValid()) metadata->DstIP = DnsFallbackIP();
  co_return newPacketConn(std::make_unique<dnsPacketConn>(inFlight_), *this);
}

Task<Status> Dns::ResolveUDP(context::ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = DnsFallbackIP();
  co_return Status{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseParams params = ServerParams(option.Basic, option.Name, "", constant::AdapterType::Dns, true);
  params.DialerProxy.clear();  // never dials, so no dialer proxy to report
  return std::make_shared<Dns>(params);
}

}  // namespace tessik::outbound
