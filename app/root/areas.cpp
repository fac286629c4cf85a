#include "root/areas.h"

#include "root/app_root.h"

namespace tessik::app::root {

// One line per area that hangs onto the root, in the order they are installed. Each runs
// after the root's own pages are registered, so a later area's page (or its subscription
// check) replaces an earlier one's: the sign-in's check, which knows the service's plan,
// follows the home screens' check that only runs the latency test.
std::vector<AppRoot::Area> appAreas() {
  return {installHomeScreens, installSignIn, installSettingsScreens, installAccountCentre,
          installShop, installSupport, installMorePage};
}

}  // namespace tessik::app::root
