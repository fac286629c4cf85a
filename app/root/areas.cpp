#include "root/areas.h"

#include "root/app_root.h"

namespace tessik::app::root {

// One line per area that hangs onto the root, in the order they are installed: a later
// area's page replaces an earlier one's of the same label.
std::vector<AppRoot::Area> appAreas() {
  return {installHomeScreens};
}

}  // namespace tessik::app::root
