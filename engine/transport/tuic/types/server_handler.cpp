#include "transport/tuic/types/server_handler.h"

#include "transport/hysteria2/pumped_stream.h"

namespace tessik::tuic {

bool ServerHandler::Decide(bool ok, std::string user) {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    user_ = std::move(user);
    authOk_.store(ok);
    decided_.CountDown();
  });
  return first;
}

void ServerHandler::HandleTimeout() {
  if (Decide(false, "")) {
    (void)conn_->CloseWithError(kCloseAuthTimeout, kReasonAuthTimeout);
  }
}

void ServerHandler::Settle() {
  (void)Decide(false, "");
}

Task<bool> ServerHandler::WaitAuth() {
  (void)co_await decided_.Wait();
  co_return authOk_.load();
}

Status ServerHandler::HandOnStream(const HandleTcpFn& handleTcp, std::unique_ptr<net::Conn> conn,
                                   socks5::Addr target, std::string user) const {
  return handleTcp(std::make_unique<transport::hysteria2::PumpedStream>(
                       std::move(conn), home_, transport::hysteria2::RelayWorkerBeside(home_)),
                   std::move(target), std::move(user));
}

net::Addr ServerHandler::SourceOf(uint32_t assocId) const {
  return net::NewCustomAddr("tuic", fmt::format("tuic-{}-{}", uuid_, assocId), conn_->RemoteAddr());
}

void ServerHandler::Enqueue(const std::shared_ptr<AssociationInput>& input,
                            std::vector<uint8_t>& bytes, UdpRelayMode mode) {
  {
    std::lock_guard lock(input->mu);
    if (input->queued.size() >= AssociationInput::kMaxQueued) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto& item = input->queued.emplace_back();
    item.bytes.swap(bytes);
    item.mode = mode;
    input->spares.TakeInto(bytes);
    if (std::exchange(input->draining, true)) return;
  }
  auto owner = owner_.lock();
  if (!owner) {
    // The connection's handlers are gone: nothing is left to hand the packets to.
    std::lock_guard lock(input->mu);
    input->queued.clear();
    input->draining = false;
    return;
  }
  Spawn(input->worker, Drain(std::move(owner), this, input));
}

Task<void> ServerHandler::Drain([[maybe_unused]] std::shared_ptr<void> owner, ServerHandler* self,
                                std::shared_ptr<AssociationInput> input) {
  // `owner`, held in the frame, keeps `self` while packets are handed on. The batch taken and
  // the queue swap places, so neither allocates again once grown.
  std::vector<AssociationInput::Item> batch;
  for (;;) {
    {
      std::lock_guard lock(input->mu);
      for (auto& item : batch) input->spares.Keep(item.bytes);
      batch.clear();
      if (input->queued.empty()) {
        input->draining = false;
        co_return;
      }
      batch.swap(input->queued);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (input->writeClosed->load()) break;
      bool tookNext = false;
      auto* next = i + 1 < batch.size() ? &batch[i + 1] : nullptr;
      if (auto handOver = self->Deliver(*input, batch[i], next, tookNext)) {
        (void)co_await std::move(*handOver);
      }
      if (tookNext) ++i;
    }
  }
}

namespace {

constexpr size_t kPacketBuffers = 64;
constexpr size_t kPacketBufferCapacity = 4096;
thread_local std::vector<std::vector<uint8_t>> tPacketBuffers;

}  // namespace

std::vector<uint8_t> TakePacketBuffer() {
  if (tPacketBuffers.empty()) return {};
  auto buffer = std::move(tPacketBuffers.back());
  tPacketBuffers.pop_back();
  return buffer;
}

void GiveBackPacketBuffer(std::vector<uint8_t> buffer) {
  const size_t capacity = buffer.capacity();
  if (tPacketBuffers.size() < kPacketBuffers && capacity > 0 && capacity <= kPacketBufferCapacity) {
    buffer.clear();
    tPacketBuffers.push_back(std::move(buffer));
  }
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace tessik::tuic
