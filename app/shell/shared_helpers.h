#pragma once

// Small helpers the screens share: the spacing of a row of action buttons and the membership
// toggle of selection sets.

#include <set>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tessik::app::shell {

// An empty space of this width in a row.
struct RowGap {
  int width = 0;
  friend bool operator==(const RowGap&, const RowGap&) = default;
};

template <class View>
using RowItem = std::variant<View, RowGap>;

// The width after the last view of a row, which keeps it off the window's edge.
inline constexpr int kRowTrailingGap = 8;

// The views with a gap of `gap` between neighbours and one of kRowTrailingGap after the last;
// an empty row holds only that trailing gap.
template <class View>
std::vector<RowItem<View>> joinWithSpacing(std::vector<View> views, int gap = 4) {
  std::vector<RowItem<View>> row;
  row.reserve(views.size() * 2 + 1);
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i != 0) row.emplace_back(RowGap{gap});
    row.emplace_back(std::move(views[i]));
  }
  row.emplace_back(RowGap{kRowTrailingGap});
  return row;
}

// Removes `value` when the set holds it, else adds it.
template <class Set, class Value>
requires requires(Set& s, const Value& v) {
  s.find(v);
  s.erase(s.find(v));
  s.insert(v);
}
void toggleInSet(Set& set, const Value& value) {
  if (auto it = set.find(value); it != set.end()) {
    set.erase(it);
  } else {
    set.insert(value);
  }
}

}  // namespace tessik::app::shell
