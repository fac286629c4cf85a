#include "model/bounded_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tessik::app {
namespace {

std::vector<std::string> itemsOf(const BoundedList<std::string>& list) {
  return {list.begin(), list.end()};
}

// Copies share their chunks, so every list is checked against a plain one built alongside:
// across chunk ends, past the capacity, and while copies of one list append apart.
TEST(BoundedList, CopiesAppendApartAcrossChunks) {
  for (std::size_t capacity : {1u, 3u, 63u, 64u, 65u, 130u, 1000u, 0u}) {
    SCOPED_TRACE(capacity);
    BoundedList<std::string> list(capacity);
    std::deque<std::string> expected;
    for (int i = 0; i < 300; ++i) {
      const BoundedList<std::string> before = list;
      const std::vector<std::string> beforeItems = itemsOf(before);
      // A copy that appends first writes into the shared chunk; the list itself then appends
      // something else after the same items.
      const auto branch = before.added("branch " + std::to_string(i));
      list.add("item " + std::to_string(i));
      expected.push_back("item " + std::to_string(i));
      if (capacity != 0 && expected.size() > capacity) expected.pop_front();

      ASSERT_EQ(itemsOf(list), std::vector<std::string>(expected.begin(), expected.end()));
      ASSERT_EQ(itemsOf(before), beforeItems);
      ASSERT_EQ(branch.back(), "branch " + std::to_string(i));
      ASSERT_EQ(branch.size(), list.size());
      if (branch.size() > 1) {
        ASSERT_EQ(branch[branch.size() - 2], beforeItems.back());
      }
      ASSERT_EQ(list.back(), expected.back());
      ASSERT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(list.size()));
    }
  }
}

}  // namespace
}  // namespace tessik::app
