#include "model/enums.h"

#include <algorithm>

#include "model/json.h"
#include "model/panel_records.h"

namespace tessik::app {

std::string ruleActionText(RuleAction action) {
  std::string text(enumName(action));
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

std::optional<GroupType> groupTypeFromName(std::string_view name) {
  return enumFromName<GroupType>(name);
}

std::string_view dnsProviderPath(DnsProvider provider) {
  switch (provider) {
    case DnsProvider::aliDns:
      return "/resolve";
    case DnsProvider::cloudflare:
      return "/dns-query";
  }
  return {};
}

std::string_view planFilterTextKey(PlanFilter filter) {
  switch (filter) {
    case PlanFilter::all:
      return "all";
    case PlanFilter::periodic:
      return "periodic";
    case PlanFilter::onetime:
      return "oneTimePrice";
  }
  return {};
}

bool planInFilter(const Plan& plan, PlanFilter filter) {
  const bool periodic = plan.monthPrice || plan.quarterPrice || plan.halfYearPrice ||
                        plan.yearPrice || plan.twoYearPrice || plan.threeYearPrice;
  switch (filter) {
    case PlanFilter::all:
      return true;
    case PlanFilter::periodic:
      return periodic;
    case PlanFilter::onetime:
      return !periodic && (plan.onetimePrice || plan.resetPrice);
  }
  return false;
}

std::string_view leaveActionTextKey(LeaveAction action) {
  switch (action) {
    case LeaveAction::cancel:
      return "continuePayment";
    case LeaveAction::leave:
      return "cancelPayment";
    case LeaveAction::paid:
      return "paymentCompleted";
  }
  return {};
}

GroupType groupTypeFromConfigText(std::string_view text) {
  for (std::size_t i = 0; i < groupTypeConfigTexts.size(); ++i) {
    if (groupTypeConfigTexts[i] == text) return static_cast<GroupType>(i);
  }
  throw ReadError("`" + std::string(text) +
                  "` is not one of the supported values: " + joinTexts(groupTypeConfigTexts));
}

}  // namespace tessik::app
