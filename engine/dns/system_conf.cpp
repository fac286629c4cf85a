#include "dns/system_conf.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace tessik::dns {

namespace {

constexpr int kAfInet = AF_INET;
constexpr int kAfInet6 = AF_INET6;
// IFF_LOWER_UP of <linux/if.h>, which cannot be included beside <net/if.h>.
constexpr unsigned kIffLowerUp = 1u << 16;

// --- rtnetlink ---

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends one request and collects the reply messages (all parts of a dump).
  Result<std::vector<std::vector<uint8_t>>> Request(std::span<const uint8_t> request, bool dump) {
    if (::send(fd_, request.data(), request.size(), 0) < 0) {
      return Fail(Error::Wrap(Error::FromErrno(errno), "netlink send"));
    }
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Wrap(Error::FromErrno(errno), "netlink recv"));
      }
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) return messages;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          if (err->error == 0) return messages;
          return Fail(Error::Wrap(Error::FromErrno(-err->error), "netlink"));
        }
        auto* begin = reinterpret_cast<uint8_t*>(h);
        messages.emplace_back(begin, begin + h->nlmsg_len);
        if (!dump) return messages;
      }
    }
  }

 private:
  int fd_;
};

template <typename Body>
std::vector<uint8_t> MakeRequest(uint16_t type, uint16_t flags, const Body& body,
                                 std::span<const uint8_t> attrs = {}) {
  std::vector<uint8_t> out(NLMSG_LENGTH(sizeof(Body)) + attrs.size());
  auto* h = reinterpret_cast<nlmsghdr*>(out.data());
  h->nlmsg_len = static_cast<uint32_t>(out.size());
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
  h->nlmsg_seq = 1;
  std::memcpy(NLMSG_DATA(h), &body, sizeof(Body));
  std::memcpy(out.data() + NLMSG_LENGTH(sizeof(Body)), attrs.data(), attrs.size());
  return out;
}

// Visits the attributes that follow a message body of `bodySize` bytes.
template <typename Visit>
void ForEachAttr(const std::vector<uint8_t>& message, size_t bodySize, Visit visit) {
  auto* h = reinterpret_cast<const nlmsghdr*>(message.data());
  size_t offset = NLMSG_LENGTH(bodySize);
  if (h->nlmsg_len < offset) return;
  int left = static_cast<int>(h->nlmsg_len - NLMSG_ALIGN(offset));
  auto* attr = reinterpret_cast<const rtattr*>(message.data() + NLMSG_ALIGN(offset));
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    visit(attr->rta_type,
          std::span(static_cast<const uint8_t*>(RTA_DATA(attr)), RTA_PAYLOAD(attr)));
  }
}

struct Link {
  uint32_t index = 0;
  std::string name;
  int operStatus = IfOperStatusDown;
  bool loopback = false;
};

// Linux operational states (RFC 2863 numbering shifted) to the adapter list's values.
int OperStatusOf(uint8_t linuxState, unsigned flags) {
  switch (linuxState) {
    case 6:  // IF_OPER_UP
      return IfOperStatusUp;
    case 0:  // IF_OPER_UNKNOWN: drivers without carrier reporting (tun, dummy) run when
             // the kernel says the lower layer is up
      return (flags & IFF_UP) && (flags & kIffLowerUp) ? IfOperStatusUp : 4;
    case 1:
      return 6;  // not present
    case 2:
      return IfOperStatusDown;
    case 3:
      return 7;  // lower layer down
    case 4:
      return 3;  // testing
    case 5:
      return 5;  // dormant
    default:
      return 4;  // unknown
  }
}

Result<std::vector<Link>> ListLinks(NetlinkSocket& nl) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  auto messages = nl.Request(MakeRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, body), true);
  if (!messages) return Fail(messages.error());
  std::vector<Link> links;
  for (const auto& m : *messages) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link link;
    link.index = static_cast<uint32_t>(info->ifi_index);
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    uint8_t state = 0;
    ForEachAttr(m, sizeof(ifinfomsg), [&](unsigned short type, std::span<const uint8_t> data) {
      if (type == IFLA_IFNAME && !data.empty()) {
        link.name.assign(reinterpret_cast<const char*>(data.data()),
                         strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
      } else if (type == IFLA_OPERSTATE && data.size() >= 1) {
        state = data[0];
      }
    });
    link.operStatus = OperStatusOf(state, info->ifi_flags);
    links.push_back(std::move(link));
  }
  return links;
}

