#pragma once
// Splitting of a UDP message too large for one QUIC datagram into fragments, and their
// reassembly, shared by both protocol versions. A message type has the fields `MsgID`, `FragID`,
// `FragCount` and `Data` (a span into storage it does not own) and the size members
// `HeaderSize()` and `Size()`.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace tessik::transport::hysteria::core {

// "datagram too large": a message that no number of fragments can carry.
const Error& ErrDatagramTooLarge();

// The datagrams that carry `m` when the connection sends at most `maxSize` bytes in one: `m`
// alone when it fits, else its fragments in order (their data still points into `m`'s). Fails
// with ErrDatagramTooLarge() when a fragment has no room for data or more than 255 would be
// needed, where the piece size would be zero or the 8-bit count would wrap.
template <typename M>
Result<std::vector<M>> Fragment(const M& m, size_t maxSize) {
  if (m.Size() <= maxSize) return std::vector<M>{m};
  if (maxSize <= m.HeaderSize()) return std::unexpected(ErrDatagramTooLarge());
  size_t piece = maxSize - m.HeaderSize();
  size_t count = (m.Data.size() + piece - 1) / piece;
  if (count > 255) return std::unexpected(ErrDatagramTooLarge());
  std::vector<M> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    M frag = m;
    frag.FragID = static_cast<uint8_t>(i);
    frag.FragCount = static_cast<uint8_t>(count);
    size_t begin = i * piece;
    frag.Data = m.Data.subspan(begin, std::min(piece, m.Data.size() - begin));
    out.push_back(std::move(frag));
  }
  return out;
}

// Sends the datagrams `Fragment` made of one message on `conn` (a quic::Connection, or a test's
// stand-in with its `DatagramRoom` and `SendDatagram`): all of them when the send queue has room
// for every one, else none. A queue that a burst filled would otherwise take the first
// fragments and lose the rest, which the receiver can never complete and which took room from
// whole messages; lost whole, the message is gone as the path would lose it (no error). Fails
// as the first send that fails does.
template <typename Conn, typename M>
Status SendWhole(Conn& conn, const std::vector<M>& frags) {
  if (frags.size() == 1) return conn.SendDatagram(frags.front().Pack());
  std::vector<std::vector<uint8_t>> packed;
  packed.reserve(frags.size());
  size_t bytes = 0;
  for (const auto& frag : frags) {
    packed.push_back(frag.Pack());
    bytes += packed.back().size();
  }
  if (!conn.DatagramRoom(bytes)) return {};
  for (const auto& datagram : packed) {
    if (auto sent = conn.SendDatagram(datagram); !sent) return sent;
  }
  return {};
}

// Reassembly, one message at a time: fragments of two messages that arrive interleaved make
// each other start over. Used by one receive loop; no lock.
template <typename M>
class Defragger {
 public:
  // The complete message when `m` completes one (the last fragment with the joined data,
  // fragment 0 of 1; the data is the defragger's until the next call), else nothing.
  // Malformed, stray and repeated fragments are dropped.
  std::optional<M> Feed(const M& m) {
    if (m.FragCount <= 1) return m;
    if (m.FragID >= m.FragCount) return std::nullopt;
    if (m.MsgID != msgID_) {
      msgID_ = m.MsgID;
      frags_.assign(m.FragCount, std::nullopt);
      frags_[m.FragID].emplace(m.Data.begin(), m.Data.end());
      count_ = 1;
      return std::nullopt;
    }
    if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
    frags_[m.FragID].emplace(m.Data.begin(), m.Data.end());
    ++count_;
    if (count_ != frags_.size()) return std::nullopt;
    joined_.clear();
    for (const auto& frag : frags_) joined_.insert(joined_.end(), frag->begin(), frag->end());
    M whole = m;
    whole.FragID = 0;
    whole.FragCount = 1;
    whole.Data = joined_;
    return whole;
  }

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<std::vector<uint8_t>>> frags_;
  size_t count_ = 0;
  std::vector<uint8_t> joined_;
};

}  // namespace tessik::transport::hysteria::core
