#pragma once

#include "model/post.h"

class QObject;

namespace tessik::app {

// Tasks run on the event loop of `context`'s thread, and are dropped once `context` is gone.
// Without a context they go to the application object.
Post eventLoopPost(QObject* context = nullptr);

}  // namespace tessik::app
