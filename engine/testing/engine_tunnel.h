#pragma once
// The engine's own tunnel for end-to-end listener tests: running, with the stand-in DIRECT,
// REJECT and PASS adapters and the rules given (MATCH,DIRECT last). Process-wide while alive.

#include <memory>
#include <string>
#include <vector>

#include "constant/adapters.h"

namespace tessik::testing {

class EngineTunnel {
 public:
  struct Rule {
    std::string type, payload, target;
  };
  explicit EngineTunnel(const std::vector<Rule>& rules = {});
  ~EngineTunnel();
  EngineTunnel(const EngineTunnel&) = delete;
  EngineTunnel& operator=(const EngineTunnel&) = delete;

  // The tunnel as listeners take it.
  std::shared_ptr<constant::Tunnel> Ptr() const;
};

// The engine's tunnel as listeners take it.
std::shared_ptr<constant::Tunnel> DefaultTunnel();

}  // namespace tessik::testing
