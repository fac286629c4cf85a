#pragma once
// The TUIC version 5 client, its UDP associations and the reassembly of fragmented packets.

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/tuic/types/association.h"
#include "transport/tuic/types/client.h"
#include "transport/tuic/v5/protocol.h"

namespace tessik::tuic::v5 {

struct ClientOption {
  Uuid uuid{};
  std::string password;
  UdpRelayMode udpRelayMode = UdpRelayMode::Native;
  size_t maxUdpRelayPacketSize = kMaxFragSize;
  int64_t maxOpenStreams = 90;
  std::chrono::milliseconds releaseDelay{5000};
};

// Reassembles the fragments of one association's packets. An authenticated peer could
// otherwise pin memory with fragments that never complete, so at most kMaxPackets packets and
// kMaxBytes of payload are held, the least recently used dropped first, and a packet that sees
// no fragment for 10 seconds is forgotten.
//
// Packet ids are 16 bits, drawn at random per packet, so a later packet can reuse the id of a
// packet whose other fragments were lost. Completing the old partial with the new fragments
// would hand on a corrupted packet, so a partial is also forgotten once kStaleAfter fragments
// of the association came after its last one (a sender writes a packet's fragments back to
// back: only other writers' fragments and reordering come between), and a fragment that finds
// its slot taken by different bytes starts its packet again.
class DeFragger {
 public:
  static constexpr size_t kMaxPackets = 64;
  static constexpr size_t kMaxBytes = 256 * 1024;
  static constexpr std::chrono::seconds kExpiry{10};
  static constexpr uint64_t kStaleAfter = 2 * kMaxPackets;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DeFragger(Clock clock = {}) : clock_(std::move(clock)) {}
  // The whole packet when `p` completes one (or is whole already), else nothing.
  std::optional<Packet> Feed(Packet p);
  size_t HeldPackets() const;
  size_t HeldBytes() const;

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point lastUse;
    uint64_t lastFed = 0;  // fed_ when it last got a fragment
    std::list<uint16_t>::iterator place;  // in order_
  };
  using BagMap = std::map<uint16_t, Bag>;
  static constexpr size_t kSpareFrags = 4;
  std::chrono::steady_clock::time_point Now() const;
  void Drop(BagMap::iterator it);
  // An empty bag for `pktId`, last in `order_`.
  BagMap::iterator NewBag(uint16_t pktId);

  Clock clock_;
  mutable std::mutex mu_;
  BagMap bags_;
  // The held packets' ids, used longest ago first: under loss the bounds are reached with
  // every packet, and a scan of all held for the stale and the oldest cost each one.
  std::list<uint16_t> order_;
  // Bags and places of dropped packets, kept for the next ones: a fragmented packet then
  // costs no allocation of the reassembly's own.
  std::vector<BagMap::node_type> spare_;
  std::list<uint16_t> spareOrder_;
  size_t bytes_ = 0;
  uint64_t fed_ = 0;  // fragments fed so far
};

// Sends `p` as FRAG_TOTAL datagrams of at most `fragSize` payload bytes each (the address in
// the first only). A size below 1, or one that needs more than 255 fragments, fails with
// nothing sent.
Task<Status> FragWriteNative(const ConnPtr& conn, const Packet& p, size_t fragSize);
// The same for `head` (its data left out) carrying `payload`.
Task<Status> FragWriteNative(const ConnPtr& conn, const Packet& head,
                             std::span<const uint8_t> payload, size_t fragSize);

class Association final : public tuic::Association {
 public:
  explicit Association(Params params) : tuic::Association(std::move(params), &Send, &SendNative) {}
  ~Association() override { (void)Close(); }

 protected:
  Status CheckSize(size_t size) const override;
  static Task<Status> Send(const Params& params, std::span<const uint8_t> payload,
                           const Address& to);
  // Send in the native relay mode, which never waits.
  static Status SendNative(const Params& params, std::span<const uint8_t> payload,
                           const Address& to);
  Task<Result<std::pair<std::vector<uint8_t>, Address>>> NextPacket() override;

 private:
  DeFragger defragger_;
};

// A client; nothing is dialled until the first stream or association.
std::shared_ptr<Client> NewClient(const ClientOption& option, bool udp, DialFunc dial,
                                  asio::any_io_executor home);

}  // namespace tessik::tuic::v5
