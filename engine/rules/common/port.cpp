#include "rules/common/port.h"

namespace tessik::rules::common {

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter,
                                      constant::RuleType ruleType) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges) {
    const Error& cause = ranges.error();
    auto both = Error::Join({ErrPayloadRule(), cause});
    return Fail(Error::WithCause(fmt::format("{}, {}", ErrPayloadRule(), cause), *both));
  }
  if (ranges->empty()) return Fail(ErrPayloadRule());
  return std::make_shared<Port>(std::string(port), ruleType, std::move(*ranges),
                                std::move(adapter));
}

bool Port::MatchMetadata(const constant::Metadata& metadata) const {
  uint16_t value = 0;
  switch (ruleType_) {
    case constant::RuleType::SrcPort:
      value = metadata.SrcPort;
      break;
    case constant::RuleType::InPort:
      value = metadata.InPort;
      break;
    default:
      value = metadata.DstPort;
      break;
  }
  return portRanges_.Check(value);
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string adapter) {
  auto ranges = utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return Fail(Error::Wrap(ranges.error(), "parse DSCP rule fail"));
  for (const auto& r : ranges->Ranges()) {
    if (r.start > 63 || r.end > 63) return Fail("DSCP couldn't be negative or exceed 63");
  }
  return std::make_shared<DSCP>(std::move(*ranges), std::string(payload), std::move(adapter));
}

}  // namespace tessik::rules::common
