#pragma once

// What the web engine needs of the display, set before the application object exists, since
// the engine itself loads only later: GL contexts shared with it; without a GPU (as under
// Xvfb), no GL at all and the engine's views drawn by the software scene graph. Idempotent.
// Shared by the app and its web host process.
//
// Threads: main(), before the application object.

namespace tessik::app::web {

void prepareDisplayForWebPages();

}  // namespace tessik::app::web
