#pragma once
// A base for the test proxies: no group to unwrap, no adapter behind them, and no delay
// history, which none of the tests that dial through them read.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/adapters.h"

namespace tessik::testing {

class ProxyStub : public constant::Proxy {
 public:
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
};

}  // namespace tessik::testing
