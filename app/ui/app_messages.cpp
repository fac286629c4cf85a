#include "ui/app_messages.h"

#include <map>
#include <string>

namespace tessik::app::ui::messages {

namespace {
std::string& catalogueName() {
  static std::string name = "en";
  return name;
}
}  // namespace

void loadAppMessages(const std::string& localeName) {
  catalogueName() = localeName;
}

const std::string& currentCatalogue() {
  return catalogueName();
}

QString text(std::string_view key) {
  static const std::map<std::string, const char*, std::less<>> english{
      {"dashboard", "Home"},
      {"resources", "Resources"},
      {"logs", "Logs"},
      {"more", "More"},
      {"plans", "Plans"},
      {"profile", "Profile"},
      {"profileDesc", "My Profile"},
      {"resourcesDesc", "External resource related info"},
      {"logsDesc", "Log capture records"},
      {"plansDesc", "Subscription Plans"},
      {"moreDesc", "Quick links and more features"},
      {"settings", "Settings"},
      {"tools", "Tools"},
      {"show", "Show"},
      {"tun", "TUN"},
      {"systemProxy", "System proxy"},
      {"autoLaunch", "Auto launch"},
      {"copyEnvVar", "Copying environment variables"},
      {"exit", "Exit"},
      {"noNetwork", "No network"},
      {"alreadyTraffic", "Used"},
      {"expirationTime", "Expiration time"},
      {"expired", "Expired"},
      {"noExpired", "Infinite"},
      {"checkUpdate", "Check for updates"},
      {"checkUpdateError", "The current application is already the latest version"},
      {"newVersion", "New version"},
      {"newVersionAvailable", "New version available"},
      {"newVersionReleased", "New version released"},
      {"discoverNewVersion", "Discover the new version"},
      {"forceUpdateTitle", "Forced update required"},
      {"goDownload", "Go to download"},
      {"cancel", "Cancel"},
      {"unableToOpenLink", "Unable to open link"},
      {"updateApiNoDownloadLink", "Update API did not provide download link for %1 platform"},
      {"checkError", "Check error"},
      {"checkingSubscription", "Getting line..."},
      {"addRule", "Add rule"},
      {"editRule", "Edit rule"},
      {"ruleType", "Rule type"},
      {"content", "Content"},
      {"ruleTarget", "Rule target"},
      {"ruleName", "Rule name"},
      // The screens without an account.
      {"add", "Add"},
      {"addedRules", "Added rules"},
      {"applyToSubscription", "Apply to subscription"},
      {"confirm", "Confirm"},
      {"confirmReturn", "Return"},
      {"connections", "Connections"},
      {"delete", "Delete"},
      {"deleteTip", "Are you sure you want to delete the current {0}?"},
      {"direct", "Direct"},
      {"download", "Download"},
      {"edit", "Edit"},
      {"emptyTip", "{0} cannot be empty"},
      {"existsTip", "Current {0} already exists"},
      {"global", "Global"},
      {"host", "Host"},
      {"importFile", "Import from file"},
      {"importFromURL", "Import from URL"},
      {"intranetIP", "Intranet IP"},
      {"key", "Key"},
      {"latencyTest", "Latency test"},
      {"list", "List"},
      {"loading", "Loading..."},
      {"loadingFailed", "Loading failed"},
      {"name", "Name"},
      {"networkConnectionFailed", "Network connection failed, please check your network settings"},
      {"networkRequestFailed", "Network request failed"},
      {"noAvailable", "Not available"},
      {"noData", "No data"},
      {"noPlan",
       "You currently do not have a valid subscription package, please purchase after use"},
      {"noProxy", "No proxy"},
      {"nodeSelection", "Node selection"},
      {"none", "none"},
      {"nullProfileDesc", "No profile, please add a profile"},
      {"outboundMode", "Outbound mode"},
      {"profileParseErrorDesc", "Profile parse error"},
      {"profileUrlInvalidValidationDesc", "Please input a valid profile URL"},
      {"profileUrlNullValidationDesc", "Please input the profile URL"},
      {"profiles", "Profiles"},
      {"proxies", "Proxies"},
      {"proxyChains", "Proxy chains"},
      {"proxyGroup", "Proxy group"},
      {"remove", "Remove"},
      {"requestTimeout", "Request timeout, please check your network connection and try again"},
      {"requests", "Requests"},
      {"reset", "Reset"},
      {"resetPageChangesTip", "The current page has changes. Are you sure you want to reset?"},
      {"rule", "Smart"},
      {"save", "Save"},
      {"script", "Script"},
      {"scriptAppliedToSubscription", "Script applied to the subscription"},
      {"scriptRemovedFromSubscription", "Script removed from the subscription"},
      {"search", "Search"},
      {"selectAll", "Select all"},
      {"start", "Start"},
      {"stop", "Stop"},
      {"submit", "Submit"},
      {"time", "Time"},
      {"tip", "tip"},
      {"traffic", "Traffic"},
      {"trafficUsage", "Traffic usage"},
      {"update", "Update"},
      {"url", "URL"},
      {"value", "Value"},
  };
  const auto it = english.find(key);
  if (it != english.end()) return QString::fromUtf8(it->second);
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace tessik::app::ui::messages
