#pragma once
// The KCP protocol: an ARQ transport of segments (conversation 4 bytes, command 1, fragment 1,
// window 2, timestamp 4, sequence number 4, unacknowledged 4, length 4, all little-endian, then
// the data), in stream mode: data written is packed into full segments and read back as one
// byte stream. The state is plain data with no I/O: the owner feeds packets to `Input`, calls
// `Flush` on its timer and sends what `Flush` hands to the output function.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace tessik::kcptun {

inline constexpr size_t kKcpOverhead = 24;

class Kcp {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;
  Kcp(uint32_t conv, Output output);

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindow(int snd, int rcv);
  void SetMtu(int mtu);

  // Queues `data` for sending; never refuses (the caller bounds `WaitSnd`).
  void Send(std::span<const uint8_t> data);
  // Bytes received in order, up to `out.size()`; 0 when none.
  size_t Recv(std::span<uint8_t> out);
  size_t Readable() const { return readable_; }
  // A received packet of segments; false when it is not one of this conversation's.
  bool Input(std::span<const uint8_t> packet, uint32_t now);
  // Sends acknowledgements, new segments and retransmissions that are due.
  void Flush(uint32_t now, bool acksOnly = false);
  // Segments queued or in flight.
  size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  uint32_t SndWnd() const { return sndWnd_; }
  uint32_t Interval() const { return interval_; }
  uint32_t Conv() const { return conv_; }
  // Segments that may be in flight now: the congestion window when congestion control is on.
  uint32_t Cwnd() const { return cwnd_; }
  bool HasPendingAcks() const { return !acks_.empty(); }

 private:
  struct Segment {
    uint32_t sn = 0;
    uint32_t ts = 0;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    std::vector<uint8_t> data;
  };

  void Emit(uint8_t cmd, uint32_t sn, uint32_t ts, std::span<const uint8_t> data);
  void EndPacket();
  void UpdateRtt(int32_t rtt);
  void Acked(uint32_t sn);
  void Una(uint32_t una);
  void Data(uint32_t sn, std::span<const uint8_t> data);
  void MoveReceived();
  uint16_t WndUnused() const;
  void GrowWindow();

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400;
  uint32_t mss_ = 1400 - kKcpOverhead;
  uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  uint32_t sndWnd_ = 32, rcvWnd_ = 128, rmtWnd_ = 128;
  int32_t srtt_ = 0, rttval_ = 0;
  uint32_t rto_ = 200, minrto_ = 100;
  uint32_t interval_ = 100;
  int nodelay_ = 0;
  // Congestion control (off when `nocwnd_`): a window of segments that starts at one, grows by
  // one per acknowledgement below `ssthresh_` and by about one per window above it, halves on
  // a fast retransmit and falls to one on a time-out.
  bool nocwnd_ = false;
  uint32_t cwnd_ = 0, ssthresh_ = 2, incr_ = 0;
  uint32_t fastresend_ = 0;
  bool askTell_ = false, askSend_ = false;
  uint32_t probeTs_ = 0;
  std::deque<Segment> sndQueue_;
  std::deque<Segment> sndBuf_;
  std::map<uint32_t, std::vector<uint8_t>> rcvBuf_;
  std::deque<std::vector<uint8_t>> rcvQueue_;
  size_t rcvHead_ = 0;  // bytes of rcvQueue_.front() already read
  size_t readable_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> acks_;
  std::vector<uint8_t> packet_;
};

}  // namespace tessik::kcptun
