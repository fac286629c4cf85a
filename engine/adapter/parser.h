#pragma once
// `ParseProxy`: one proxy's settings (a map of the configuration's "proxies" list or of a
// proxy provider) into a ready `Proxy`. The "type" key picks the kind; the whole map is
// decoded into that kind's option record, its constructor builds the adapter, "smux" may put
// it behind the multiplexing wrapper, and it always goes behind the auto-closing adapter.
// Keeps no state between calls: any number of tasks may parse at once.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "common/structure/structure.h"
#include "common/utils/value.h"

namespace tessik::adapter {

struct proxyOption {
  std::string ProviderName{};
};
using ProxyOption = std::function<void(proxyOption&)>;

// Marks the proxy as one of the named provider.
ProxyOption WithProviderName(std::string name);
proxyOption applyProxyOptions(const std::vector<ProxyOption>& options);

// The decoder of proxy maps: tag "proxy", weak typing, "_" read as "-".
const structure::Decoder& ProxyDecoder();

// Fails with "missing type", "unsupport proxy type: <type>", the decoder's error, the
// constructor's or the multiplexing wrapper's.
Result<std::shared_ptr<Proxy>> ParseProxy(const utils::Value& mapping,
                                          const std::vector<ProxyOption>& options = {});

}  // namespace tessik::adapter
