#pragma once
// The clients of one TUIC outbound: separate lists for TCP streams and UDP associations (they
// never share a QUIC connection), the least busy client chosen for each request, a new client
// when the chosen one is full, and clients idle for more than 30 minutes closed.
//
// Lock order: a list's mutex, then a client's own lock (never the other way round).

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "transport/tuic/types/client.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v5/client.h"

namespace tessik::tuic {

inline constexpr size_t kPacketOverheadV4 = v4::kPacketOverhead;
inline constexpr size_t kPacketOverheadV5 = v5::kPacketOverhead;
inline constexpr size_t kMaxFragSizeV5 = v5::kMaxFragSize;

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  using Now = std::function<TimePoint()>;
  using Factory = std::function<std::shared_ptr<Client>(bool udp, asio::any_io_executor home)>;

  static std::shared_ptr<PoolClient> NewV4(const v4::ClientOption& option, DialFunc dial);
  static std::shared_ptr<PoolClient> NewV5(const v5::ClientOption& option, DialFunc dial);
  // For tests: clients from `factory`, time from `now`.
  PoolClient(Factory factory, Now now);

  // Both wrap the result so that it keeps the pool alive.
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx,
                                                       constant::MetadataPtr metadata);
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(context::ContextPtr ctx,
                                                              constant::MetadataPtr metadata);

  // The client a request of the kind would use now (creating one when the list is empty).
  std::shared_ptr<Client> GetClient(bool udp, const asio::any_io_executor& home);
  std::shared_ptr<Client> NewClient(bool udp, const asio::any_io_executor& home);
  size_t Size(bool udp);

 private:
  struct List {
    std::mutex mu;
    std::list<std::shared_ptr<Client>> clients;  // newest first
  };
  List& ListOf(bool udp) { return udp ? udp_ : tcp_; }

  Factory factory_;
  Now now_;
  List tcp_;
  List udp_;
};

}  // namespace tessik::tuic