struct DefaultRoute {
  uint32_t oif = 0;
  net::IpAddr gateway;
  uint32_t metric = 0;
};

net::IpAddr AddressOf(int family, std::span<const uint8_t> data) {
  if ((family == kAfInet && data.size() == 4) || (family == kAfInet6 && data.size() == 16)) {
    return net::IpAddr::FromBytes(data);
  }
  return {};
}

Result<std::vector<DefaultRoute>> ListDefaultRoutes(NetlinkSocket& nl, int family) {
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(family);
  auto messages = nl.Request(MakeRequest(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, body), true);
  if (!messages) return Fail(messages.error());
  std::vector<DefaultRoute> routes;
  for (const auto& m : *messages) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
    uint32_t table = rt->rtm_table;
    DefaultRoute route;
    std::vector<DefaultRoute> hops;
    ForEachAttr(m, sizeof(rtmsg), [&](unsigned short type, std::span<const uint8_t> data) {
      if (type == RTA_TABLE && data.size() == 4) {
        std::memcpy(&table, data.data(), 4);
      } else if (type == RTA_OIF && data.size() == 4) {
        std::memcpy(&route.oif, data.data(), 4);
      } else if (type == RTA_GATEWAY) {
        route.gateway = AddressOf(rt->rtm_family, data);
      } else if (type == RTA_PRIORITY && data.size() == 4) {
        std::memcpy(&route.metric, data.data(), 4);
      } else if (type == RTA_MULTIPATH) {
        // Next hops of an equal-cost route, each with its own link and gateway.
        size_t offset = 0;
        while (offset + sizeof(rtnexthop) <= data.size()) {
          rtnexthop hop;
          std::memcpy(&hop, data.data() + offset, sizeof(hop));
          if (hop.rtnh_len < sizeof(rtnexthop) || offset + hop.rtnh_len > data.size()) break;
          DefaultRoute r;
          r.oif = static_cast<uint32_t>(hop.rtnh_ifindex);
          size_t a = offset + RTNH_ALIGN(sizeof(rtnexthop));
          while (a + sizeof(rtattr) <= offset + hop.rtnh_len) {
            rtattr attr;
            std::memcpy(&attr, data.data() + a, sizeof(attr));
            if (attr.rta_len < sizeof(rtattr) || a + attr.rta_len > offset + hop.rtnh_len) break;
            if (attr.rta_type == RTA_GATEWAY) {
              r.gateway = AddressOf(rt->rtm_family,
                                    data.subspan(a + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0)));
            }
            a += RTA_ALIGN(attr.rta_len);
          }
          hops.push_back(r);
          offset += RTNH_ALIGN(hop.rtnh_len);
        }
      }
    });
    if (table != RT_TABLE_MAIN) continue;
    for (auto& hop : hops) hop.metric = route.metric;
    if (hops.empty()) hops.push_back(route);
    for (auto& hop : hops) {
      if (hop.gateway.IsValid() && hop.oif != 0) routes.push_back(hop);
    }
  }
  return routes;
}

// The link the kernel would send packets to `ip` through; 0 when it has no route.
uint32_t RouteLink(NetlinkSocket& nl, const net::IpAddr& ip) {
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(ip.Is4() ? kAfInet : kAfInet6);
  body.rtm_dst_len = static_cast<unsigned char>(ip.Is4() ? 32 : 128);
  auto bytes = ip.Bytes();
  std::vector<uint8_t> attr(RTA_SPACE(bytes.size()));
  auto* a = reinterpret_cast<rtattr*>(attr.data());
  a->rta_type = RTA_DST;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(bytes.size()));
  std::memcpy(RTA_DATA(a), bytes.data(), bytes.size());
  auto messages = nl.Request(MakeRequest(RTM_GETROUTE, NLM_F_REQUEST, body, attr), false);
  if (!messages || messages->empty()) return 0;
  uint32_t oif = 0;
  ForEachAttr(messages->front(), sizeof(rtmsg),
              [&](unsigned short type, std::span<const uint8_t> data) {
                if (type == RTA_OIF && data.size() == 4) std::memcpy(&oif, data.data(), 4);
              });
  return oif;
}

