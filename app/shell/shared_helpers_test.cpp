#include "shell/shared_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace tessik::app::shell {
namespace {

using Row = std::vector<RowItem<std::string>>;

TEST(SharedHelpers, JoinWithSpacing) {
  const struct {
    const char* what;
    std::vector<std::string> views;
    int gap;
    Row expected;
  } cases[] = {
      {"empty row", {}, 4, {RowGap{8}}},
      {"one view", {"save"}, 4, {"save", RowGap{8}}},
      {"default gap between three",
       {"undo", "redo", "save"},
       4,
       {"undo", RowGap{4}, "redo", RowGap{4}, "save", RowGap{8}}},
      // The trailing space does not follow the gap.
      {"wider gap", {"a", "b"}, 12, {"a", RowGap{12}, "b", RowGap{8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.gap == 4 ? joinWithSpacing(c.views) : joinWithSpacing(c.views, c.gap), c.expected);
  }
}

TEST(SharedHelpers, ToggleInSet) {
  std::set<int> selected{1, 3};
  toggleInSet(selected, 2);
  EXPECT_EQ(selected, (std::set<int>{1, 2, 3}));
  toggleInSet(selected, 3);
  EXPECT_EQ(selected, (std::set<int>{1, 2}));
  // Twice with the same value: as it was.
  const auto before = selected;
  toggleInSet(selected, 7);
  toggleInSet(selected, 7);
  EXPECT_EQ(selected, before);

  std::unordered_set<std::string> names;
  toggleInSet(names, std::string("a"));
  toggleInSet(names, std::string("a"));
  toggleInSet(names, std::string("b"));
  EXPECT_EQ(names, (std::unordered_set<std::string>{"b"}));
}

}  // namespace
}  // namespace tessik::app::shell
