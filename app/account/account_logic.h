#pragma once

// The rules of the sign-in, registration and reset pages that need no widget: the retry
// schedule of the configuration banner and its texts, the customer-service link, the
// invitation code of a link, the registration rules of the guest configuration with the e-mail
// composition and check, and the plan check.

#include <optional>
#include <string>
#include <vector>

#include "home/home_logic.h"
#include "model/json.h"
#include "model/panel_records.h"

namespace tessik::app::account {

// The current catalogue's text of a key computed at run time.
std::string l10nText(std::string_view key);

inline constexpr int kMaxConfigRetries = 5;
// The profile the service's subscription is kept in.
inline constexpr Int kServiceProfileId = 999999;
// The product's name on the sign-in pages.
inline constexpr const char* kDisplayName = "Selvane网络加速器";

// Seconds before automatic retry `attempt` (0-based): 2 << n held within 2..32.
int configRetryDelaySeconds(int attempt);
// The countdown chip: "<s>秒后重试 (<n>/<limit>)".
std::string configRetryChipText(int seconds, int attempt, int limit = kMaxConfigRetries);
// The banner after the last retry: the text shown (or `loadingFailed`), a line break and
// `maxRetriesReached`.
std::string maxRetriesBannerText(const std::optional<std::string>& current);
// The banner text for the configuration service's error code.
std::string configErrorText(const std::optional<std::string>& code);
// A failure's text as the pages show it: every "Exception: " removed.
std::string withoutExceptionWord(std::string text);

struct CustomerServiceLink {
  enum class Kind { none, chatwoot, salesmartly, crisp, formatError };
  Kind kind = Kind::none;
  std::string base;      // Chatwoot: the panel's address
  std::string token;     // Chatwoot: the website token; Salesmartly: the chat address
  std::string errorKey;  // formatError: the message key
};
// The remote "crisp" value read as the support chat it names.
CustomerServiceLink parseCustomerServiceLink(const std::string& value);

// The "code" of an invitation link: the query after "?" in the part after the first "#",
// else the link's own query; percent-escapes and "+" decoded. None when there is none.
std::optional<std::string> extractInviteCode(const std::string& text);

struct RegisterRules {
  bool emailVerify = false;
  bool inviteForced = false;
  // Each beginning with "@"; the first is chosen.
  std::vector<std::string> whitelist;
};
// The guest configuration's "email_whitelist_suffix" normalised in place when it is a list:
// entries as text (null as empty), empties dropped, "@" prefixed.
Json normaliseGuestConfig(Json config);
// The rules a guest configuration sets; flags count only when numerically 1.
RegisterRules registerRulesOf(const Json& config);

// The address the registration sends for the typed text.
struct RegisterEmail {
  std::string localPart;
  std::string address;
};
RegisterEmail composeRegisterEmail(const std::string& typed,
                                   const std::vector<std::string>& whitelist,
                                   const std::optional<std::string>& chosen);
// The e-mail field's message key, or "" when the text passes.
std::string registerEmailProblem(const std::string& typed,
                                 const std::vector<std::string>& whitelist);

// Valid with a plan id and not expired; else `planExpired` when expired, else `noPlan`.
home::PlanStatus planStatusOf(const SubscribeInfo& info, Int nowMillis);

}  // namespace tessik::app::account
