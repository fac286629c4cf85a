#pragma once
// Who may use the engine's local proxy ports: the LAN access check and the
// skip-authentication check, each driven by process-wide lists of IP prefixes. Each list is
// replaced whole by one atomic exchange of an immutable list, so the accept loops of every
// worker read it without a lock and see either the old or the new list. Thread-safe.

#include <vector>

#include "common/net/addr.h"
#include "common/net/prefix.h"

namespace tessik::inbound {

void SetAllowedIPs(std::vector<net::Prefix> prefixes);
void SetDisAllowedIPs(std::vector<net::Prefix> prefixes);
void SetSkipAuthPrefixes(std::vector<net::Prefix> prefixes);
std::vector<net::Prefix> AllowedIPs();
std::vector<net::Prefix> DisAllowedIPs();
std::vector<net::Prefix> SkipAuthPrefixes();

// The LAN access check on an accepted connection's remote address. Despite the name, true
// means admitted: the IP is in the allowed list and not in the disallowed one. An address
// that is not an IP is refused; an IPv4-mapped address is checked as IPv4.
bool IsRemoteAddrDisAllowed(const net::Addr& remote);
// True when the remote IP is in the skip-authentication list (an address that is not an IP
// never is).
bool SkipAuthRemoteAddr(const net::Addr& remote);

}  // namespace tessik::inbound
