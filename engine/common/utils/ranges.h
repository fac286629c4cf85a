#pragma once
// Closed ranges of unsigned numbers and lists of them, with the one text syntax that every
// number list of the configuration and the REST controller uses (ports, status codes, DSCP
// values, user ids, hop intervals):
//   "" or "*"            the empty list, which accepts every value
//   "80,443/8000-8100"   items split at "/" ("," counts as "/"), at most 28 items
//   "9-3", "[1000-2000]" bounds in either order; "[", "]" and blanks around a bound ignored
// A bound must fit the element type: 70000 in a 16-bit list is an error, never a wrapped
// value. Ranges and lists are plain values, safe to share once built.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessik::utils {

template <std::unsigned_integral T>
struct Range {
  T start{};
  T end{};

  bool Contains(T value) const { return start <= value && value <= end; }
  std::string String() const {
    if (start == end) return std::to_string(static_cast<uint64_t>(start));
    return std::to_string(static_cast<uint64_t>(start)) + "-" +
           std::to_string(static_cast<uint64_t>(end));
  }
  bool operator==(const Range&) const = default;
};

// The range from the smaller to the larger value.
template <std::unsigned_integral T>
Range<T> NewRange(T a, T b) {
  return a <= b ? Range<T>{a, b} : Range<T>{b, a};
}

// The base error of a list with too many items, for `Is` tests: "intRanges error".
const Error& ErrIntRanges();

namespace detail {
// Parses one item into (start, end), start <= end, each at most `max`.
Result<std::pair<uint64_t, uint64_t>> ParseRangeItem(std::string_view text, uint64_t max);
// Splits a list text into its items (empty items dropped), enforcing the item limit; an
// empty result means the empty list.
Result<std::vector<std::string_view>> SplitRangeList(std::string_view text);
}  // namespace detail

template <std::unsigned_integral T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> ranges) : ranges_(std::move(ranges)) {}

  // True when the list is empty or any range holds the value.
  bool Check(T value) const {
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const auto& r) { return r.Contains(value); });
  }

  // Calls fn(value) for every value of every range, in list order and ascending, until fn
  // returns false. The largest value of T ends its range without wrapping.
  template <typename Fn>
  void Range(Fn&& fn) const {
    for (const auto& r : ranges_) {
      for (T value = r.start;; ++value) {
        if (!fn(value)) return;
        if (value == r.end) break;
      }
    }
  }

  // Turns the list into its union: disjoint, non-adjacent ranges sorted by start.
  IntRanges& Merge() {
    if (ranges_.empty()) return *this;
    std::sort(ranges_.begin(), ranges_.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    size_t last = 0;
    for (size_t i = 1; i < ranges_.size(); ++i) {
      const auto& next = ranges_[i];
      if (ranges_[last].end != std::numeric_limits<T>::max() &&
          static_cast<T>(ranges_[last].end + 1) < next.start) {
        ranges_[++last] = next;
      } else {
        ranges_[last].end = std::max(ranges_[last].end, next.end);
      }
    }
    ranges_.resize(last + 1);
    return *this;
  }

  // "*" for the empty list, else the ranges joined with "/".
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (const auto& r : ranges_) {
      if (!out.empty()) out += '/';
      out += r.String();
    }
    return out;
  }

  const std::vector<utils::Range<T>>& Ranges() const { return ranges_; }
  size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  const utils::Range<T>& operator[](size_t i) const { return ranges_[i]; }
  void push_back(utils::Range<T> r) { ranges_.push_back(r); }
  bool operator==(const IntRanges&) const = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

// One item: "" gives 0-0, "a" gives a-a, "a-b" the range between them.
template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  auto item = detail::ParseRangeItem(text, std::numeric_limits<T>::max());
  if (!item) return Fail(item.error());
  return Range<T>{static_cast<T>(item->first), static_cast<T>(item->second)};
}

// A list text (see the top of this file).
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto items = detail::SplitRangeList(text);
  if (!items) return Fail(items.error());
  IntRanges<T> ranges;
  for (std::string_view item : *items) {
    auto r = NewUnsignedRange<T>(item);
    if (!r) return Fail(r.error());
    ranges.push_back(*r);
  }
  return ranges;
}

// One item per text, empty texts skipped, no count limit.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& texts) {
  IntRanges<T> ranges;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    auto r = NewUnsignedRange<T>(text);
    if (!r) return Fail(r.error());
    ranges.push_back(*r);
  }
  return ranges;
}

}  // namespace tessik::utils
