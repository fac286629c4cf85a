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
