#include "dns/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

#include "adapter/inbound/listen.h"
#include "common/net/addr.h"
#include "common/net/host_port.h"
#include "common/net/io.h"
#include "common/pool/alloc.h"
#include "common/sync/mutex.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

namespace ip = asio::ip;
using dnsmsg::Msg;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A client that keeps a TCP connection open without asking anything is dropped after this.
constexpr auto kTcpIdle = std::chrono::seconds(10);

// The service a server record answers with; swapped in place when only the chain changes.
struct ServiceSlot {
  std::atomic<std::shared_ptr<resolver::Service>> service;
};

template <typename Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return net::JoinHostPort(ep.address().to_string(), ep.port());
}

// A reply built from the header of a query that did not parse.
size_t FormErr(std::span<const uint8_t> query, std::span<uint8_t> out) {
  Msg reply;
  reply.id = uint16_t((query[0] << 8) | query[1]);
  reply.response = true;
  reply.opcode = uint8_t((query[2] >> 3) & 0xF);
  reply.rcode = dnsmsg::RcodeFormatError;
  auto n = reply.PackTo(out);
  return n ? *n : 0;
}

// Datagrams moved per system call each way; several batches are drained before the worker is
// given back to its other tasks.
constexpr size_t kBatch = 64;
constexpr int kBatchesPerTurn = 8;
// Replies held back for the next batch's at most (see `UdpListener::Lead`), in count and in
// bytes, and the arena they are packed in that stays between sends.
constexpr size_t kHeldReplies = 4 * kBatch;
constexpr size_t kHeldBytes = 64 << 10;
constexpr size_t kArenaKept = kHeldBytes + 2 * dnsmsg::MaxMsgSize;
// Bytes of queries a UDP socket holds before the kernel drops what comes (its own limit, the
// net.core.rmem_max sysctl, applies).
constexpr int kReceiveBuffer = 4 << 20;

// How one UDP socket of the server takes its port: `join` joins the port of the first socket,
// `share` lets the others join.
struct PortShare {
  bool join = false;
  bool share = false;
};

// One UDP socket of the server, served on one worker. Several of them may share the port
// (SO_REUSEPORT), one per worker, so the kernel spreads clients over the workers.
//
// Queries are read and replies written in batches (recvmmsg/sendmmsg), and the task that reads
// a batch (the leader) answers its queries itself, one after the other: answers from the fake-IP
// pool, hosts or the answer cache complete without waiting, so a query costs no task of its own
// and no hop through the worker's queue. A query that does wait (an upstream exchange) must not
// hold up the rest: every batch posts a check behind itself, and when that check finds the
// leader still waiting inside a query, a new leader takes over the rest of the batch and the
// socket, while the old one finishes its query, sends that one reply and ends. So queries are
// still answered concurrently, at the price of one posted check per batch.
class UdpListener : public std::enable_shared_from_this<UdpListener> {
 public:
  UdpListener(asio::any_io_executor ex, std::shared_ptr<ServiceSlot> slot)
      : ex_(ex),
        socket_(ex),
        slot_(std::move(slot)),
        // Never touched beyond the bytes the kernel writes, so the unused part of each
        // slot costs address space only.
        rxData_(new uint8_t[kBatch * dnsmsg::MaxMsgSize]) {}

  // Replies still held when the socket closed go nowhere; their own buffers go back.
  ~UdpListener() { DropReplies(); }

  asio::any_io_executor Executor() const { return ex_; }

