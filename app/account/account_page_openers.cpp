#include "account/account_page_openers.h"

#include <map>

namespace tessik::app::account {

namespace {

std::map<std::string, AccountPageOpener>& openers() {
  static std::map<std::string, AccountPageOpener> table;
  return table;
}

}  // namespace

void setAccountPageOpener(const std::string& titleKey, AccountPageOpener opener) {
  openers()[titleKey] = std::move(opener);
}

bool openAccountPage(const std::string& titleKey, const AccountPageContext& context) {
  const auto it = openers().find(titleKey);
  if (it == openers().end() || !it->second) return false;
  return it->second(context);
}

}  // namespace tessik::app::account
