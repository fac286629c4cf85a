#pragma once
// The HTTP clients' sessions live on one worker; their calls move there (common/run_on.h).

#include "common/run_on.h"

namespace tessik::httpclient::detail {

using tessik::RunOn;
using tessik::SameWorker;

}  // namespace tessik::httpclient::detail
