#pragma once
// `Proxy`: what the tunnel, the groups, the providers and the core's actions hold for every
// outbound adapter and group. It does everything its adapter does and adds liveness and
// latency: an overall alive flag with the last 10 results, and the same per test URL. Its
// `URLTest` is the engine's one latency measurement.
//
// Thread-safe: any number of tasks may test and read one proxy at once (alive flags are
// atomic, each history has its own lock, the per-URL table is a concurrent table).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/queue/queue.h"
#include "common/xsync/map.h"
#include "constant/adapters.h"
#include "constant/json_fields.h"

namespace tessik::adapter {

// Results kept per history.
inline constexpr size_t kDelayHistoryLen = 10;

// The unified-delay switch: when on, a test measures only a second request on the connection
// the first one opened (the dial and the handshakes are left out). Off at start-up.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

// Called by every URL test with (test URL, proxy name, delay in ms; 0 when the test failed).
// Installed once by the core program; empty uninstalls. Thread-safe.
using DelayHook =
    std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetDelayHook(DelayHook hook);

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(std::shared_ptr<constant::ProxyAdapter> adapter);

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  std::string Addr() const override { return adapter_->Addr(); }
  bool AliveForTestUrl(std::string_view url) const override;
  Status Close() override { return adapter_->Close(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  // The adapter's JSON with the proxy's keys set, all keys in sorted order; HTML-safe.
  Result<std::string> MarshalJSON() const override;
  // MarshalJSON's text, written straight into `out` (it is HTML-safe already).
  Status AppendJSON(std::string& out) const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  // One HEAD request to `url` through the adapter; the delay (ms, capped at 65535) or the
  // failure. A status outside `expected` is no error here but counts as a failure of the URL's
  // own state. Every test is recorded and reported to the delay hook.
  Task<Result<uint16_t>> URLTest(context::ContextPtr ctx, std::string url,
                                 utils::IntRanges<uint16_t> expected) override;
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

  // The overall flag.
  bool Alive() const { return alive_.load(); }

 private:
  struct internalProxyState {
    std::atomic<bool> alive{true};
    queue::Queue<constant::DelayHistory> history{kDelayHistoryLen};
  };
  using StatePtr = std::shared_ptr<internalProxyState>;

  void Record(const std::string& url, uint16_t delay, bool alive, bool satisfied);
  // The entry's fields, the live ones (alive, extra, history) given by the caller.
  Result<constant::JSONFields> Fields(std::string alive, std::string extra,
                                      std::string history) const;
  void AppendLive(std::string& out, size_t slot) const;

  // The entry of an adapter whose fields never change, written once with the live values left
  // out: fixed_[0, cuts_[0]) live[0] fixed_[cuts_[0], cuts_[1]) ... up to the end. A list of
  // thousands of proxies then neither sorts nor quotes the same keys again on every request,
  // and reads one buffer per entry.
  static constexpr size_t kLiveSlots = 3;
  std::string fixed_;                        // empty: the entry is written whole every time
  std::array<uint32_t, kLiveSlots> cuts_{};  // ascending
  std::array<uint8_t, kLiveSlots> live_{};   // the slot of Fields' live argument at each cut

  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::atomic<bool> alive_{true};
  queue::Queue<constant::DelayHistory> history_{kDelayHistoryLen};
  mutable xsync::Map<std::string, StatePtr> extra_;
  // Set once a test was recorded (history_ and extra_ hold entries from then on).
  std::atomic<bool> tested_{false};
};

// A test's elapsed time as its delay in whole milliseconds, at least 1 (0 marks a failed test);
// a test slower than 65535 ms reads as 65535, never as a wrapped small value.
uint16_t DelayMillis(std::chrono::steady_clock::duration elapsed);

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter);

// The metadata of a test destination: the URL's host (an IP literal as DstIP) and its port,
// or 80 for http and 443 for https; any other scheme without a port fails with
// "<url> scheme not Support".
Result<constant::MetadataPtr> urlToMetadata(std::string_view url);

}  // namespace tessik::adapter
