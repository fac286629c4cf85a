#include "common/net/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/net/socket_conn.h"
#include "common/pool/alloc.h"

namespace tessik::net {

namespace {

Addr OriginalDst(const msghdr& msg) {
  if (msg.msg_control == nullptr) return {};
  auto& m = const_cast<msghdr&>(msg);  // the macros take a mutable header, and change none
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
      return FromSockaddr(CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0), "udp");
    }
  }
  return {};
}

// The size of the datagrams a coalesced read holds (UDP_GRO), or 0.
size_t SegmentSize(const msghdr& msg) {
  if (msg.msg_control == nullptr) return 0;
  auto& m = const_cast<msghdr&>(msg);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

// The kernel's caps on a segmented run: 64 segments, and the run must fit one IP packet's
// length field.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

// How many datagrams from the front of `packets` (at most `limit`) make one segmented run:
// every one but the last of one size, the last no longer, all to one endpoint.
size_t SegmentRun(std::span<const OutDatagram> packets, size_t limit) {
  const size_t size = packets[0].bytes.size();
  // An empty datagram would vanish inside a run, so it goes alone.
  if (size == 0) return 1;
  size_t run = 1;
  size_t total = size;
  limit = std::min({limit, packets.size(), kMaxSegments});
  while (run < limit) {
    const OutDatagram& next = packets[run];
    const size_t n = next.bytes.size();
    if (n == 0 || n > size || total + n > kMaxSegmentedBytes || !(*next.to == *packets[0].to)) {
      break;
    }
    total += n;
    ++run;
    if (n < size) break;  // a shorter one can only end a run
  }
  return run;
}

}  // namespace

bool DatagramBatch::EnableCoalescing(int fd) {
  int on = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return false;
  coalesce_ = true;
  block_ = pool::kMaxClassSize;
  for (auto& block : blocks_) block.Release();
  return true;
}

int DatagramBatch::Fill(int fd, bool origDst) {
  std::array<mmsghdr, kMax> hdrs{};
  std::array<iovec, kMax> iovs;
  const bool control = origDst || coalesce_;
  for (size_t i = 0; i < want_; ++i) {
    if (!blocks_[i].HasStorage()) blocks_[i] = buf::IOBuffer::Adopt(pool::Get(block_));
    iovs[i] = {blocks_[i].FreeBytes().data(), blocks_[i].FreeLen()};
    msghdr& m = hdrs[i].msg_hdr;
    m.msg_name = &from_[i];
    m.msg_namelen = sizeof from_[i];
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = control ? control_[i].data() : nullptr;
    m.msg_controllen = control ? kControl : 0;
  }
  int n = ::recvmmsg(fd, hdrs.data(), unsigned(want_), MSG_DONTWAIT, nullptr);
  if (n <= 0) return n;
  for (int i = 0; i < n; ++i) {
    auto& d = ready_[size_t(i)];
    const msghdr& m = hdrs[size_t(i)].msg_hdr;
    d.from = FromSockaddr(&from_[size_t(i)], m.msg_namelen, "udp");
    d.originalDst = origDst ? OriginalDst(m) : Addr{};
    d.segmentSize = coalesce_ ? SegmentSize(m) : 0;
    d.data = std::move(blocks_[size_t(i)]);
    if (hdrs[size_t(i)].msg_len == 0) {
      d.data.Release();
    } else {
      d.data.Extend(hdrs[size_t(i)].msg_len);
    }
  }
  // The blocks left unused move to the front for the next call.
  for (size_t i = size_t(n), j = 0; i < want_; ++i, ++j) std::swap(blocks_[j], blocks_[i]);
  want_ = size_t(n) == want_ ? std::min(kMax, want_ * 2) : size_t(n) + 1;
  count_ = size_t(n);
  next_ = 0;
  return n;
}

void DatagramBatch::ReleaseSpare() {
  for (auto& block : blocks_) block.Release();
}

SendTally SendDatagrams(int fd, std::span<const OutDatagram> packets, bool& segment,
                        OnRefusal refusal) {
  constexpr size_t kMax = 64;
  union Control {
    cmsghdr header;
    std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> space;
  };
  SendTally tally;
  size_t& done = tally.done;
  while (done < packets.size()) {
    std::array<mmsghdr, kMax> hdrs{};
    std::array<iovec, kMax> iovs;
    std::array<asio::ip::udp::endpoint, kMax> targets;
    std::array<Control, kMax> controls;
    std::array<size_t, kMax> runs;  // datagrams of each message
    size_t count = 0;               // messages
    size_t used = 0;                // datagrams (and iovecs) in them
    while (count < kMax && used < kMax && done + used < packets.size()) {
      auto rest = packets.subspan(done + used);
      auto endpoint = ToUdpEndpoint(*rest[0].to);
      if (!endpoint) break;
      const size_t run = segment ? SegmentRun(rest, kMax - used) : 1;
      for (size_t i = 0; i < run; ++i) {
        iovs[used + i] = {const_cast<uint8_t*>(rest[i].bytes.data()), rest[i].bytes.size()};
      }
      targets[count] = *endpoint;
      msghdr& m = hdrs[count].msg_hdr;
      m.msg_name = targets[count].data();
      m.msg_namelen = static_cast<socklen_t>(targets[count].size());
      m.msg_iov = &iovs[used];
      m.msg_iovlen = run;
      if (run > 1) {
        m.msg_control = controls[count].space.data();
        m.msg_controllen = sizeof controls[count].space;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(rest[0].bytes.size());
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      runs[count++] = run;
      used += run;
    }
    if (count == 0) break;
    int n = ::sendmmsg(fd, hdrs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // Segmenting unsupported here (no checksum offload on the route, a datagram larger than
      // the path's MTU): the run goes again one by one.
      if (runs[0] > 1 &&
          (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        segment = false;
        continue;
      }
      // A socket that is gone takes nothing more.
      if (refusal == OnRefusal::kStop || errno == EBADF || errno == ENOTSOCK) break;
      ++done;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      for (size_t j = 0; j < runs[size_t(i)]; ++j) tally.bytes += packets[done + j].bytes.size();
      done += runs[size_t(i)];
      tally.sent += runs[size_t(i)];
    }
  }
  return tally;
}

}  // namespace tessik::net
