#pragma once

// The web pages on the web engine, as the module hands them out; programs that link them in
// give them to `provideWebPages`.
//
// Threads: the event loop's thread.

#include "web/web_pages.h"

namespace tessik::app::web {

WebPages& enginePages();

}  // namespace tessik::app::web
