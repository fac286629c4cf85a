// The operating-system version outside Windows: the kernel release of uname.
#ifndef _WIN32

#include <sys/utsname.h>

#include "constant/features/features.h"

namespace tessik::constant::features {

OSVersion ReadOSVersion() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return ParseKernelRelease(name.release);
}

}  // namespace tessik::constant::features

#endif