std::optional<AdapterDnsServer> ServerFromText(std::string text, uint32_t* zoneLink) {
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct + 1);
    text.resize(pct);
  }
  auto ip = net::IpAddr::Parse(text);
  if (!ip) return std::nullopt;
  AdapterDnsServer server;
  net::IpAddr plain = ip->Unmap();
  server.family = plain.Is4() ? kAfInet : kAfInet6;
  auto bytes = plain.Bytes();
  server.bytes.assign(bytes.begin(), bytes.end());
  *zoneLink = 0;
  if (!zone.empty() && plain.Is6()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), value);
    if (ec == std::errc() && ptr == zone.data() + zone.size()) {
      *zoneLink = value;
    } else {
      *zoneLink = ::if_nametoindex(zone.c_str());
    }
    server.zoneId = *zoneLink;
  }
  return server;
}

}  // namespace

std::vector<std::string> parseResolvConf(const std::string& text) {
  std::vector<std::string> servers;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    servers.push_back(value);
  }
  return servers;
}

Result<std::vector<AdapterAddress>> adapterAddressesWith(const std::string& resolvConfPath) {
  NetlinkSocket nl;
  if (!nl.ok()) return Fail(Error::Wrap(Error::FromErrno(errno), "netlink socket"));
  auto links = ListLinks(nl);
  if (!links) return Fail(links.error());
  std::vector<DefaultRoute> defaults;
  for (int family : {kAfInet, kAfInet6}) {
    auto routes = ListDefaultRoutes(nl, family);
    if (!routes) return Fail(routes.error());
    defaults.insert(defaults.end(), routes->begin(), routes->end());
  }

  std::vector<AdapterAddress> adapters;
  std::map<uint32_t, size_t> byIndex;
  std::map<uint32_t, bool> loopbackLinks;
  for (const auto& link : *links) {
    AdapterAddress adapter;
    adapter.index = link.index;
    adapter.name = link.name;
    adapter.operStatus = link.operStatus;
    byIndex[link.index] = adapters.size();
    loopbackLinks[link.index] = link.loopback;
    adapters.push_back(std::move(adapter));
  }
  for (const auto& route : defaults) {
    if (auto it = byIndex.find(route.oif); it != byIndex.end()) {
      adapters[it->second].gateways.push_back(route.gateway);
    }
  }
  // The link of the preferred default route, for servers that answer on loopback.
  uint32_t preferred = 0;
  if (auto best = std::min_element(
          defaults.begin(), defaults.end(),
          [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
      best != defaults.end()) {
    preferred = best->oif;
  }

  std::ifstream file(resolvConfPath);
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    for (const auto& entry : parseResolvConf(text.str())) {
      uint32_t link = 0;
      auto server = ServerFromText(entry, &link);
      if (!server) continue;
      if (link == 0) link = RouteLink(nl, net::IpAddr::FromBytes(server->bytes));
      if (loopbackLinks[link]) link = preferred;
      if (auto it = byIndex.find(link); it != byIndex.end()) {
        adapters[it->second].dnsServers.push_back(std::move(*server));
      }
    }
  }
  return adapters;
}

Result<std::vector<AdapterAddress>> adapterAddresses() {
  return adapterAddressesWith("/etc/resolv.conf");
}

std::vector<std::string> dnsServersOf(const std::vector<AdapterAddress>& adapters) {
  std::vector<std::string> out;
  for (const auto& adapter : adapters) {
    if (adapter.operStatus != IfOperStatusUp || adapter.gateways.empty()) continue;
    for (const auto& server : adapter.dnsServers) {
      std::string text;
      if (server.family == kAfInet && server.bytes.size() == 4) {
        text = net::IpAddr::FromBytes(server.bytes).String();
      } else if (server.family == kAfInet6 && server.bytes.size() == 16) {
        if (server.bytes[0] == 0xfe && server.bytes[1] == 0xc0) continue;
        net::IpAddr ip = net::IpAddr::FromBytes(server.bytes);
        if (server.zoneId != 0) ip = ip.WithZone(std::to_string(server.zoneId));
        text = ip.String();
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

Result<std::vector<std::string>> dnsReadConfig() {
  auto adapters = adapterAddresses();
  if (!adapters) return Fail(adapters.error());
  return dnsServersOf(*adapters);
}

}  // namespace tessik::dns
