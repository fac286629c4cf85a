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
      // The common controls.
      {"dismiss", "Dismiss"},
      {"back", "Back"},
      {"close", "Close"},
      {"tip", "Tip"},
      {"confirm", "Confirm"},
      {"submit", "Submit"},
      {"reset", "Reset"},
      {"key", "Key"},
      {"value", "Value"},
      {"items", "Items"},
      {"emptyTip", "Cannot be empty"},
      {"existsTip", "Current data already exists"},
      {"noData", "No data"},
      {"add", "Add"},
      {"edit", "Edit"},
      {"delete", "Delete"},
      {"selectAll", "Select all"},
      {"resetPageChangesTip",
       "The current page has changes. Are you sure you want to reset?"},
      // Profiles.
      {"profiles", "Profiles"},
      {"addProfile", "Add profile"},
      {"editProfile", "Edit profile"},
      {"url", "URL"},
      {"name", "Name"},
      {"download", "Download"},
      {"importFromFile", "Import from file"},
      {"update", "Update"},
      {"updating", "Updating..."},
      {"remove", "Remove"},
      {"save", "Save"},
      {"autoUpdateInterval", "Auto update interval (minutes)"},
      {"nullProfileDesc", "No profile, Please add a profile"},
      {"deleteProfileTip", "Sure you want to delete the current profile?"},
      {"lastUpdate", "Last update"},
      {"emptyUrlTip", "Please enter a subscription URL"},
      {"invalidUrlTip", "Please enter a valid http or https URL"},
      {"profileEmptyTip", "The subscription answered nothing"},
      {"profileNotTextTip", "The file is not a profile"},
      {"profileIsWebPageTip", "The subscription answered a web page, not a profile"},
      {"downloadTimedOutTip", "The download took longer than %1 s"},
      {"profileTooLargeTip", "The profile is larger than %1 MiB"},
      {"downloadStatusTip", "The server answered with status %1"},
      {"fileReadTip", "Cannot read %1"},
      {"profileAdded", "Profile added"},
      {"profileUpdated", "Profile updated"},
      // Rules, scripts and resources.
      {"addedRules", "Added rules"},
      {"ruleTargetEmptyTip", "The rule names no target"},
      {"ruleTargetMissingTip", "No proxy or group is named %1"},
      {"script", "Script"},
      {"addScript", "Add script"},
      {"scriptName", "Script name"},
      {"editScript", "Edit script"},
      {"applyScript", "Use for the current profile"},
      {"noScript", "No script"},
      {"scriptSaved", "Script saved"},
      {"deleteScriptTip", "Sure you want to delete this script?"},
      {"geoData", "Geo data"},
      {"externalResources", "External resources"},
      {"updateGeoData", "Update"},
      {"geoDataUpdated", "Geo data updated"},
      // Home, proxies, connections.
      {"proxies", "Proxies"},
      {"proxyGroups", "Proxy groups"},
      {"delayTest", "Delay test"},
      {"timeout", "Timeout"},
      {"connections", "Connections"},
      {"requests", "Requests"},
      {"host", "Host"},
      {"proxyChains", "Proxy chains"},
      {"rule", "Rule"},
      {"global", "Global"},
      {"direct", "Direct"},
      {"traffic", "Traffic"},
      {"startTime", "Start time"},
      {"closeConnection", "Close connection"},
      {"closeAllConnections", "Close all connections"},
      {"outboundMode", "Outbound mode"},
      {"start", "Start"},
      {"stop", "Stop"},
      {"noPlan", "No valid plan"},
      {"node", "Node"},
      {"noProxy", "No proxy"},
      {"trafficUsage", "Traffic usage"},
      {"intranetIp", "Intranet IP"},
      {"searchLogs", "Search logs"},
      {"noLogs", "No logs yet"},
      {"feature", "Feature"},
      {"rules", "Rules"},
  };
  const auto it = english.find(key);
  if (it != english.end()) return QString::fromUtf8(it->second);
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace tessik::app::ui::messages
