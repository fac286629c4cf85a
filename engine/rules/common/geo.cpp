#include "rules/common/geo.h"

#include <atomic>

namespace tessik::rules::common {

namespace {

class Unavailable final : public GeoData {
 public:
  Status InitGeoIP() override { return Fail("geo data is not available"); }
  Status InitGeoSite() override { return Fail("geo data is not available"); }
  Status InitASN() override { return Fail("geo data is not available"); }
  bool GeodataMode() const override { return false; }
  Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPMatcher(std::string_view) override {
    return Fail("geo data is not available");
  }
  Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteMatcher(std::string_view) override {
    return Fail("geo data is not available");
  }
  std::vector<std::string> LookupCode(const net::IpAddr&) override { return {}; }
  ASNRecord LookupASN(const net::IpAddr&) override { return {}; }
};

std::atomic<std::shared_ptr<GeoData>>& GeoSlot() {
  static std::atomic<std::shared_ptr<GeoData>> slot{std::make_shared<Unavailable>()};
  return slot;
}

// Bumped by every install, after the slot holds the new value.
std::atomic<uint64_t> installs{1};

std::atomic<std::shared_ptr<const FakeBroadcastTest>>& BroadcastSlot() {
  static std::atomic<std::shared_ptr<const FakeBroadcastTest>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<GeoData> CurrentGeoData() {
  return GeoSlot().load();
}

GeoData& LocalGeoData() {
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<GeoData> held;
  const uint64_t now = installs.load(std::memory_order_acquire);
  if (seen != now) {
    held = GeoSlot().load();
    seen = now;
  }
  return *held;
}

void SetGeoData(std::shared_ptr<GeoData> data) {
  if (!data) data = std::make_shared<Unavailable>();
  GeoSlot().store(std::move(data));
  installs.fetch_add(1, std::memory_order_acq_rel);
}

void SetFakeBroadcastTest(FakeBroadcastTest test) {
  BroadcastSlot().store(test ? std::make_shared<const FakeBroadcastTest>(std::move(test))
                             : nullptr);
}

bool IsFakeBroadcastIP(const net::IpAddr& ip) {
  auto test = BroadcastSlot().load();
  return test && (*test)(ip);
}

}  // namespace tessik::rules::common
