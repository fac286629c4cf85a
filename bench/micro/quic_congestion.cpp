// The CPU cost of each congestion controller the QUIC layer offers, per packet sent and
// acknowledged, called the way the connection calls it: CanSend and HasPacingBudget before a
// send (TimeUntilSend when it may not), OnPacketSent after it; for each acknowledgement (at most
// two packets) an RTT sample, MaybeExitSlowStart, OnCongestionEvent per lost packet,
// OnPacketAcked per packet and OnCongestionEventEx once. The link is simulated: 1 Gbit/s
// (a 1452-byte packet every 11.6 us) behind a 1 ms round trip, a sender that could go ten times
// faster, and the argument's packets per thousand lost (declared at the next acknowledgement).
// The figure is ns of CPU per packet; `goodput_mbit` is what reached the far end on the
// simulated clock. Compare the controllers with each other in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "component/quic/congestion.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace tessik::quic {
namespace {

constexpr int64_t kPacket = 1452;
constexpr int64_t kLinkSpacing = kPacket * 8;  // ns per packet at 1 Gbit/s
constexpr int64_t kSendCost = kLinkSpacing / 10;
constexpr int64_t kOneWay = 500'000;

using Factory = std::function<std::unique_ptr<CongestionControl>()>;

void Run(benchmark::State& state, const Factory& make) {
  const int64_t lossPerMille = state.range(0);
  auto cc = make();
  RttStats rtt;
  cc->SetRTTStatsProvider(&rtt);
  struct Sent {
    int64_t pn = 0;
    int64_t time = 0;
    int64_t ackAt = 0;  // when its acknowledgement reaches the sender
    bool lost = false;
  };
  std::deque<Sent> flight;
  int64_t pn = 0, now = 1'000'000'000, inFlight = 0, linkFree = 0, delivered = 0;
  const int64_t start = now;
  uint64_t draw = 0x9e3779b97f4a7c15ull;
  std::vector<AckedPacketInfo> acked;
  std::vector<LostPacketInfo> lost;
  acked.reserve(2);
  lost.reserve(64);
  // Answers the acknowledgements due by `now`, at most two packets each.
  auto answer = [&] {
    while (!flight.empty() && flight.front().ackAt <= now) {
      const int64_t prior = inFlight;
      acked.clear();
      lost.clear();
      const Sent* top = nullptr;
      while (!flight.empty() && flight.front().ackAt <= now && acked.size() < 2) {
        const Sent s = flight.front();
        flight.pop_front();
        inFlight -= kPacket;
        if (s.lost) {
          lost.push_back({s.pn, kPacket});
          continue;
        }
        acked.push_back({s.pn, kPacket, 0});
        ++delivered;
        top = &s;
        rtt.Update(now - s.time, 0, true);
      }
      if (top != nullptr) cc->MaybeExitSlowStart();
      for (const auto& l : lost) cc->OnCongestionEvent(l.packetNumber, l.bytesLost, prior);
      for (const auto& a : acked) cc->OnPacketAcked(a.packetNumber, a.bytesAcked, prior, now);
      cc->OnCongestionEventEx(prior, now, acked, lost);
    }
  };
  for (auto _ : state) {
    while (true) {
      answer();
      if (cc->CanSend(inFlight)) {
        if (cc->HasPacingBudget(now)) break;
        const int64_t at = cc->TimeUntilSend(inFlight);
        int64_t next = at > now ? at : now + kSendCost;
        if (!flight.empty()) next = std::min(next, std::max(flight.front().ackAt, now + 1));
        now = next;
      } else {
        now = flight.empty() ? now + kSendCost : std::max(flight.front().ackAt, now + 1);
      }
    }
    inFlight += kPacket;
    cc->OnPacketSent(now, inFlight, pn, kPacket, true);
    draw = draw * 6364136223846793005ull + 1442695040888963407ull;
    const bool isLost = static_cast<int64_t>((draw >> 33) % 1000) < lossPerMille;
    linkFree = std::max(linkFree, now + kOneWay) + kLinkSpacing;
    flight.push_back({pn, now, linkFree + kOneWay, isLost});
    ++pn;
    now += kSendCost;
  }
  state.SetItemsProcessed(state.iterations());
  const double seconds = static_cast<double>(now - start) / 1e9;
  state.counters["goodput_mbit"] =
      seconds > 0 ? static_cast<double>(delivered * kPacket * 8) / seconds / 1e6 : 0;
}

void BM_QuicCongestionCubic(benchmark::State& state) {
  Run(state, [] { return NewDefaultController(false, kPacket); });
}
void BM_QuicCongestionNewReno(benchmark::State& state) {
  Run(state, [] { return NewDefaultController(true, kPacket); });
}
void BM_QuicCongestionBbrV1(benchmark::State& state) {
  Run(state,
      [] { return transport::tuic::congestion::NewBBRSender(kPacket, 32 * 1280, 12'800'000); });
}
void BM_QuicCongestionBbrV2(benchmark::State& state) {
  Run(state, [] {
    return transport::tuic::congestion_v2::NewBbrSender(kPacket, 32 * kPacket, 20000 * kPacket, "");
  });
}
void BM_QuicCongestionBrutal(benchmark::State& state) {
  // The simulated link's rate, 1 Gbit/s.
  Run(state, [] { return transport::hysteria::congestion::NewBrutalSender(125'000'000); });
}
BENCHMARK(BM_QuicCongestionCubic)->Arg(0)->Arg(10);
BENCHMARK(BM_QuicCongestionNewReno)->Arg(0)->Arg(10);
BENCHMARK(BM_QuicCongestionBbrV1)->Arg(0)->Arg(10);
BENCHMARK(BM_QuicCongestionBbrV2)->Arg(0)->Arg(10);
BENCHMARK(BM_QuicCongestionBrutal)->Arg(0)->Arg(10);

}  // namespace
}  // namespace tessik::quic
