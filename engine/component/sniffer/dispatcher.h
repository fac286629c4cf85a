#pragma once
// The sniffer dispatcher: decides per connection whether sniffing is worth doing (force and
// skip lists, pure-IP and DNS-mapping switches), runs the protocol sniffers on a stream's
// first bytes or wraps a UDP flow's sender with the QUIC sniffer, and writes an accepted name
// into the metadata. A destination that keeps failing is skipped for ten minutes.
//
// One dispatcher per applied configuration, shared by every connection task: its fields are
// read-only after construction and the failure cache locks itself.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/lru/lru_cache.h"
#include "common/net/stream_wrappers.h"
#include "component/sniffer/sniffer.h"
#include "constant/rule.h"
#include "constant/sniffer/sniffer.h"

namespace tessik::sniffer {

struct SnifferConfig {
  bool OverrideDest = false;
  utils::IntRanges<uint16_t> Ports;  // empty: the kind's default port
};

struct Config {
  bool Enable = false;
  std::map<constant::sniffer::Type, SnifferConfig> Sniffers;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> ForceDomain;
  std::vector<std::shared_ptr<const constant::IpMatcher>> SkipSrcAddress;
  std::vector<std::shared_ptr<const constant::IpMatcher>> SkipDstAddress;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// Waits of the dispatcher and the failure cache's clock; tests shorten and fake them.
struct DispatcherTiming {
  std::chrono::steady_clock::duration peekTimeout = std::chrono::seconds(1);
  lru::Clock clock;  // none: the system clock
};

class Dispatcher {
 public:
  // Failures counted per destination before it is skipped, and how long an entry lives.
  static constexpr uint8_t kMaxFailures = 6;
  static constexpr int64_t kFailureTtlSeconds = 600;
  static constexpr int kFailureCacheSize = 128;

  Dispatcher(Config config, DispatcherTiming timing);

  // Sniffs a stream connection's first bytes; true when the metadata now carries a sniffed
  // name. Peeked bytes stay in the connection's buffer. A client that sends nothing within the
  // peek time-out has its connection closed.
  Task<bool> TCPSniff(net::BufferedConn& conn, constant::Metadata& metadata);
  // The sender for a UDP flow whose first packet this is: the given one, or a sniffing sender
  // around it.
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapter& packet,
                                     constant::PacketSenderPtr sender);

  bool Enabled() const { return enable_; }

 private:
  struct Entry {
    constant::sniffer::Type kind;
    std::shared_ptr<Sniffer> sniffer;
    SnifferConfig config;
  };
  friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(Config, DispatcherTiming);

  bool ShouldSniff(const constant::Metadata& metadata) const;
  bool ForceDomainMatches(const std::string& host) const;
  using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
  static bool MayReplace(const std::string& name, const DomainMatchers& skipDomain);
  static void ApplyDomain(constant::Metadata& metadata, const std::string& name, bool override);
  void CountFailure(const std::string& key);
  Task<Result<std::string>> SniffDomain(net::BufferedConn& conn, constant::Metadata& metadata);

  bool enable_;
  std::vector<Entry> sniffers_;  // in kind order
  std::vector<std::shared_ptr<const constant::DomainMatcher>> forceDomain_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> skipSrcAddress_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> skipDstAddress_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> skipDomain_;
  lru::LruCache<std::string, uint8_t> skipList_;
  bool forceDnsMapping_;
  bool parsePureIp_;
  std::chrono::steady_clock::duration peekTimeout_;
};

// Builds the sniffers of every configured kind. A kind the sniffers refuse logs
// "Sniffer name[<kind>] is error" and fails with "unsupported sniffer".
Result<std::shared_ptr<Dispatcher>> NewDispatcher(Config config, DispatcherTiming timing = {});

// A host name by the usual rules: letters, digits, "-" and "_" in dot-separated labels of 1 to
// 63 bytes, no label starting or ending with "-", at most 253 bytes (254 with a final dot),
// not digits only.
bool IsDomainName(std::string_view name);

}  // namespace tessik::sniffer
