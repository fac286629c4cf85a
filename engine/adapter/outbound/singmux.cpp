#include "adapter/outbound/singmux.h"

namespace tessik::outbound {

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter) {
  (void)adapter;
  return Fail("unknown protocol: " + option.Protocol);
}

}  // namespace tessik::outbound