  // The first socket binds alone and allows sharing and address reuse only once bound: a UDP
  // socket that asks for either before its bind may be given, or take, a port another program
  // holds the same way, and the two then silently split its datagrams.
  Status Bind(const ip::udp::endpoint& ep, PortShare share) {
    boost::system::error_code ec;
    socket_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) socket_.set_option(ip::v6_only(false), ec);
    if (ec) return Fail(Error::FromCode(ec));
#ifdef SO_REUSEPORT
    using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    if (share.join) socket_.set_option(ReusePort(true), ec);
    if (ec) return Fail(Error::FromCode(ec));
#else
    if (share.join || share.share)
      return Fail("sharing a UDP port between sockets is not supported here");
#endif
    socket_.bind(ep, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return Fail(Error::FromCode(ec));
    boost::system::error_code reuse;
    socket_.set_option(asio::socket_base::reuse_address(true), reuse);
    if (reuse) log::Warnln("Failed to Reuse UDP Address: {}", reuse.message());
#ifdef SO_REUSEPORT
    if (share.share && !share.join) socket_.set_option(ReusePort(true), ec);
    if (ec) return Fail(Error::FromCode(ec));
#endif
    // Many clients' bursts land here while the worker answers the batch before: the default
    // buffer holds a few hundred queries, and one held up worker then drops the rest. The
    // kernel caps the size at its own limit; a refusal leaves the default.
    boost::system::error_code sized;
    socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), sized);
#if defined(__linux__) && defined(UDP_SEGMENT)
    // Kernels that know the option cut a grouped send into datagrams; older ones would send it
    // as one, so grouping waits for this answer.
    int noSegment = 0;
    gso_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &noSegment,
                        sizeof noSegment) == 0;
