#pragma once
// `LoadBalance` ("load-balance"): spreads connections over the members alive for the group's
// test URL.
//  - "consistent-hashing": one site (registrable domain, or address) keeps its member while
//    that member lives;
//  - "round-robin": members take turns;
//  - "sticky-sessions": a source address and site keep their member for up to 10 minutes.
// When no member is alive every strategy answers the first member.

#include <functional>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"

namespace tessik::outboundgroup {

using strategyFn =
    std::function<constant::ProxyPtr(const ProxyList&, const constant::Metadata*, bool touch)>;

// The published jump consistent hash: a bucket in [0, buckets) (0 when buckets < 1).
int32_t jumpHash(uint64_t key, int32_t buckets);
// The site of a connection: an IP-literal host as is, else its registrable domain; failing
// that the destination address; else "".
std::string getKey(const constant::Metadata* metadata);
// The source address immediately followed by the site.
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);

strategyFn strategyConsistentHashing(std::string url);
strategyFn strategyRoundRobin(std::string url);
// `now` gives nanoseconds since 1970 (tests replace it), as do the cache's entry ages.
strategyFn strategyStickySessions(
    std::string url,
    std::function<std::chrono::system_clock::time_point()> now = &std::chrono::system_clock::now);

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupBaseParts parts, const GroupCommonOption& option, strategyFn strategy);

  // Not shown in its JSON form: the member a connection without metadata would take.
  std::string Now() override;
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(
      context::ContextPtr ctx, constant::MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, constant::MetadataPtr metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<constant::JSONFields> MarshalFields() const override;

 private:
  constant::ProxyPtr pick(const constant::Metadata* metadata, bool touch) const;

  const bool disableUDP_;
  const strategyFn strategy_;
  const std::string testUrl_;
  const std::string expectedStatus_;
};

// "unsupported strategy: <strategy>" for a name outside the three.
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    ProviderList providers,
                                                    const std::string& strategy);

}  // namespace tessik::outboundgroup
