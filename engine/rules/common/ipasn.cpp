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
  if (!noResolveIP_ && !isSourceIP_ && helper.ResolveIP) co_await helper.ResolveIP();
  const net::IpAddr& ip = isSourceIP_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) co_return constant::RuleMatch{};
  const auto record = CurrentGeoData()->LookupASN(ip.Unmap());
  (isSourceIP_ ? metadata.SrcIPASN : metadata.DstIPASN) = record.number + " " + record.organisation;
  if (record.number != asn_) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

}  // namespace tessik::rules::common
