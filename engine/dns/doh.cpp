#include "dns/doh.h"

#include "log/log.h"

namespace tessik::dns {

dnsClientPtr newDoHClient(std::string_view url, resolver::ResolverPtr, bool,
                          const std::map<std::string, std::string>&,
                          std::shared_ptr<constant::ProxyAdapter>, std::string) {
  log::Warnln("DNS [{}] DNS over HTTPS is not available yet", url);
  return nullptr;
}

}  // namespace tessik::dns
