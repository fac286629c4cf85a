#include "transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

#include "common/buf/little_endian.h"

namespace tessik::kcptun {

namespace {

constexpr uint8_t kCmdPush = 81;
constexpr uint8_t kCmdAck = 82;
constexpr uint8_t kCmdWask = 83;
constexpr uint8_t kCmdWins = 84;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kThreshMin = 2;

int32_t Diff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

}  // namespace

Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  packet_.reserve(mtu_);
}

void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  nocwnd_ = nc != 0;
  nodelay_ = nodelay;
  minrto_ = nodelay != 0 ? 30 : 100;
  interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  fastresend_ = resend > 0 ? static_cast<uint32_t>(resend) : 0;
}

void Kcp::SetWindow(int snd, int rcv) {
  if (snd > 0) sndWnd_ = static_cast<uint32_t>(snd);
  if (rcv > 0) rcvWnd_ = std::max<uint32_t>(static_cast<uint32_t>(rcv), 128);
}

void Kcp::SetMtu(int mtu) {
  if (mtu < 50) return;
  mtu_ = static_cast<uint32_t>(mtu);
  mss_ = mtu_ - kKcpOverhead;
  packet_.reserve(mtu_);
}

void Kcp::Send(std::span<const uint8_t> data) {
  if (!sndQueue_.empty()) {
    auto& last = sndQueue_.back().data;
    if (last.size() < mss_) {
      size_t take = std::min<size_t>(mss_ - last.size(), data.size());
      last.insert(last.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
      data = data.subspan(take);
    }
  }
  while (!data.empty()) {
    size_t take = std::min<size_t>(mss_, data.size());
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    sndQueue_.push_back(std::move(seg));
    data = data.subspan(take);
  }
}

size_t Kcp::Recv(std::span<uint8_t> out) {
  const bool wasFull = rcvQueue_.size() >= rcvWnd_;
  size_t n = 0;
  while (n < out.size() && !rcvQueue_.empty()) {
    auto& front = rcvQueue_.front();
    size_t take = std::min(out.size() - n, front.size() - rcvHead_);
    std::memcpy(out.data() + n, front.data() + rcvHead_, take);
    n += take;
    rcvHead_ += take;
    if (rcvHead_ == front.size()) {
      rcvQueue_.pop_front();
      rcvHead_ = 0;
    }
  }
  readable_ -= n;
  MoveReceived();
  // The peer stopped on our full window: tell it at once that there is room again.
  if (wasFull && rcvQueue_.size() < rcvWnd_) askTell_ = true;
  return n;
}

void Kcp::MoveReceived() {
  while (!rcvBuf_.empty() && rcvQueue_.size() < rcvWnd_) {
    auto it = rcvBuf_.find(rcvNxt_);
    if (it == rcvBuf_.end()) break;
    readable_ += it->second.size();
    rcvQueue_.push_back(std::move(it->second));
    rcvBuf_.erase(it);
    ++rcvNxt_;
  }
}

void Kcp::UpdateRtt(int32_t rtt) {
  if (srtt_ == 0) {
    srtt_ = rtt;
    rttval_ = rtt / 2;
  } else {
    int32_t delta = std::abs(rtt - srtt_);
    rttval_ = (3 * rttval_ + delta) / 4;
    srtt_ = std::max<int32_t>((7 * srtt_ + rtt) / 8, 1);
  }
  uint32_t rto = static_cast<uint32_t>(srtt_) +
                 std::max<uint32_t>(interval_, static_cast<uint32_t>(4 * rttval_));
  rto_ = std::clamp(rto, minrto_, kRtoMax);
}

void Kcp::Una(uint32_t una) {
  while (!sndBuf_.empty() && Diff(una, sndBuf_.front().sn) > 0) sndBuf_.pop_front();
}

void Kcp::Acked(uint32_t sn) {
  if (Diff(sn, sndUna_) < 0 || Diff(sn, sndNxt_) >= 0) return;
  for (auto it = sndBuf_.begin(); it != sndBuf_.end(); ++it) {
    if (it->sn == sn) {
      sndBuf_.erase(it);
      break;
    }
    if (Diff(sn, it->sn) < 0) break;
    ++it->fastack;  // a later segment arrived before this one
  }
}

void Kcp::Data(uint32_t sn, std::span<const uint8_t> data) {
  if (Diff(sn, rcvNxt_ + rcvWnd_) >= 0 || Diff(sn, rcvNxt_) < 0) return;
  rcvBuf_.try_emplace(sn, data.begin(), data.end());
  MoveReceived();
}

bool Kcp::Input(std::span<const uint8_t> packet, uint32_t now) {
  if (packet.size() < kKcpOverhead) return false;
  bool any = false;
  const uint32_t before = sndUna_;
  while (packet.size() >= kKcpOverhead) {
    const uint8_t* p = packet.data();
    uint32_t conv = buf::Le32(p);
    uint8_t cmd = p[4];
    uint16_t wnd = static_cast<uint16_t>(p[6] | p[7] << 8);
    uint32_t ts = buf::Le32(p + 8);
    uint32_t sn = buf::Le32(p + 12);
    uint32_t una = buf::Le32(p + 16);
    uint32_t len = buf::Le32(p + 20);
    if (conv != conv_ || len > packet.size() - kKcpOverhead) break;
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) break;
    any = true;
    rmtWnd_ = wnd;
    Una(una);
    sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
    auto data = packet.subspan(kKcpOverhead, len);
    if (cmd == kCmdAck) {
      if (Diff(now, ts) >= 0) UpdateRtt(Diff(now, ts));
      Acked(sn);
      sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
    } else if (cmd == kCmdPush) {
      if (Diff(sn, rcvNxt_ + rcvWnd_) < 0) {
        acks_.emplace_back(sn, ts);
        Data(sn, data);
      }
    } else if (cmd == kCmdWask) {
      askTell_ = true;
    }
    packet = packet.subspan(kKcpOverhead + len);
  }
  if (Diff(sndUna_, before) > 0) GrowWindow();
  return any;
}

