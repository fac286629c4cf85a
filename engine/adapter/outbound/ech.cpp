#include "adapter/outbound/ech.h"

#include "common/base64/base64.h"
#include "component/ech/ech.h"
#include "component/resolver/resolver.h"

namespace tessik::outbound {

Result<std::shared_ptr<const ech::Config>> ECHOptions::Parse() const {
  if (!Enable) return std::shared_ptr<const ech::Config>();
  auto config = std::make_shared<ech::Config>();
  if (!Config.empty()) {
    auto list = base64::Decode(Config);
    if (!list) {
      return Fail(Errorf("base64 decode ech config string failed: {}", list.error().Text()));
    }
    config->GetEncryptedClientHelloConfigList =
        [list = std::move(*list)](context::ContextPtr,
                                  std::string) -> Task<Result<std::vector<uint8_t>>> {
      co_return list;
    };
    return std::shared_ptr<const ech::Config>(std::move(config));
  }
  config->GetEncryptedClientHelloConfigList =
      [query = QueryServerName](context::ContextPtr ctx,
                                std::string serverName) -> Task<Result<std::vector<uint8_t>>> {
    co_return co_await resolver::ResolveECHWithResolver(
        std::move(ctx), query.empty() ? std::move(serverName) : query,
        resolver::ProxyServerResolver());
  };
  return std::shared_ptr<const ech::Config>(std::move(config));
}

}  // namespace tessik::outbound