#endif
    return {};
  }
  std::string LocalText() const {
    boost::system::error_code ec;
    return EndpointText(socket_.local_endpoint(ec));
  }
  ip::udp::endpoint LocalEndpoint() const {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
  }

  Task<void> Serve() {
    return Lead(shared_from_this(), ++epoch_);
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // A reply in its own buffer (`data`), or, without one, at `offset` in the arena.
  struct Reply {
    pool::Slice data;
    size_t len = 0;
    ip::udp::endpoint peer;
    size_t offset = 0;
  };

  std::span<uint8_t> RxSlot(size_t i) {
    return {rxData_.get() + i * dnsmsg::MaxMsgSize, dnsmsg::MaxMsgSize};
  }

  // Replies made at once are packed one after the other into the arena, which is emptied when
  // they have been sent: a reply costs its own length, not a largest-message buffer of its own.
  size_t ArenaTail() {
    if (arena_.size() < arenaUsed_ + dnsmsg::MaxMsgSize)
      arena_.resize(arenaUsed_ + dnsmsg::MaxMsgSize);
    return arenaUsed_;
  }
  std::span<uint8_t> ArenaSpace(size_t at) {
    return {arena_.data() + at, dnsmsg::MaxMsgSize};
  }
  void AddReply(size_t at, size_t len, const ip::udp::endpoint& peer) {
    if (len == 0) return;
    arenaUsed_ = at + len;
    replies_.push_back(Reply{{}, len, peer, at});
  }
  uint8_t* ReplyData(const Reply& r) {
    return r.data.data != nullptr ? r.data.data : arena_.data() + r.offset;
  }
  // Forgets the replies, giving their own buffers back.
  void DropReplies() {
    for (auto& r : replies_) {
      if (r.data.data != nullptr) (void)pool::Put(r.data);
    }
    replies_.clear();
    arenaUsed_ = 0;
  }

  // Leads while `epoch` is the listener's epoch: answers the rest of the current batch, sends
  // the replies, reads the next batch.
  static Task<void> Lead(std::shared_ptr<UdpListener> self, uint64_t epoch) {
    auto service = self->slot_->service.load();
    auto* local = dynamic_cast<Service*>(service.get());
    Msg query;
    int turn = 0;
    for (;;) {
      while (self->rxNext_ < self->rxCount_) {
        const size_t i = self->rxNext_++;
        std::span<const uint8_t> packet = self->RxSlot(i).first(self->rxLens_[i]);
        if (packet.size() < dnsmsg::HeaderSize || (packet[2] & 0x80) != 0) continue;
        if (!query.Unpack(packet)) {
          const size_t at = self->ArenaTail();
          self->AddReply(at, FormErr(packet, self->ArenaSpace(at)), self->rxPeers_[i]);
          continue;
        }
        if (!service) continue;
        // An answer at hand is made here, in the batch's own pass: no task, no frames.
        if (local) {
          const size_t at = self->ArenaTail();
          if (auto now = ServeDNSNow(*local, query, self->ArenaSpace(at), true)) {
            if (*now) self->AddReply(at, **now, self->rxPeers_[i]);
            continue;
          }
        }
        // One that waits gets a buffer of its own: the arena moves on while it waits.
        Reply reply{pool::Get(int64_t(dnsmsg::MaxMsgSize)), 0, self->rxPeers_[i]};
        self->inQuery_ = true;
        auto n = co_await ServeDNS(*service, query, reply.data.Full(), true);
        if (epoch != self->epoch_) {
          // Replaced while this query waited: answer it alone and step down.
          if (n && self->socket_.is_open()) {
            co_await self->socket_.async_send_to(asio::buffer(reply.data.data, *n), reply.peer,
                                                 kAsTuple);
          }
          (void)pool::Put(reply.data);
          co_return;
        }
        self->inQuery_ = false;
        if (!n) {
          (void)pool::Put(reply.data);
          continue;
        }
        reply.len = *n;
        self->replies_.push_back(std::move(reply));
      }
      // A full batch leaves more queries waiting: their replies join these first, so that
      // each client gets more of its replies at one wake-up. Nothing is held across a wait.
      const bool more = self->rxCount_ == kBatch &&
                        self->replies_.size() + kBatch <= kHeldReplies &&
                        self->arenaUsed_ <= kHeldBytes;
      if (!more && !self->replies_.empty()) co_await self->SendReplies();
      if (!self->socket_.is_open()) co_return;

      if (++turn == kBatchesPerTurn) {
        // Give the worker's other tasks a turn before the next batches.
        turn = 0;
        if (!self->replies_.empty()) co_await self->SendReplies();
        co_await asio::post(self->ex_, asio::use_awaitable);
        if (!self->socket_.is_open()) co_return;
      }
      // Edge-triggered readiness: the socket is drained until it would block before waiting.
      while ((self->rxCount_ = self->ReceiveBatch()) == 0) {
        if (!self->replies_.empty()) {
          co_await self->SendReplies();
          if (!self->socket_.is_open()) co_return;
          continue;
        }
        auto [ec] = co_await self->socket_.async_wait(ip::udp::socket::wait_read, kAsTuple);
        if (ec == asio::error::operation_aborted || !self->socket_.is_open()) co_return;
      }
      self->rxNext_ = 0;
      service = self->slot_->service.load();
      local = dynamic_cast<Service*>(service.get());
      asio::post(self->ex_, [self] { self->TakeOverIfStuck(); });
    }
  }

  // Runs behind each batch: a leader still inside a query at this point is waiting on
  // something, so a new leader goes on with the rest of the batch and the socket.
  void TakeOverIfStuck() {
    if (!inQuery_ || !socket_.is_open()) return;
    inQuery_ = false;
    Spawn(ex_, Lead(shared_from_this(), ++epoch_));
    // The new leader starts within the batch, where no check stands behind it: one that waits
    // on a later query of this batch must be relieved in turn, or the rest of the batch and the
    // socket wait with it.
    asio::post(ex_, [self = shared_from_this()] { self->TakeOverIfStuck(); });
  }

  // Reads up to kBatch datagrams without blocking; 0 when none is waiting (or on an error of
  // the socket, which the next readiness wait reports again if it persists).
  size_t ReceiveBatch() {
#if defined(__linux__)
    std::array<mmsghdr, kBatch> hdrs{};
    std::array<iovec, kBatch> iovs;
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i] = {RxSlot(i).data(), dnsmsg::MaxMsgSize};
      hdrs[i].msg_hdr.msg_name = rxPeers_[i].data();
      hdrs[i].msg_hdr.msg_namelen = socklen_t(rxPeers_[i].capacity());
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::recvmmsg(socket_.native_handle(), hdrs.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      rxLens_[i] = hdrs[i].msg_len;
      rxPeers_[i].resize(hdrs[i].msg_hdr.msg_namelen);
    }
    return size_t(n);
#else
    size_t n = 0;
    for (; n < kBatch; ++n) {
      boost::system::error_code ec;
      rxLens_[n] = socket_.receive_from(asio::buffer(RxSlot(n)), rxPeers_[n], 0, ec);
      if (ec) break;
    }
    return n;
#endif
  }

  // Sends the queued replies, in as few calls as the kernel takes. Replies of one length to the
  // same client leave as one send that the kernel cuts into datagrams (UDP_SEGMENT): the route,
  // the buffer and the packet's way down the stack are paid once for the group. A client gets
  // its replies in the order of its queries. Errors of a send drop its replies, as lost
  // datagrams would.
  Task<void> SendReplies() {
    size_t next = 0;  // replies_ before this one in `order` have been sent or dropped
#if defined(__linux__)
    const size_t total = replies_.size();
    // Sized by the replies, not by kBatch: a leader's batch bounds them today, nothing here
    // relies on it. Kept between calls, so they grow once.
    groups_.resize(total);
    groupOf_.resize(total);
    order_.resize(total);
    iovs_.resize(total);
    hdrs_.resize(total);
    controls_.resize(total);
    auto& groups = groups_;
    size_t groupCount = 0;
    for (size_t i = 0; i < total; ++i) {
      const Reply& r = replies_[i];
      Group* g = nullptr;
      Group* latest = nullptr;  // the client's latest group
      if (gso_ && r.len <= kMaxSegment) {
        // Only the client's latest group may grow, so its replies keep their order.
        for (size_t j = groupCount; j-- > 0;) {
          if (replies_[groups[j].lead].peer == r.peer) {
            latest = g = &groups[j];
            break;
          }
        }
        if (g && !(g->open && r.len <= g->segment && g->count < kMaxSegments &&
                   (g->count + 1) * g->segment <= kMaxGsoBytes))
          g = nullptr;
      }
      if (!g) {
        const size_t at = groupCount++;
        g = &groups[at];
        *g = Group{i, 0, 0, r.len, gso_ && r.len <= kMaxSegment, latest ? latest->client : at};
      }
      // Every datagram of a group but the last has the group's length.
      if (r.len < g->segment) g->open = false;
      groupOf_[i] = size_t(g - groups.data());
      ++g->count;
    }
    // A client's groups leave one right after the other: the first wakes the client, the
    // rest find it awake, where other clients' replies in between would let it sleep again.
    sendOrder_.resize(groupCount);
    for (size_t j = 0; j < groupCount; ++j) sendOrder_[j] = j;
    std::stable_sort(sendOrder_.begin(), sendOrder_.end(),
                     [&](size_t a, size_t b) { return groups[a].client < groups[b].client; });
    for (size_t k = 0, at = 0; k < groupCount; ++k) {
      Group& g = groups[sendOrder_[k]];
      g.first = at;
      at += g.count;
      g.count = 0;
    }
    for (size_t i = 0; i < total; ++i) {
      Group& g = groups[groupOf_[i]];
      order_[g.first + g.count] = i;
      iovs_[g.first + g.count++] = {ReplyData(replies_[i]), replies_[i].len};
    }
    for (size_t j = 0; j < groupCount; ++j) {
      Group& g = groups[sendOrder_[j]];
      Reply& lead = replies_[g.lead];
      hdrs_[j] = {};
      msghdr& h = hdrs_[j].msg_hdr;
      h.msg_name = lead.peer.data();
      h.msg_namelen = socklen_t(lead.peer.size());
      h.msg_iov = &iovs_[g.first];
      h.msg_iovlen = g.count;
      if (g.count > 1) {
        h.msg_control = controls_[j].bytes;
        h.msg_controllen = sizeof controls_[j].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = uint16_t(g.segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    size_t sentGroups = 0;
    while (sentGroups < groupCount) {
      int n = ::sendmmsg(socket_.native_handle(), hdrs_.data() + sentGroups,
                         unsigned(std::min<size_t>(groupCount - sentGroups, kMaxPerCall)),
                         MSG_DONTWAIT);
      if (n > 0) {
        sentGroups += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest wait below
      Group& g = groups[sendOrder_[sentGroups++]];
      if (g.count > 1 && (errno == EIO || errno == EINVAL)) {
        // The way to this client cannot cut datagrams (no checksum offload, an MTU below
        // the length): from now on every reply leaves alone, and this group's do now.
        gso_ = false;
        for (size_t k = 0; k < g.count; ++k) {
          Reply& r = replies_[order_[g.first + k]];
          co_await socket_.async_send_to(asio::buffer(ReplyData(r), r.len), r.peer, kAsTuple);
        }
      }
    }
    next = sentGroups < groupCount ? groups[sendOrder_[sentGroups]].first : total;
#else
    order_.resize(replies_.size());
    for (size_t i = 0; i < replies_.size(); ++i) order_[i] = i;
#endif
    for (; next < replies_.size(); ++next) {
      Reply& r = replies_[order_[next]];
      co_await socket_.async_send_to(asio::buffer(ReplyData(r), r.len), r.peer, kAsTuple);
    }
    DropReplies();
    // A burst of large answers does not keep its arena.
    if (arena_.size() > kArenaKept) {
      arena_.clear();
      arena_.shrink_to_fit();
    }
  }

  // Replies of one send: `count` replies to one client, `order_[first..]`, each of `segment`
  // bytes but the last, which may be shorter (and then ends the group).
  struct Group {
    size_t lead = 0;  // index in replies_ of its first reply
    size_t first = 0;
    size_t count = 0;
    size_t segment = 0;
    bool open = true;
    size_t client = 0;  // the index of the client's first group
  };
  // Only replies that fit any link's datagram unfragmented are grouped (the kernel refuses a
  // segment longer than the route's MTU), and a group stays below the largest datagram.
  static constexpr size_t kMaxSegment = 1232;
  static constexpr size_t kMaxGsoBytes = 60000;
  static constexpr size_t kMaxSegments = 64;   // what older kernels cut one send into
  static constexpr size_t kMaxPerCall = 1024;  // messages one sendmmsg takes
#if defined(__linux__)
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
#endif

  asio::any_io_executor ex_;
  ip::udp::socket socket_;
  std::shared_ptr<ServiceSlot> slot_;
  // Everything below is used on this listener's worker only.
  std::unique_ptr<uint8_t[]> rxData_;
  std::array<size_t, kBatch> rxLens_{};
  std::array<ip::udp::endpoint, kBatch> rxPeers_;
  size_t rxCount_ = 0;  // datagrams of the current batch
  size_t rxNext_ = 0;   // the next one to answer
  // Replies of the current batches, sent together by the leader.
  std::vector<Reply> replies_;
  std::vector<uint8_t> arena_;
  size_t arenaUsed_ = 0;
  std::vector<size_t> order_;  // replies_ in the order they are sent
#if defined(__linux__)
  // What a send of the replies is built in.
  std::vector<Group> groups_;
  std::vector<size_t> groupOf_;
  std::vector<size_t> sendOrder_;  // groups_ in the order they are sent
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> hdrs_;
  std::vector<Control> controls_;
#endif
  // The kernel cuts grouped replies into datagrams (probed at bind; off after a refusal).
  bool gso_ = false;
  uint64_t epoch_ = 0;    // the current leader's
  bool inQuery_ = false;  // the current leader is inside a query
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::any_io_executor ex, std::shared_ptr<ServiceSlot> slot)
      : ex_(ex), slot_(std::move(slot)) {}

  asio::any_io_executor Executor() const { return ex_; }

  // Opens the socket the way every inbound socket of the engine is opened.
  Status Bind(const std::string& address) {
    auto listener = inbound::ListenContext(context::Background(), "tcp", address);
    if (!listener) return Fail(listener.error());
    listener_ = std::move(*listener);
    return {};
  }
  std::string LocalText() const { return listener_->Addr().String(); }

  Task<void> Serve() {
    auto self = shared_from_this();
    for (;;) {
      auto connEx = Workers::Default().Next();
      auto conn = co_await listener_->AcceptOn(connEx);
      if (!conn) {
        if (Is(conn.error(), ErrNetClosing())) break;
        continue;
      }
      Spawn(connEx, Conn(slot_, std::move(*conn)));
    }
  }

  void Close() {
    if (listener_) (void)listener_->Close();
  }

 private:
  static Task<void> Conn(std::shared_ptr<ServiceSlot> slot, std::unique_ptr<net::Conn> conn) {
    pool::Slice buf = pool::Get(int64_t(dnsmsg::MaxMsgSize) + 2);
    pool::Slice out = pool::Get(int64_t(dnsmsg::MaxMsgSize) + 2);
    for (;;) {
      // A client gets the idle time for each query, from its first byte to its last.
      (void)conn->SetReadDeadline(net::DeadlineAfter(kTcpIdle));
      if (!co_await net::ReadFull(*conn, std::span<uint8_t>(buf.data, 2))) break;
      size_t len = size_t(buf.data[0] << 8 | buf.data[1]);
      if (!co_await net::ReadFull(*conn, std::span<uint8_t>(buf.data, len))) break;
      (void)conn->SetReadDeadline(net::kNoDeadline);
      Msg query;
      std::span<const uint8_t> packet(buf.data, len);
      size_t replyLen = 0;
      if (len < dnsmsg::HeaderSize || (buf.data[2] & 0x80) != 0) break;
      if (!query.Unpack(packet)) {
        replyLen = FormErr(packet, out.Full().subspan(2));
      } else {
        auto service = slot->service.load();
        if (!service) break;
        auto r =
            co_await ServeDNS(*service, query, out.Full().subspan(2, dnsmsg::MaxMsgSize), false);
        if (!r) break;
        replyLen = *r;
      }
      out.data[0] = uint8_t(replyLen >> 8);
      out.data[1] = uint8_t(replyLen);
      auto written = co_await conn->Write(std::span<const uint8_t>(out.data, replyLen + 2));
      if (!written) break;
    }
    (void)conn->Close();
    (void)pool::Put(buf);
    (void)pool::Put(out);
  }

  asio::any_io_executor ex_;
  std::unique_ptr<inbound::StreamListener> listener_;
  std::shared_ptr<ServiceSlot> slot_;
};

struct ServerRecord {
  std::shared_ptr<ServiceSlot> slot = std::make_shared<ServiceSlot>();
  std::vector<std::shared_ptr<UdpListener>> udpServers;
  std::shared_ptr<TcpListener> tcpServer;
};

struct ServerState {
  // Held by one re-creation from its first look at the current record until its listeners are
  // bound: closing a record while another call still binds into it, or binding two records at
  // once, would leave listeners nobody closes.
  sync::Mutex recreate;
  // Counts the calls of ReCreateServer; a call that finds a later one counted leaves the work
  // to it, so the last call's listeners are the ones that stay.
  std::atomic<uint64_t> generation{0};
  // Guards `current` and `address`; held only for short reads and swaps, never across a wait.
  std::mutex mu;
  std::shared_ptr<ServerRecord> current = std::make_shared<ServerRecord>();
  std::string address;
  // UDP sockets (one per worker) of the next start; 0 means one per engine worker.
  std::atomic<size_t> udpWorkers{0};
};

ServerState& state() {
  static ServerState* s = new ServerState();
  return *s;
}

// Closes a listener on its own worker (its socket is used only there) and waits for that.
template <typename L>
Task<void> CloseOn(std::shared_ptr<L> listener) {
  auto close = [listener]() -> Task<void> {
    listener->Close();
    co_return;
  };
  co_await asio::co_spawn(listener->Executor(), close, asio::use_awaitable);
}

template <typename L, typename Endpoint, typename... Options>
Task<Status> BindOn(std::shared_ptr<L> listener, Endpoint ep, Options... options) {
  auto bind = [listener, ep, options...]() -> Task<Status> {
    co_return listener->Bind(ep, options...);
  };
  co_return co_await asio::co_spawn(listener->Executor(), bind, asio::use_awaitable);
}

Result<ip::address> ListenAddress(const std::string& host) {
  if (host.empty()) return ip::address(ip::address_v6::any());
  if (host == "localhost") return ip::address(ip::address_v4::loopback());
  std::string_view h = host;
  auto parsed = net::IpAddr::Parse(h);
  if (!parsed) return Fail(Errorf("listen udp: lookup {}: not an IP address", host));
  boost::system::error_code ec;
  auto a = ip::make_address(parsed->String(), ec);
  if (ec) return Fail(Error::FromCode(ec));
  return a;
}

// Binds the UDP sockets of a start, each on its own worker; the first one decides whether UDP
// is served at all, the others only add workers.
Task<void> StartUdp(ServerRecord& record, ip::udp::endpoint ep) {
  auto& workers = Workers::Default();
  size_t count = state().udpWorkers.load();
  // The workers switch between themselves instead of answering where sockets outnumber cores.
  if (count == 0) count = ReaderWorkers();
#ifndef SO_REUSEPORT
  count = 1;
#endif
  // Successive starts begin on different workers, as `Workers::Next` would.
  static std::atomic<size_t> nextFirst{0};
  const size_t first = nextFirst.fetch_add(1) % workers.Size();
  for (size_t i = 0; i < count; ++i) {
    auto ex = workers.At((first + i) % workers.Size()).get_executor();
    auto udp = std::make_shared<UdpListener>(ex, record.slot);
    auto bound = co_await BindOn(udp, ep, PortShare{.join = i > 0, .share = count > 1});
    if (!bound) {
      if (i == 0) {
        log::Errorln("Start DNS server(UDP) error: {}", bound.error());
        co_return;
      }
      log::Warnln("DNS server(UDP) serves on {} of {} workers: {}", i, count, bound.error());
      break;
    }
    if (i == 0) {
      log::Infoln("DNS server(UDP) listening at: {}", udp->LocalText());
      ep = udp->LocalEndpoint();
    }
    record.udpServers.push_back(udp);
    Spawn(udp->Executor(), udp->Serve());
  }
}

}  // namespace

const Error& ErrNoQuestionServe() {
  static const Error& err = *new Error(Error::Sentinel("at least one question is required"));
  return err;
}

std::shared_ptr<Service> NewService(Handler handler) {
  return std::make_shared<Service>(std::move(handler));
}

namespace {

// The background context lives as long as the program: a pointer to it that shares no
// ownership spares every query two updates of a count that all workers write.
const context::ContextPtr& BackgroundOfServer() {
  static const context::ContextPtr background(context::ContextPtr(), context::Background().get());
  return background;
}

// The most a UDP datagram carries over IPv4 (65535 less the IP and UDP headers); IPv6 carries
// 20 bytes more, which one limit for both gives up.
constexpr size_t kMaxUdpPayload = 65507;

// The reply to `query` made of the service's answer, as `ServeDNS` describes it.
Result<size_t> PackReply(Result<dnsmsg::Msg> answer, const dnsmsg::Msg& query,
                         std::span<uint8_t> out, bool udp) {
  if (answer) {
    answer->compress = true;
    auto n = answer->PackTo(out);
    size_t limit = dnsmsg::MaxMsgSize;
    if (udp) {
      limit = dnsmsg::MinMsgSize;
      if (const auto* opt = query.IsEdns0())
        limit = std::max<size_t>(limit, dnsmsg::OptUdpSize(*opt));
      // A client may advertise more than one datagram carries; the system refuses a longer
      // send outright, and the client would get nothing at all.
      limit = std::min(limit, kMaxUdpPayload);
    }
    if (n && *n <= limit) return *n;
    if (n || Is(n.error(), dnsmsg::ErrBufferSmall())) {
      // Too big for the client: drop what does not fit and set the truncated flag.
      answer->Truncate(limit);
      n = answer->PackTo(out);
      if (n) return *n;
    }
    log::Debugln("[DNS Server] pack answer for {} failed: {}",
                 query.question.empty() ? "" : query.question.front().String(), n.error());
  }
  Msg failure;
  failure.SetRcode(query, dnsmsg::RcodeServerFailure);
  auto n = failure.PackTo(out);
  if (!n) return Fail(n.error());
  return *n;
}

}  // namespace

Task<Result<dnsmsg::Msg>> Service::ServeMsg(context::ContextPtr ctx, const dnsmsg::Msg& msg) {
  if (msg.question.empty()) co_return Fail(ErrNoQuestionServe());
  context::DNSContext dnsCtx(std::move(ctx));
  co_return co_await handler_(dnsCtx, msg);
}

std::optional<Result<dnsmsg::Msg>> Service::ServeNow(const dnsmsg::Msg& msg) {
  if (msg.question.empty()) return Result<dnsmsg::Msg>(Fail(ErrNoQuestionServe()));
  if (now_ == nullptr) return std::nullopt;
  context::DNSContext dnsCtx(BackgroundOfServer());
  return (*now_)(dnsCtx, msg);
}

Task<Result<size_t>> ServeDNS(resolver::Service& service, const dnsmsg::Msg& query,
                              std::span<uint8_t> out, bool udp) {
  co_return PackReply(co_await service.ServeMsg(BackgroundOfServer(), query), query, out, udp);
}

std::optional<Result<size_t>> ServeDNSNow(Service& service, const dnsmsg::Msg& query,
                                          std::span<uint8_t> out, bool udp) {
  auto answer = service.ServeNow(query);
  if (!answer) return std::nullopt;
  return PackReply(std::move(*answer), query, out, udp);
}

void SetUdpWorkers(size_t count) {
  state().udpWorkers.store(count);
}

namespace {

Task<void> ReCreateInTurn(uint64_t generation, std::string addr, resolver::ServicePtr service) {
  auto& st = state();
  auto turn = co_await st.recreate.Lock();
  if (!turn) co_return;
  if (st.generation.load() != generation) co_return;
  std::shared_ptr<ServerRecord> old;
  {
    std::lock_guard lock(st.mu);
    if (addr == st.address && service) {
      st.current->slot->service.store(service);
      co_return;
    }
    old = st.current;
    st.current = std::make_shared<ServerRecord>();
    st.address.clear();
  }
  if (old->tcpServer) co_await CloseOn(old->tcpServer);
  for (auto& udp : old->udpServers) co_await CloseOn(udp);
  old->slot->service.store(nullptr);

  if (addr.empty() || !service) co_return;
  auto hp = net::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error());
    co_return;
  }
  if (hp->port.empty() || hp->port == "0") co_return;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size()) {
    log::Errorln("Start DNS server error: address {}: invalid port", addr);
    co_return;
  }
  auto ipAddr = ListenAddress(hp->host);
  if (!ipAddr) {
    log::Errorln("Start DNS server error: {}", ipAddr.error());
    co_return;
  }

  auto record = std::make_shared<ServerRecord>();
  record->slot->service.store(service);
  {
    std::lock_guard lock(st.mu);
    st.address = addr;
    st.current = record;
  }

  co_await StartUdp(*record, ip::udp::endpoint(*ipAddr, port));
  auto tcp = std::make_shared<TcpListener>(Workers::Default().Next(), record->slot);
  if (auto bound = co_await BindOn(tcp, net::JoinHostPort(ipAddr->to_string(), port)); !bound) {
    log::Errorln("Start DNS server(TCP) error: {}", bound.error());
  } else {
    log::Infoln("DNS server(TCP) listening at: {}", tcp->LocalText());
    record->tcpServer = tcp;
    Spawn(tcp->Executor(), tcp->Serve());
  }
}

}  // namespace

// Not a coroutine: the call is counted when it is made, in the caller's order, even when the
// task that runs it starts later on another worker.
Task<void> ReCreateServer(std::string addr, resolver::ServicePtr service) {
  const uint64_t generation = state().generation.fetch_add(1) + 1;
  return ReCreateInTurn(generation, std::move(addr), std::move(service));
}

}  // namespace tessik::dns