void Kcp::GrowWindow() {
  if (nocwnd_ || cwnd_ >= rmtWnd_) return;
  if (cwnd_ < ssthresh_) {
    ++cwnd_;
    incr_ += mss_;
  } else {
    incr_ = std::max(incr_, mss_);
    incr_ += mss_ * mss_ / incr_ + mss_ / 16;
    if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / mss_;
  }
  if (cwnd_ > rmtWnd_) {
    cwnd_ = rmtWnd_;
    incr_ = rmtWnd_ * mss_;
  }
}

uint16_t Kcp::WndUnused() const {
  return rcvQueue_.size() < rcvWnd_ ? static_cast<uint16_t>(rcvWnd_ - rcvQueue_.size()) : 0;
}

void Kcp::Emit(uint8_t cmd, uint32_t sn, uint32_t ts, std::span<const uint8_t> data) {
  if (packet_.size() + kKcpOverhead + data.size() > mtu_) EndPacket();
  size_t at = packet_.size();
  packet_.resize(at + kKcpOverhead + data.size());
  uint8_t* p = packet_.data() + at;
  buf::PutLe32(p, conv_);
  p[4] = cmd;
  p[5] = 0;
  uint16_t wnd = WndUnused();
  p[6] = static_cast<uint8_t>(wnd);
  p[7] = static_cast<uint8_t>(wnd >> 8);
  buf::PutLe32(p + 8, ts);
  buf::PutLe32(p + 12, sn);
  buf::PutLe32(p + 16, rcvNxt_);
  buf::PutLe32(p + 20, static_cast<uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + kKcpOverhead, data.data(), data.size());
}

void Kcp::EndPacket() {
  if (packet_.empty()) return;
  output_(packet_);
  packet_.clear();
}

void Kcp::Flush(uint32_t now, bool acksOnly) {
  for (auto [sn, ts] : acks_) Emit(kCmdAck, sn, ts, {});
  acks_.clear();
  if (acksOnly) {
    EndPacket();
    return;
  }
  // A peer with a closed window is asked for its window now and then.
  if (rmtWnd_ == 0) {
    if (probeTs_ == 0 || Diff(now, probeTs_) >= 0) {
      askSend_ = true;
      probeTs_ = now + kProbeInit;
    }
  } else {
    probeTs_ = 0;
  }
  if (askSend_) Emit(kCmdWask, 0, 0, {});
  if (askTell_) Emit(kCmdWins, 0, 0, {});
  askSend_ = askTell_ = false;

  uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(std::max(cwnd_, 1u), cwnd);
  while (!sndQueue_.empty() && Diff(sndNxt_, sndUna_ + cwnd) < 0) {
    Segment seg = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    seg.sn = sndNxt_++;
    sndBuf_.push_back(std::move(seg));
  }
  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  const uint32_t rtomin = nodelay_ == 0 ? rto_ >> 3 : 0;
  bool fastResent = false, timedOut = false;
  for (auto& seg : sndBuf_) {
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.rto = rto_;
      seg.resendts = now + seg.rto + rtomin;
    } else if (Diff(now, seg.resendts) >= 0) {
      send = true;
      seg.rto += nodelay_ == 0 ? std::max(seg.rto, rto_) : seg.rto / 2;
      seg.resendts = now + seg.rto;
      timedOut = true;
    } else if (seg.fastack >= resent) {
      send = true;
      fastResent = true;
      seg.fastack = 0;
      seg.resendts = now + seg.rto;
    }
    if (!send) continue;
    ++seg.xmit;
    seg.ts = now;
    Emit(kCmdPush, seg.sn, seg.ts, seg.data);
  }
  EndPacket();
  if (nocwnd_) return;
  if (fastResent) {
    ssthresh_ = std::max((sndNxt_ - sndUna_) / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (timedOut) {
    ssthresh_ = std::max(cwnd_ / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace tessik::kcptun
