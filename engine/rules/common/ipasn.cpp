#include "rules/common/ipasn.h"

#include "log/log.h"

namespace tessik::rules::common {

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool isSrc,
                                      bool noResolveIP) {
  if (auto st = CurrentGeoData()->InitASN(); !st) {
    log::Errorln("can't initial ASN: {}", st.error());
    return Fail(st.error());
  }
  return std::make_shared<ASN>(std::string(asn), std::move(adapter), isSrc, noResolveIP);
}

Task<constant::RuleMatch> ASN::Match(constant::Metadata& metadata,
                                     constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) co_await helper.ResolveIP();
  co_return Decide(metadata).ToRuleMatch();
}

constant::ImmediateMatch ASN::TryMatch(constant::Metadata& metadata,
                                       const constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) {
    return constant::ImmediateMatch::Wait();
  }
  return Decide(metadata);
}

constant::ImmediateMatch ASN::Decide(constant::Metadata& metadata) const {
  const net::IpAddr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) return constant::ImmediateMatch::Miss();
  const auto record = LocalGeoData().LookupASN(ip.Unmap());
  (isSourceIP_ ? metadata.SrcIPASN : metadata.DstIPASN) = record.number + " " + record.organisation;
  return constant::ImmediateMatch::Of(record.number == asn_, adapter_);
}

}  // namespace tessik::rules::common
