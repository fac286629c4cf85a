#pragma once

// The areas that hang onto the composition root, each an `AppRoot::Area`.

namespace tessik::app::root {

class AppRoot;

// The screens without an account: dashboard, proxies, logs, resources, the tools page with
// the profiles, connections, rules and scripts, and the language in its settings section.
void installHomeScreens(AppRoot& root);
// The sign-in road: the start routing on the stored token, the "/login" pages, and the
// home page's check of the service's subscription.
void installSignIn(AppRoot& root);
// The settings screens: their tools page entries and the advanced page's network and DNS.
void installSettingsScreens(AppRoot& root);
// The account centre ("My"): the signed-in user's account, plan status and logout.
void installAccountCentre(AppRoot& root);
// The shop: the plans page, the purchase road with payment, orders and invitations.
void installShop(AppRoot& root);
// Support: the traffic log, the tickets and the support chats of the account centre's rows.
void installSupport(AppRoot& root);
// The More page: the service's banner pictures and its groups of link tiles.
void installMorePage(AppRoot& root);

}  // namespace tessik::app::root
