#pragma once
// Moves the engine's default workers and the calling thread into a test's network namespace
// for the life of the value, so that every socket the engine opens (listeners, dials) lives
// there; they return to their own namespace afterwards.

#include <vector>

#include "testing/netns.h"

namespace tessik::testing {

class WorkersInNamespace {
 public:
  explicit WorkersInNamespace(const NetNs& ns);
  ~WorkersInNamespace();
  WorkersInNamespace(const WorkersInNamespace&) = delete;
  WorkersInNamespace& operator=(const WorkersInNamespace&) = delete;
  bool Ok() const { return ok_; }

 private:
  std::vector<int> saved_;  // the workers' own namespaces, by worker index
  int savedCaller_ = -1;
  bool ok_ = true;
};

}  // namespace tessik::testing
