#pragma once

// The last step of building the engine configuration: everything the user controls in the app
// overwrites the profile (ports, mode, TUN, DNS, hosts, provider paths ...), and the rules added
// in the app go ahead of the profile's own. A pure function of its input; run off the event
// loop.

#include <string>
#include <vector>

#include "core/async.h"
#include "model/korvex_config.h"
#include "model/profile.h"
#include "model/view_states.h"

namespace tessik::app {

struct MakeRealProfileState {
  std::string profilesPath;
  Int profileId = 0;
  Json rawConfig = Json::object();
  KorvexConfig realPatchConfig;
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::vector<Rule> addedRules;
  std::string defaultUA;
};

Json writeCoreConfigKeys(const MakeRealProfileState& input);
async::Future<Json> runWriteCoreConfigKeys(MakeRealProfileState input);

// The file of an HTTP provider: <profiles>/providers/<profile id>/<kind>/<md5 hex of the URL>.
std::string providerFilePath(const std::string& profilesPath, Int profileId,
                             const std::string& kind, const std::string& url);

// A rule line split into its parts: type, content, target and the "src" and "no-resolve"
// options.
ParsedRule parseRule(const std::string& text);
std::string toRuleText(const ParsedRule& rule);

// "Ostrel/v<version> quillor Platform/windows": the user agent of subscription requests.
std::string defaultSubscriptionUserAgent(const std::string& version);

// Splits at every run of ",", " " and ";", dropping empty pieces.
std::vector<std::string> splitPolicyList(const std::string& text);

}  // namespace tessik::app
