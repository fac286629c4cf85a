#include "adapter/outbound/reject.h"

#include <mutex>

namespace tessik::outbound {

namespace {

struct Sleepers {
  std::mutex mu;  // guards sleeper; taken only to copy it
  DropSleeper sleeper;
};

Sleepers& GlobalSleepers() {
  static Sleepers* const s = new Sleepers();
  return *s;
}

DropSleeper CurrentSleeper() {
  std::lock_guard lock(GlobalSleepers().mu);
  return GlobalSleepers().sleeper;
}

net::Awaitable<Result<size_t>> EndOfStream() {
  co_return Fail(ErrEOF());
}

// REJECT's connection: ends at once in both directions.
class nopConn : public net::Conn {
 public:
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t>) override { return EndOfStream(); }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { return EndOfStream(); }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer&) override { co_return Fail(ErrEOF()); }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    buffer.Release();
    co_return Fail(ErrEOF());
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

// REJECT-DROP's connection: the buffer-aware read, which the relay uses, holds the reader for
// a minute before the end. Closing does not end the wait: the relay closes this side as soon as
// the client's first bytes fail to go out, and the client must still be held.
class dropConn final : public nopConn {
 public:
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer&) override {
    DropSleeper sleeper = CurrentSleeper();
    Task<Status> wait = sleeper ? sleeper(kRejectDropHold) : SleepFor(kRejectDropHold);
    (void)co_await std::move(wait);
    co_return Fail(ErrEOF());
  }
};

// Swallows every datagram; reads end at once.
class nopPacketConn final : public net::EnhancePacketConn {
 public:
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail(ErrEOF());
  }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr&) override {
    co_return bytes.size();
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override {
    static const net::Addr& any = *new net::Addr(net::Addr::Udp(net::IpAddr::V4Any(), 0));
    return any;
  }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

BaseParams BuiltIn(std::string name, constant::AdapterType type) {
  BaseParams params;
  params.Name = std::move(name);
  params.Type = type;
  params.UDP = true;
  return params;
}

}  // namespace

void SetDropSleeper(DropSleeper sleeper) {
  std::lock_guard lock(GlobalSleepers().mu);
  GlobalSleepers().sleeper = std::move(sleeper);
}

Reject::Reject(const BaseParams& params, bool drop) : Base(params), drop_(drop) {}

Reject::Reject(const BaseParams& params, utils::UUID id, bool drop)
    : Base(params, id), drop_(drop) {}

Task<Result<std::unique_ptr<constant::Conn>>> Reject::DialContext(context::ContextPtr,
                                                                  MetadataPtr) {
  std::unique_ptr<net::Conn> c;
  if (drop_) {
    c = std::make_unique<dropConn>();
  } else {
    c = std::make_unique<nopConn>();
  }
  co_return NewConn(std::move(c), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Reject::ListenPacketContext(
    context::ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4Any();
  co_return newPacketConn(std::make_unique<nopPacketConn>(), *this);
}

Task<Status> Reject::ResolveUDP(context::ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4Any();
  co_return Status{};
}

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(BuiltIn(option.Name, constant::AdapterType::Reject), false);
}

std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(BuiltIn("REJECT", constant::AdapterType::Reject), false);
}

std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(BuiltIn("REJECT-DROP", constant::AdapterType::RejectDrop), true);
}

std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(BuiltIn("PASS", constant::AdapterType::Pass), utils::kNilUUID,
                                  false);
}

}  // namespace tessik::outbound
