#pragma once
// The TUN's DNS servers as the system's: where systemd-resolved runs, they become the DNS
// servers of the TUN's link, for every name (the routing domain "~."), set through busctl;
// elsewhere nothing is changed. Resolved drops a link's settings when the link goes, so a core
// that ends without reverting leaves nothing behind.

#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::listener::sing_tun {

// True when systemd-resolved runs (its socket is there).
bool ResolvedRuns();
// Makes `servers` the DNS servers of link `ifindex` for every name.
Status SetLinkDns(int ifindex, const std::vector<net::IpAddr>& servers);
// Gives link `ifindex` back to resolved's own settings.
Status RevertLinkDns(int ifindex);

}  // namespace tessik::listener::sing_tun
