#include "root/app_root.h"

namespace tessik::app::root {

// One line per area that hangs onto the root, in the order they are installed. Each runs
// after the root's own pages are registered, so a later area's page replaces an earlier one.
std::vector<AppRoot::Area> appAreas() {
  return {};
}

}  // namespace tessik::app::root
