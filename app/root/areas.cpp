#include "root/app_root.h"

namespace tessik::app::root {

void installSignIn(AppRoot& root);

// One line per area that hangs onto the root, in the order they are installed. Each runs
// after the root's own pages are registered, so a later area's page replaces an earlier one.
std::vector<AppRoot::Area> appAreas() {
  return {installSignIn};
}

}  // namespace tessik::app::root
