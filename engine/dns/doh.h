#pragma once
// DNS over HTTPS (RFC 8484), GET form.

#include <map>
#include <memory>
#include <string>

#include "dns/client.h"

namespace tessik::dns {

dnsClientPtr newDoHClient(std::string_view url, resolver::ResolverPtr bootstrap, bool preferH3,
                          const std::map<std::string, std::string>& params,
                          std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName);

}  // namespace tessik::dns
