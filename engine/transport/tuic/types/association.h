#pragma once
// One UDP association of either TUIC version as a packet connection. On the client it reads
// the packets that the client's receivers queued for it and says Dissociate when closed; on
// the server one is made per received packet and only writes the replies, on the association
// and in the relay mode the packet came in.
//
// Writes run on the connection's home worker: in place from there, else queued for it without
// waiting (a round trip per packet would hold a reader on another worker to one packet at a
// time); reads wait on the inbox from any worker.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/sync/channel.h"
#include "transport/tuic/types/spare_buffers.h"
#include "transport/tuic/types/client.h"

namespace tessik::tuic {

struct AssociationParams {
  uint32_t id = 0;
  ConnPtr conn;
  asio::any_io_executor home;
  std::shared_ptr<Inbox> inbox;  // client side only
  UdpRelayMode mode = UdpRelayMode::Native;
  size_t maxUdpRelayPacketSize = 0;
  std::function<void(const ConnPtr&, const std::optional<Error>&)> deferQuicConn;  // client
  std::function<void()> closeDefer;                                                // client
  std::shared_ptr<std::atomic<bool>> writeClosed;                                  // server
  std::vector<uint8_t> dissociate;  // the Dissociate command of the association (client)
};

// One datagram, or one command on its own unidirectional stream (on the connection's worker).
Task<Status> SendEncoded(const ConnPtr& conn, std::span<const uint8_t> bytes, bool datagram);

class Association : public net::PacketConn {
 public:
  using Params = AssociationParams;
  // Encodes and sends one packet of the version (on home); its own state is all in `params`,
  // so that queued packets can still go out after the association is gone.
  using SendFn = Task<Status> (*)(const Params& params, std::span<const uint8_t> payload,
                                  const Address& to);
  // The same in the native relay mode where nothing in it waits: a write on home then runs it
  // without a task of its own (two allocations less per packet).
  using SendNowFn = Status (*)(const Params& params, std::span<const uint8_t> payload,
                               const Address& to);
  // At most this many payload bytes wait for the home worker; more are dropped, as a full
  // socket buffer would.
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;
  Association(Params params, SendFn send, SendNowFn sendNow = nullptr);
  ~Association() override;

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override;
  Status Close() override;
  net::Addr LocalAddr() const override { return local_; }
  Status SetDeadline(net::Deadline) override { return {}; }
  // Also ends a read waiting now when the deadline has passed.
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 protected:
  // The payload limit of one packet of the version, checked before anything else.
  virtual Status CheckSize(size_t size) const = 0;
  // The next whole packet (payload, source) from the inbox, reassembling where the version
  // fragments; reads `inbox` with NextQueued.
  virtual Task<Result<std::pair<std::vector<uint8_t>, Address>>> NextPacket() = 0;
  // The next encoded command queued for this association, honouring the read deadline.
  Task<Result<std::vector<uint8_t>>> NextQueued();

  const Params& P() const { return *params_; }

 private:
  // Writes from other workers, waiting for home; a failure there is reported by the next write.
  // Home hands the storage of what it sent back for the next writes: a buffer made on the
  // writer's thread and freed on home's cost both threads the allocator's shared lock.
  struct Outbox {
    struct Item {
      std::vector<uint8_t> bytes;
      net::Addr to;
    };
    std::mutex mu;
    std::vector<Item> queued;
    SpareBuffers spares;
    size_t bytes = 0;
    bool draining = false;
    bool closed = false;
    std::optional<Error> failure;
  };
  static Task<Status> WriteOnHome(const Params& params, SendFn send, std::span<const uint8_t> bytes,
                                  net::Addr to);
  static Status WriteNowOnHome(const Params& params, SendNowFn send, std::span<const uint8_t> bytes,
                               const net::Addr& to);
  // Tells the client how a send on its connection went; `result` as it was.
  static Status Reported(const Params& params, Status result);
  static Task<void> Drain(std::shared_ptr<const Params> params, SendFn send,
                          std::shared_ptr<Outbox> box);
  // The same in the native mode, which never waits: a plain function posted to home, not a
  // task (at low rates most writes find the drain ended and start another).
  static void DrainNow(const Params& params, SendNowFn sendNow, Outbox& box);
  // Under `box.mu`: what `batch` held goes back to the spares, and the next queued packets
  // into it; false, with `batch`'s storage left to the queue and the drain ended, when none.
  static bool TakeNext(Outbox& box, std::vector<Outbox::Item>& batch);

  std::shared_ptr<const Params> params_;
  SendFn send_;
  SendNowFn sendNow_;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  net::Addr local_;
  std::atomic<bool> closed_{false};
  std::atomic<net::Deadline::rep> readDeadline_{0};
  sync::Channel<bool> kick_{1};
  std::once_flag closeOnce_;
};

}  // namespace tessik::tuic
