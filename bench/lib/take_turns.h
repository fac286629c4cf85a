#pragma once

// The C++ benchmarks' counterpart of common.bash's take_turns, for a benchmark that must drive
// both sides from one process: `rounds` rounds in which every side takes one turn, the order
// rotating from round to round so that a drift in machine load favours nobody.

#include <cstddef>
#include <functional>
#include <vector>

namespace tessik::bench {

inline void takeTurns(int rounds, const std::vector<std::function<void()>>& sides) {
  const std::size_t n = sides.size();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < n; ++i) sides[(static_cast<std::size_t>(round) + i) % n]();
  }
}

}  // namespace tessik::bench
