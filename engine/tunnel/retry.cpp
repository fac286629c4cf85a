#include "tunnel/retry.h"

#include "component/loopback/detector.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"

namespace tessik::tunnel {

bool ShouldStopRetry(const Error& err) {
  return Is(err, resolver::ErrCouldntFindIP()) || Is(err, resolver::ErrIPVersion()) ||
         Is(err, resolver::ErrIPv6Disabled()) || Is(err, loopback::ErrReject());
}

}  // namespace tessik::tunnel
