// The sending half of a QUIC connection: which frames go into which packet, packet
// protection and the datagram loop of the connection's task.

#include <algorithm>
#include <array>

#include "component/quic/conn_impl.h"
#include "component/quic/wire.h"

namespace tessik::quic::detail {

namespace {

constexpr size_t kSendTagSize = 16;

size_t PnLength(uint64_t pn, std::optional<uint64_t> largestAcked) {
  uint64_t base = largestAcked ? *largestAcked : 0;
  uint64_t distance = pn - base + 1;
  if (!largestAcked) distance = pn + 1;
  if (distance < (uint64_t{1} << 7)) return 1;
  if (distance < (uint64_t{1} << 15)) return 2;
  if (distance < (uint64_t{1} << 23)) return 3;
  return 4;
}

// Room a STREAM frame header takes at most.
constexpr size_t kStreamHeaderMax = 1 + 8 + 8 + 2;

}  // namespace

size_t ConnImpl::MaxPacket() const {
  size_t limit = mtu;
  if (peerParamsApplied && peerParams.maxUdpPayloadSize < limit) {
    limit = static_cast<size_t>(peerParams.maxUdpPayloadSize);
  }
  return limit;
}

bool ConnImpl::SpaceWantsToSend(Space space, bool congestionOk) const {
  const auto& sp = spaces[space];
  // A client sends streams as 0-RTT until its 1-RTT keys come.
  bool zeroRtt = space == kApp && !server && !sp.writeKeys && zeroRttKeys;
  if (sp.discarded || (!sp.writeKeys && !zeroRtt)) return false;
  if (phase == ConnPhase::Closing) return closeFramePending;
  if (phase != ConnPhase::Handshaking && phase != ConnPhase::Established) return false;
  if (sp.ackNeeded && sp.ackDeadline != 0 && sp.ackDeadline <= MonotonicNanos()) return true;
  if (sp.probes > 0) return true;
  if (!congestionOk) return false;
  if (!sp.cryptoSend.lost.Empty() || sp.cryptoSend.sent < sp.cryptoSend.End()) return true;
  if (space != kApp || !(handshakeComplete || zeroRtt)) return false;
  if (NextMtuProbe() != 0) return true;
  if (handshakeDonePending || newTokenPending || maxDataPending || maxStreamsBidiPending ||
      maxStreamsUniPending || pathResponse || pathChallengePending || pingPending ||
      !controlQueue.empty() || !datagramsOut.empty() || !retireQueue.empty() ||
      std::any_of(issuedCids.begin(), issuedCids.end(),
                  [](const IssuedCid& c) { return c.pending; })) {
    return true;
  }
  for (size_t i = 0; i < sendQueue.size(); ++i) {
    auto it = streams.find(sendQueue[i]);
    if (it == streams.end()) continue;
    const StreamState& s = *it->second;
    if (!s.send.lost.Empty() || s.finLost) return true;
    bool newData =
        s.send.sent < s.send.End() && s.send.sent < s.peerMaxData && sentData < peerMaxData;
    if (newData || (s.finQueued && !s.finSent && s.send.sent == s.send.End())) return true;
  }
  return false;
}

size_t ConnImpl::BuildPacket(Space space, std::span<uint8_t> out, int64_t now, bool padToFull,
                             size_t datagramSoFar, bool ackOnly) {
  auto& sp = spaces[space];
  bool zeroRtt = space == kApp && !server && !sp.writeKeys && zeroRttKeys;
  PacketKeys& keys = zeroRtt ? *zeroRttKeys : *sp.writeKeys;
  uint64_t pn = sp.nextPn;
  size_t pnLen = PnLength(pn, sp.largestAcked);
  if (pnLen < 2) pnLen = 2;
  bool longHeader = space != kApp || zeroRtt;
  Writer w(out);
  size_t lengthAt = 0;
  if (longHeader) {
    uint8_t type = space == kInitial ? 0 : zeroRtt ? 1 : 2;
    w.U8(static_cast<uint8_t>(0xc0 | type << 4 | (pnLen - 1)));
    w.Uint(4, kVersion1);
    w.U8(static_cast<uint8_t>(remoteCid.size()));
    w.Bytes(remoteCid);
    w.U8(static_cast<uint8_t>(localCid.size()));
    w.Bytes(localCid);
    if (space == kInitial) {
      w.Varint(server ? 0 : token.size());
      if (!server) w.Bytes(token);
    }
    lengthAt = w.Len();
    w.Zeros(2);  // the length, written once known
  } else {
    w.U8(static_cast<uint8_t>(0x40 | (keyPhase ? 0x04 : 0) | (pnLen - 1)));
    w.Bytes(remoteCid);
  }
  size_t pnAt = w.Len();
  w.Uint(pnLen, pn);
  size_t headerLen = w.Len();
  if (!w.Ok() || out.size() < headerLen + kSendTagSize + 8) return 0;
  size_t limit = out.size() - kSendTagSize;

  // Stream bytes are encrypted from the send buffer straight into the packet; a packet with
  // more frames than this has the rest copied in.
  std::array<tls::engine::Aead::Source, 8> sources;
  size_t sourceCount = 0;
  SentPacket sent;
  sent.pn = pn;
  sent.time = now;
  bool ackEliciting = false;
  auto room = [&]() { return limit - w.Len(); };

  if (buildingMtuProbe) {
    // A probe: PING and PADDING to its size, nothing that would have to be sent again.
    w.Varint(0x01);
    w.Zeros(limit - w.Len());
    sent.frames.push_back({FrameRef::kMtuProbe, false, 0, 0, out.size()});
    ackEliciting = true;
  }
  // ACK (never in 0-RTT).
  if (!buildingMtuProbe && sp.ackNeeded && !sp.received.Empty() && phase != ConnPhase::Closing &&
      !zeroRtt) {
    const auto& ranges = sp.received.Ranges();
    auto it = ranges.rbegin();
    uint64_t largest = it->second - 1;
    uint64_t delay =
        static_cast<uint64_t>(std::max<int64_t>(now - sp.largestReceivedTime, 0)) / 1000 >>
        localParams.ackDelayExponent;
    uint8_t tmp[512];
    Writer a(tmp);
    a.Varint(0x02);
    a.Varint(largest);
    a.Varint(space == kApp ? delay : 0);
    size_t countAt = a.Len();
    size_t count = std::min<size_t>(ranges.size() - 1, 32);
    a.Varint(count);
    (void)countAt;
    a.Varint(it->second - 1 - it->first);
    uint64_t smallest = it->first;
    for (size_t i = 0; i < count; ++i) {
      ++it;
      uint64_t gap = smallest - it->second - 1;
      a.Varint(gap);
      a.Varint(it->second - 1 - it->first);
      smallest = it->first;
    }
    if (a.Ok() && a.Len() <= room()) {
      w.Bytes(std::span<const uint8_t>(tmp, a.Len()));
      sp.ackNeeded = false;
      sp.unackedEliciting = 0;
      sp.ackDeadline = 0;
    }
  }

  if (phase == ConnPhase::Closing) {
    const CloseInfo& c = *closeInfo;
    std::string_view reason = c.reason;
    if (reason.size() > 512) reason = reason.substr(0, 512);
    bool app = c.application;
    if (app && space != kApp) {
      // An application close before the handshake is done goes as APPLICATION_ERROR.
      w.Varint(0x1c);
      w.Varint(transport_error::Application);
      w.Varint(0);
      w.Varint(0);
    } else {
      w.Varint(app ? 0x1d : 0x1c);
      w.Varint(c.code);
      if (!app) w.Varint(c.frameType);
      w.Varint(reason.size());
      w.Bytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
    }
  } else if (buildingMtuProbe) {
    // Nothing else in a probe.
  } else if (!ackOnly || sp.probes > 0) {
    // CRYPTO.
    auto& cs = sp.cryptoSend;
    auto sendCrypto = [&](uint64_t offset, uint64_t maxLen) -> uint64_t {
      if (room() < 1 + 8 + 4 + 1) return 0;
      uint64_t len = cs.Contiguous(offset, std::min<uint64_t>(maxLen, room() - (1 + 8 + 4)));
      if (len == 0) return 0;
      w.Varint(0x06);
      w.Varint(offset);
      w.Varint(len);
      w.Bytes(cs.Slice(offset, len));
      sent.frames.push_back({FrameRef::kCrypto, false, 0, offset, len});
      ackEliciting = true;
      return len;
    };
    while (!cs.lost.Empty()) {
      auto [a, b] = *cs.lost.Ranges().begin();
      uint64_t n = sendCrypto(a, b - a);
      if (n == 0) break;
      cs.lost.Remove(a, a + n);
    }
    while (cs.sent < cs.End()) {
      uint64_t n = sendCrypto(cs.sent, cs.End() - cs.sent);
      if (n == 0) break;
      cs.sent += n;
    }

    if (space == kApp && (handshakeComplete || zeroRtt)) {
      if (handshakeDonePending && room() >= 1) {
        w.Varint(0x1e);
        handshakeDonePending = false;
        sent.frames.push_back({FrameRef::kHandshakeDone});
        ackEliciting = true;
      }
      if (newTokenPending && room() >= 40) {
        auto fresh = endpoint->NewToken(remote);
        w.Varint(0x07);
        w.Varint(fresh.size());
        w.Bytes(fresh);
        newTokenPending = false;
        sent.frames.push_back({FrameRef::kNewToken});
        ackEliciting = true;
      }
      if (pathChallengePending && pathChallenge && room() >= 9) {
        w.Varint(0x1a);
        w.Bytes(*pathChallenge);
        pathChallengePending = false;
        sent.frames.push_back({FrameRef::kPathChallenge});
        ackEliciting = true;
        // A challenge goes in a full-sized datagram, as far as the budget allows.
        padToFull = true;
      }
      if (pathResponse && !zeroRtt && room() >= 9) {
        w.Varint(0x1b);
        w.Bytes(*pathResponse);
        pathResponse.reset();
        ackEliciting = true;
      }
      for (auto& c : issuedCids) {
        if (!c.pending || zeroRtt || room() < 1 + 8 + 1 + 1 + c.cid.size() + 16) continue;
        w.Varint(0x18);
        w.Varint(c.seq);
        w.Varint(0);  // retire prior to: we retire none of ours
        w.U8(static_cast<uint8_t>(c.cid.size()));
        w.Bytes(c.cid);
        w.Bytes(c.resetToken);
        c.pending = false;
        sent.frames.push_back({FrameRef::kNewConnectionId, false, c.seq});
        ackEliciting = true;
      }
      while (!retireQueue.empty() && !zeroRtt && room() >= 9) {
        w.Varint(0x19);
        w.Varint(retireQueue.front());
        sent.frames.push_back({FrameRef::kRetireConnectionId, false, retireQueue.front()});
        retireQueue.pop_front();
        ackEliciting = true;
      }
      if (maxDataPending && room() >= 9) {
        w.Varint(0x10);
        w.Varint(localMaxData);
        maxDataPending = false;
        sent.frames.push_back({FrameRef::kMaxData});
        ackEliciting = true;
      }
      if (maxStreamsBidiPending && room() >= 9) {
        w.Varint(0x12);
        w.Varint(localMaxBidi);
        maxStreamsBidiPending = false;
        sent.frames.push_back({FrameRef::kMaxStreamsBidi});
        ackEliciting = true;
      }
      if (maxStreamsUniPending && room() >= 9) {
        w.Varint(0x13);
        w.Varint(localMaxUni);
        maxStreamsUniPending = false;
        sent.frames.push_back({FrameRef::kMaxStreamsUni});
        ackEliciting = true;
      }
      while (!controlQueue.empty() && room() >= 1 + 8 + 8 + 8) {
        uint64_t id = controlQueue.front();
        controlQueue.pop_front();
        StreamState* s = FindStream(id);
        if (s == nullptr) continue;
        if (s->resetPending && s->resetCode) {
          w.Varint(0x04);
          w.Varint(id);
          w.Varint(*s->resetCode);
          w.Varint(s->send.sent);
          s->resetPending = false;
          sent.frames.push_back({FrameRef::kResetStream, false, id});
          ackEliciting = true;
        }
        if (room() < 1 + 8 + 8) {
          controlQueue.push_front(id);
          break;
        }
        if (s->stopPending && s->stopSendingCode) {
          w.Varint(0x05);
          w.Varint(id);
          w.Varint(*s->stopSendingCode);
          s->stopPending = false;
          sent.frames.push_back({FrameRef::kStopSending, false, id});
          ackEliciting = true;
        }
        if (room() < 1 + 8 + 8) {
          controlQueue.push_front(id);
          break;
        }
        if (s->maxDataPending) {
          s->maxDataPending = false;
          if (!s->finalSize && !s->stopSendingCode) {
            w.Varint(0x11);
            w.Varint(id);
            w.Varint(s->maxDataSent);
            sent.frames.push_back({FrameRef::kMaxStreamData, false, id});
            ackEliciting = true;
          }
        }
        MaybeCollect(*s);
      }
      // Datagrams are sent once, never again.
      while (!datagramsOut.empty()) {
        const auto d = datagramsOut.front();
        if (d.size() + 1 + 2 > room()) {
          // Only one too large for a packet of its own is dropped: a packet behind another in
          // the same UDP datagram (a Handshake ACK before the handshake is confirmed), or one
          // cut short by the amplification limit, leaves it for the next.
          size_t alone = MaxPacket() - headerLen - kSendTagSize;
          if (w.Len() == headerLen && d.size() + 1 + 2 > alone) datagramsOut.PopFront();
          break;
        }
        w.Varint(0x31);
        w.Varint(d.size());
        w.Bytes(d);
        datagramsOut.PopFront();
        ackEliciting = true;
      }
      // STREAM frames, round robin.
      size_t rounds = sendQueue.size();
      while (rounds-- > 0 && room() > kStreamHeaderMax) {
        uint64_t id = sendQueue.front();
        sendQueue.pop_front();
        StreamState* s = FindStream(id);
        if (s == nullptr) continue;
        s->queued = false;
        if (s->resetCode) continue;
        auto writeStream = [&](uint64_t offset, uint64_t len, bool fin) {
          uint8_t type = 0x08 | 0x02 | (offset > 0 ? 0x04 : 0) | (fin ? 0x01 : 0);
          w.Varint(type);
          w.Varint(id);
          if (offset > 0) w.Varint(offset);
          w.Varint(len);
          if (len > 0 && sourceCount < sources.size() && w.Left() >= len) {
            sources[sourceCount++] = {w.Len() - headerLen, s->send.Slice(offset, len)};
            w.Skip(len);
          } else if (len > 0) {
            w.Bytes(s->send.Slice(offset, len));
          }
          sent.frames.push_back({FrameRef::kStream, fin, id, offset, len});
          ackEliciting = true;
        };
        auto headerSize = [&](uint64_t offset, uint64_t len) {
          return 1 + VarintSize(id) + (offset > 0 ? VarintSize(offset) : 0) + VarintSize(len);
        };
        // Lost bytes first.
        while (!s->send.lost.Empty() && room() > kStreamHeaderMax) {
          auto [a, b] = *s->send.lost.Ranges().begin();
          uint64_t len =
              s->send.Contiguous(a, std::min<uint64_t>(b - a, room() - headerSize(a, b - a)));
          bool fin = s->finSent && a + len == s->send.End() && s->finLost;
          writeStream(a, len, fin);
          if (fin) s->finLost = false;
          s->send.lost.Remove(a, a + len);
        }
        if (s->finLost && s->send.lost.Empty() && room() > kStreamHeaderMax) {
          writeStream(s->send.End(), 0, true);
          s->finLost = false;
        }
        // Then new bytes, within both credits.
        while (room() > kStreamHeaderMax) {
          uint64_t offset = s->send.sent;
          uint64_t avail = s->send.End() - offset;
          uint64_t streamCredit = s->peerMaxData > offset ? s->peerMaxData - offset : 0;
          uint64_t connCredit = peerMaxData > sentData ? peerMaxData - sentData : 0;
          uint64_t len = std::min({avail, streamCredit, connCredit});
          bool canFin = s->finQueued && !s->finSent && offset + len == s->send.End();
          if (len == 0 && !canFin) break;
          len =
              s->send.Contiguous(offset, std::min<uint64_t>(len, room() - headerSize(offset, len)));
          bool fin = canFin && offset + len == s->send.End();
          writeStream(offset, len, fin);
          s->send.sent += len;
          sentData += len;
          if (fin) s->finSent = true;
          if (len == 0) break;
        }
        bool more = !s->send.lost.Empty() || s->finLost ||
                    (s->send.sent < s->send.End() && s->send.sent < s->peerMaxData) ||
                    (s->finQueued && !s->finSent);
        if (more) QueueStream(*s);
        s->writable.Notify();
      }
    }
    if ((sp.probes > 0 || (space == kApp && pingPending)) && !ackEliciting && room() >= 1) {
      w.Varint(0x01);
      ackEliciting = true;
      pingPending = false;
    }
  }
  if (w.Len() == headerLen) return 0;  // nothing to send
  if (sp.probes > 0 && ackEliciting) --sp.probes;
  // Enough bytes after the packet number for the header protection sample.
  size_t minPayload = pnLen >= 4 ? 0 : 4 - pnLen;
  if (w.Len() - headerLen < minPayload) w.Zeros(minPayload - (w.Len() - headerLen));
  // Datagrams with an ack-eliciting Initial are 1200 bytes at least.
  if (padToFull || (space == kInitial && ackEliciting)) {
    size_t want = 1200 > datagramSoFar ? 1200 - datagramSoFar : 0;
    if (want > w.Len() + kSendTagSize)
      w.Zeros(std::min(want - kSendTagSize - w.Len(), limit - w.Len()));
  }
  size_t payloadEnd = w.Len();
  size_t total = payloadEnd + kSendTagSize;
  if (longHeader) {
    uint64_t length = total - pnAt;
    uint8_t* p = out.data() + lengthAt;
    p[0] = static_cast<uint8_t>(0x40 | (length >> 8));
    p[1] = static_cast<uint8_t>(length & 0xff);
  }
  if (!keys.Seal(pn, out.first(headerLen), out.subspan(headerLen, payloadEnd - headerLen),
                 std::span(sources.data(), sourceCount), out.subspan(payloadEnd, kSendTagSize))) {
    return 0;
  }
  pendingMasks.push_back({&keys, out.data(), static_cast<uint32_t>(pnAt),
                          static_cast<uint8_t>(pnLen),
                          static_cast<uint8_t>(longHeader ? 0x0f : 0x1f)});
  if (!inRound) ApplyPendingMasks();

  sp.nextPn = pn + 1;
  sent.size = static_cast<uint32_t>(total);
  sent.ackEliciting = ackEliciting;
  sent.inFlight = ackEliciting && !buildingMtuProbe;
  if (ackEliciting) {
    sp.lastAckElicitingSent = now;
    ++sp.ackElicitingInFlight;
    if (lastSentEliciting <= lastReceived) lastSentEliciting = now;
    lastSentEliciting = std::max(lastSentEliciting, now);
  }
  if (sent.inFlight) bytesInFlight += total;
  cc->OnPacketSent(now, bytesInFlight, static_cast<int64_t>(pn), static_cast<int64_t>(total),
                   sent.inFlight);
  if (ackEliciting || !sent.frames.empty()) sp.sent.push_back(std::move(sent));
  return total;
}

size_t ConnImpl::BuildDatagram(std::span<uint8_t> out, int64_t now) {
  size_t limit = std::min(out.size(), MaxPacket());
  if (!addressValidated) {
    // Before the client's address is confirmed, three times what it sent.
    uint64_t budget = 3 * bytesReceived > bytesSent ? 3 * bytesReceived - bytesSent : 0;
    if (budget < limit) limit = static_cast<size_t>(budget);
    if (limit < 64) return 0;
  }
  if (pathChallenge && server) {
    // The same on a new address until it answers our challenge (a client that moved asks no
    // one to amplify anything: it only checks that the new address is its server's).
    uint64_t budget =
        3 * pathBytesReceived > pathBytesSent ? 3 * pathBytesReceived - pathBytesSent : 0;
    if (budget < limit) limit = static_cast<size_t>(budget);
    if (limit < 64) return 0;
  }
  if (phase == ConnPhase::Closing) {
    if (!closeFramePending) return 0;
    // One packet with the close, at the highest level both sides have keys for.
    Space s = kInitial;
    if (spaces[kApp].writeKeys && handshakeComplete) {
      s = kApp;
    } else if (spaces[kHandshake].writeKeys && !spaces[kHandshake].discarded) {
      s = kHandshake;
    } else if (spaces[kInitial].discarded || !spaces[kInitial].writeKeys) {
      closeFramePending = false;
      return 0;
    }
    size_t n = BuildPacket(s, out.first(limit), now, false, 0, false);
    closeFramePending = false;
    bytesSent += n;
    if (pathChallenge) pathBytesSent += n;
    return n;
  }
  bool congestionOk = cc->CanSend(bytesInFlight) && cc->HasPacingBudget(now);
  // A probe goes alone, larger than the packets of the moment.
  if (size_t probe = NextMtuProbe();
      probe != 0 && congestionOk && addressValidated && !pathChallenge && probe <= out.size()) {
    buildingMtuProbe = true;
    size_t masked = pendingMasks.size();
    size_t n = BuildPacket(kApp, out.first(probe), now, false, 0, false);
    buildingMtuProbe = false;
    if (n == probe) {
      mtuProbeSize = probe;
      bytesSent += n;
      return n;
    }
    // The slot is built again below: a mask left for what was there would spoil a header.
    pendingMasks.resize(masked);
  }
  size_t used = 0;
  bool hasInitial = false;
  for (Space s : {kInitial, kHandshake, kApp}) {
    if (used + 64 > limit) break;
    if (!SpaceWantsToSend(s, congestionOk)) continue;
    // A client's Initial datagram is padded: by its last packet if more follow.
    bool pad = hasInitial && !server;
    for (Space t : {kHandshake, kApp}) {
      if (pad && t > s && SpaceWantsToSend(t, congestionOk)) pad = false;
    }
    size_t n = BuildPacket(s, out.subspan(used, limit - used), now, pad, used, !congestionOk);
    if (n == 0) continue;
    if (s == kInitial) hasInitial = true;
    used += n;
  }
  bytesSent += used;
  if (pathChallenge) pathBytesSent += used;
  return used;
}

namespace {
// Up to kFlushBatch datagrams are built back to back and handed over in one call: as many as
// the kernel takes in one segmented run.
constexpr size_t kFlushBatch = 64;
constexpr size_t kFlushSlot = 1500;
constexpr int kFlushRounds = 16;
}  // namespace

bool ConnImpl::BuildRound() {
  if (phase == ConnPhase::Ended || phase == ConnPhase::Draining) return false;
  sendBuffer.resize(kFlushBatch * kFlushSlot);
  outDatagrams.clear();
  int64_t now = MonotonicNanos();
  inRound = true;
  for (size_t i = 0; i < kFlushBatch; ++i) {
    std::span<uint8_t> slot(sendBuffer.data() + i * kFlushSlot, kFlushSlot);
    size_t n = BuildDatagram(slot, now);
    if (n == 0) break;
    outDatagrams.push_back({slot.first(n), &remote});
  }
  inRound = false;
  ApplyPendingMasks();
  return !outDatagrams.empty();
}

void ConnImpl::ApplyPendingMasks() {
  // Runs of packets under the same keys (a round's Initial, Handshake and 1-RTT packets
  // interleave only around the handshake).
  for (size_t from = 0; from < pendingMasks.size();) {
    PacketKeys* keys = pendingMasks[from].keys;
    size_t to = from;
    maskSamples.clear();
    while (to < pendingMasks.size() && pendingMasks[to].keys == keys) {
      const PendingMask& p = pendingMasks[to++];
      maskSamples.push_back(p.packet + p.pnAt + 4);
    }
    masks.resize(maskSamples.size());
    bool ok = keys->MaskMany(maskSamples, masks);
    for (size_t k = 0; k < maskSamples.size(); ++k) {
      const PendingMask& p = pendingMasks[from + k];
      // A failed mask leaves the header as it is: the peer drops such a packet, and loss
      // recovery sends its frames again.
      if (!ok) continue;
      p.packet[0] ^= masks[k][0] & p.firstBits;
      for (size_t i = 0; i < p.pnLen; ++i) p.packet[p.pnAt + i] ^= masks[k][1 + i];
    }
    from = to;
  }
  pendingMasks.clear();
}

bool ConnImpl::RoundSent() {
  if (!server && !spaces[kHandshake].discarded && spaces[kHandshake].writeKeys &&
      spaces[kHandshake].nextPn > 0 && !spaces[kInitial].discarded) {
    // The client drops its Initial keys once it has sent a Handshake packet.
    DiscardSpace(kInitial);
  }
  return outDatagrams.size() == kFlushBatch && ++flushRound < kFlushRounds;
}

bool ConnImpl::FlushNow() {
  // A round the socket takes at once needs no coroutine frame: a saturated sender would
  // otherwise allocate one or two for every round.
  while (BuildRound()) {
    size_t done = 0;
    if (!endpoint->TrySendBatch(shard, outDatagrams, done)) {
      flushFrom = done;
      return false;
    }
    if (!RoundSent()) break;
  }
  return true;
}

Task<void> ConnImpl::FlushRest() {
  do {
    co_await endpoint->SendBatch(shard, std::span(outDatagrams).subspan(flushFrom));
    if (!RoundSent()) co_return;
  } while (!FlushNow());
}

}  // namespace tessik::quic::detail
