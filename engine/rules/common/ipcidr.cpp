#include "rules/common/ipcidr.h"

namespace tessik::rules::common {

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter,
                                          std::initializer_list<IPCIDROption> options) {
  auto prefix = net::Prefix::Parse(s);
  if (!prefix) return Fail(ErrPayloadRule());
  auto rule = std::make_shared<IPCIDR>(*prefix, std::move(adapter));
  for (const auto& option : options) option.Apply(*rule);
  return rule;
}

bool IPCIDR::MatchIP(const net::IpAddr& ip) const {
  // Contains ignores the zone.
  return ip.Is4In6() ? ipnet_.Contains(ip.Unmap()) : ipnet_.Contains(ip);
}

Task<constant::RuleMatch> IPCIDR::Match(constant::Metadata& metadata,
                                        constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) co_await helper.ResolveIP();
  if (!MatchIP(isSourceIP_ ? metadata.SrcIP : metadata.DstIP)) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

constant::ImmediateMatch IPCIDR::TryMatch(constant::Metadata& metadata,
                                          const constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) {
    return constant::ImmediateMatch::Wait();
  }
  return constant::ImmediateMatch::Of(MatchIP(isSourceIP_ ? metadata.SrcIP : metadata.DstIP),
                                      adapter_);
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter,
                                              bool isSrc, bool noResolveIP) {
  auto prefix = net::Prefix::Parse(payload);
  if (!prefix) return Fail(ErrPayloadRule());
  const auto bytes = prefix->Addr().Bytes();
  return std::make_shared<IPSuffix>(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                    prefix->Bits(), std::string(payload), std::move(adapter), isSrc,
                                    noResolveIP);
}

bool IPSuffix::MatchIP(const net::IpAddr& raw) const {
  if (!raw.IsValid()) return false;
  const net::IpAddr ip = raw.Unmap();
  const auto bytes = ip.Bytes();
  if (bytes.size() != ipBytes_.size()) return false;
  const size_t whole = static_cast<size_t>(bits_) / 8;
  const size_t n = bytes.size();
  for (size_t i = 0; i < whole; ++i) {
    if (bytes[n - 1 - i] != ipBytes_[n - 1 - i]) return false;
  }
  if (const int rest = bits_ % 8; rest != 0) {
    const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
    if ((bytes[n - 1 - whole] & mask) != (ipBytes_[n - 1 - whole] & mask)) return false;
  }
  return true;
}

Task<constant::RuleMatch> IPSuffix::Match(constant::Metadata& metadata,
                                          constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) co_await helper.ResolveIP();
  if (!MatchIP(isSourceIP_ ? metadata.SrcIP : metadata.DstIP)) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

constant::ImmediateMatch IPSuffix::TryMatch(constant::Metadata& metadata,
                                            const constant::RuleMatchHelper& helper) {
  if (MustResolve(metadata, helper, noResolveIP_, isSourceIP_)) {
    return constant::ImmediateMatch::Wait();
  }
  return constant::ImmediateMatch::Of(MatchIP(isSourceIP_ ? metadata.SrcIP : metadata.DstIP),
                                      adapter_);
}

}  // namespace tessik::rules::common
