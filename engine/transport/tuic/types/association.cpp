#include "transport/tuic/types/association.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "common/run_on.h"
#include "transport/tuic/types/stream_conn.h"

namespace tessik::tuic {

Association::Association(Params params, SendFn send, SendNowFn sendNow)
    : params_(std::make_shared<const Params>(std::move(params))),
      send_(send),
      sendNow_(sendNow),
      local_(params_->conn->LocalAddr()) {}

Association::~Association() {
  (void)Close();
}

Status Association::SetReadDeadline(net::Deadline t) {
  readDeadline_.store(t.time_since_epoch().count());
  (void)kick_.TrySend(true);
  return {};
}

Task<Result<std::vector<uint8_t>>> Association::NextQueued() {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (!params_->inbox || closed_.load()) co_return Fail(ErrNetClosing());
  for (;;) {
    const net::Deadline deadline{net::Deadline::duration(readDeadline_.load())};
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) {
      co_return Fail(ErrTimeout());
    }
    if (auto ready = params_->inbox->TryReceive()) co_return std::move(*ready);
    auto waitKick = [this, deadline]() -> Task<void> {
      if (deadline == net::kNoDeadline) {
        (void)co_await kick_.Receive();
      } else {
        auto wake = [this]() -> Task<void> { (void)co_await kick_.Receive(); };
        (void)co_await (SleepUntil(deadline) || wake());
      }
    };
    auto which = co_await (params_->inbox->Receive() || waitKick());
    if (which.index() == 1) continue;
    auto& got = std::get<0>(which);
    if (!got) co_return Fail(ErrNetClosing());
    co_return std::move(*got);
  }
}

net::Awaitable<Result<net::ReadFromResult>> Association::ReadFrom(std::span<uint8_t> buffer) {
  auto packet = co_await NextPacket();
  if (!packet) co_return Fail(packet.error());
  const size_t n = std::min(buffer.size(), packet->first.size());
  std::copy_n(packet->first.begin(), n, buffer.begin());
  co_return net::ReadFromResult{n, packet->second.UDPAddr()};
}

net::Awaitable<Result<size_t>> Association::WriteTo(std::span<const uint8_t> bytes,
                                                    const net::Addr& to) {
  if (auto st = CheckSize(bytes.size()); !st) co_return Fail(st.error());
  if (closed_.load()) co_return Fail(ErrNetClosing());
  if (params_->writeClosed && params_->writeClosed->load()) {
    (void)Close();
    co_return Fail(ErrNetClosing());
  }
  if (SameWorker(co_await asio::this_coro::executor, params_->home)) {
    Status st = {};
    if (sendNow_ != nullptr && params_->mode == UdpRelayMode::Native) {
      st = WriteNowOnHome(*params_, sendNow_, bytes, to);
    } else {
      st = co_await WriteOnHome(*params_, send_, bytes, to);
    }
    if (!st) co_return Fail(st.error());
    co_return bytes.size();
  }
  bool start = false;
  {
    std::lock_guard lock(outbox_->mu);
    if (auto failure = std::exchange(outbox_->failure, std::nullopt)) co_return Fail(*failure);
    if (outbox_->bytes + bytes.size() > kMaxQueuedBytes) co_return bytes.size();  // dropped
    auto& item = outbox_->queued.emplace_back();
    outbox_->spares.TakeInto(item.bytes);
    item.bytes.assign(bytes.begin(), bytes.end());
    item.to = to;
    outbox_->bytes += bytes.size();
    start = !std::exchange(outbox_->draining, true);
  }
  if (start) {
    if (sendNow_ != nullptr && params_->mode == UdpRelayMode::Native) {
      asio::post(params_->home, [params = params_, sendNow = sendNow_, box = outbox_] {
        DrainNow(*params, sendNow, *box);
      });
    } else {
      Spawn(params_->home, Drain(params_, send_, outbox_));
    }
  }
  co_return bytes.size();
}

bool Association::TakeNext(Outbox& box, std::vector<Outbox::Item>& batch) {
  for (auto& item : batch) box.spares.Keep(item.bytes);
  batch.clear();
  if (box.closed || box.queued.empty()) {
    box.queued.clear();
    // The queue keeps the storage of both: the next write after a pause allocates nothing.
    if (box.queued.capacity() < batch.capacity()) box.queued.swap(batch);
    box.bytes = 0;
    box.draining = false;
    return false;
  }
  batch.swap(box.queued);
  box.bytes = 0;
  return true;
}

void Association::DrainNow(const Params& params, SendNowFn sendNow, Outbox& box) {
  std::vector<Outbox::Item> batch;
  for (;;) {
    {
      std::lock_guard lock(box.mu);
      if (!TakeNext(box, batch)) return;
    }
    for (auto& item : batch) {
      if (Status st = WriteNowOnHome(params, sendNow, item.bytes, item.to); !st) {
        std::lock_guard lock(box.mu);
        box.failure = st.error();
      }
    }
  }
}

Task<void> Association::Drain(std::shared_ptr<const Params> params, SendFn send,
                              std::shared_ptr<Outbox> box) {
  // The batch taken and the queue swap places, so neither allocates again once grown.
  std::vector<Outbox::Item> batch;
  for (;;) {
    {
      std::lock_guard lock(box->mu);
      if (!TakeNext(*box, batch)) co_return;
    }
    for (auto& item : batch) {
      if (Status st = co_await WriteOnHome(*params, send, item.bytes, item.to); !st) {
        std::lock_guard lock(box->mu);
        box->failure = st.error();
      }
    }
  }
}

Task<Status> Association::WriteOnHome(const Params& params, SendFn send,
                                      std::span<const uint8_t> bytes, net::Addr to) {
  Status result = {};
  auto address = Address::FromNetAddr(to);
  if (!address) {
    result = Fail(address.error());
  } else {
    result = co_await send(params, bytes, *address);
  }
  co_return Reported(params, std::move(result));
}

Status Association::WriteNowOnHome(const Params& params, SendNowFn send,
                                   std::span<const uint8_t> bytes, const net::Addr& to) {
  auto address = Address::FromNetAddr(to);
  if (!address) return Reported(params, Fail(address.error()));
  return Reported(params, send(params, bytes, *address));
}

Status Association::Reported(const Params& params, Status result) {
  if (params.deferQuicConn) {
    params.deferQuicConn(params.conn, result ? std::nullopt : std::optional(result.error()));
  }
  return result;
}

Task<Status> SendEncoded(const ConnPtr& conn, std::span<const uint8_t> bytes, bool datagram) {
  if (datagram) co_return conn->SendDatagram(bytes);
  auto stream = co_await conn->OpenUniStreamSync();
  if (!stream) co_return Fail(stream.error());
  auto written = co_await (*stream)->Write(bytes);
  (void)(*stream)->Close();
  if (!written) co_return Fail(written.error());
  co_return Status{};
}

Status Association::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    {
      std::lock_guard lock(outbox_->mu);
      outbox_->closed = true;
    }
    (void)kick_.TrySend(true);
    if (params_->inbox) params_->inbox->Close();
    // The Dissociate goes out on the connection's worker; what it finds is reported there.
    Params copy = *params_;
    Spawn(params_->home, [copy]() -> Task<void> {
      if (copy.inbox) {
        const Status result = co_await SendEncoded(copy.conn, copy.dissociate, false);
        if (copy.deferQuicConn) {
          copy.deferQuicConn(copy.conn, result ? std::nullopt : std::optional(result.error()));
        }
      }
      if (copy.closeDefer) copy.closeDefer();
    });
  });
  return {};
}

}  // namespace tessik::tuic
