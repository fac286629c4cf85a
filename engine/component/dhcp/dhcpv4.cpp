#include "component/dhcp/dhcpv4.h"

#include <algorithm>
#include <cstring>

namespace tessik::dhcp {

namespace {

constexpr size_t kFixedSize = 236;  // op .. file, before the magic cookie
constexpr std::array<uint8_t, 4> kMagicCookie{99, 130, 83, 99};
constexpr size_t kMinimumSize = 300;
constexpr uint8_t kOptionOverload = 52;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(Get16(p)) << 16) | Get16(p + 2);
}

// Reads an option area into `options`; sets `overload` from option 52.
Status ParseOptions(std::span<const uint8_t> area, std::map<uint8_t, std::vector<uint8_t>>& options,
                    uint8_t* overload) {
  size_t i = 0;
  while (i < area.size()) {
    uint8_t code = area[i++];
    if (code == OptionPad) continue;
    if (code == OptionEnd) return {};
    if (i >= area.size()) return Fail("dhcp: option without length");
    size_t length = area[i++];
    if (i + length > area.size()) return Fail("dhcp: option runs past the message");
    auto value = area.subspan(i, length);
    i += length;
    if (code == kOptionOverload && overload != nullptr && length == 1) *overload = value[0];
    auto& stored = options[code];
    stored.insert(stored.end(), value.begin(), value.end());
  }
  // A missing end option is tolerated: several servers stop at the end of the datagram.
  return {};
}

}  // namespace

std::optional<MessageType> Message::Type() const {
  auto it = options.find(OptionMessageType);
  if (it == options.end() || it->second.size() != 1) return std::nullopt;
  uint8_t v = it->second[0];
  if (v < 1 || v > 8) return std::nullopt;
  return static_cast<MessageType>(v);
}

Result<Message> NewDiscovery(std::span<const uint8_t> hardwareAddr, uint32_t xid,
                             std::span<const uint8_t> requested) {
  if (hardwareAddr.empty() || hardwareAddr.size() > 16) {
    return Fail(Errorf("dhcp: hardware address of {} bytes", hardwareAddr.size()));
  }
  Message m;
  m.op = 1;
  m.htype = 1;  // Ethernet; also what DHCP servers expect from other link types with a MAC
  m.xid = xid;
  m.flags = 0x8000;
  m.chaddr.assign(hardwareAddr.begin(), hardwareAddr.end());
  m.options[OptionMessageType] = {static_cast<uint8_t>(MessageType::Discover)};
  m.options[OptionParameterRequestList].assign(requested.begin(), requested.end());
  return m;
}

std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> out;
  out.reserve(kMinimumSize + 64);
  out.push_back(m.op);
  out.push_back(m.htype);
  out.push_back(static_cast<uint8_t>(std::min<size_t>(m.chaddr.size(), 16)));
  out.push_back(m.hops);
  Put32(out, m.xid);
  Put16(out, m.secs);
  Put16(out, m.flags);
  for (const auto* a : {&m.ciaddr, &m.yiaddr, &m.siaddr, &m.giaddr}) {
    out.insert(out.end(), a->begin(), a->end());
  }
  std::array<uint8_t, 16> chaddr{};
  std::copy_n(m.chaddr.begin(), std::min<size_t>(m.chaddr.size(), 16), chaddr.begin());
  out.insert(out.end(), chaddr.begin(), chaddr.end());
  out.resize(kFixedSize, 0);  // sname and file
  out.insert(out.end(), kMagicCookie.begin(), kMagicCookie.end());
  // Message type first, as some servers require.
  auto writeOption = [&out](uint8_t code, const std::vector<uint8_t>& value) {
    size_t offset = 0;
    do {
      size_t chunk = std::min<size_t>(value.size() - offset, 255);
      out.push_back(code);
      out.push_back(static_cast<uint8_t>(chunk));
      out.insert(out.end(), value.begin() + offset, value.begin() + offset + chunk);
      offset += chunk;
    } while (offset < value.size());
  };
  if (auto it = m.options.find(OptionMessageType); it != m.options.end()) {
    writeOption(it->first, it->second);
  }
  for (const auto& [code, value] : m.options) {
    if (code == OptionMessageType || code == OptionPad || code == OptionEnd) continue;
    writeOption(code, value);
  }
  out.push_back(OptionEnd);
  if (out.size() < kMinimumSize) out.resize(kMinimumSize, OptionPad);
  return out;
}

Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < kFixedSize + kMagicCookie.size()) return Fail("dhcp: message too short");
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), d.begin() + kFixedSize)) {
    return Fail("dhcp: no magic cookie");
  }
  Message m;
  m.op = d[0];
  m.htype = d[1];
  uint8_t hlen = d[2];
  if (hlen > 16) return Fail("dhcp: hardware address too long");
  m.hops = d[3];
  m.xid = Get32(&d[4]);
  m.secs = Get16(&d[8]);
  m.flags = Get16(&d[10]);
  std::memcpy(m.ciaddr.data(), &d[12], 4);
  std::memcpy(m.yiaddr.data(), &d[16], 4);
  std::memcpy(m.siaddr.data(), &d[20], 4);
  std::memcpy(m.giaddr.data(), &d[24], 4);
  m.chaddr.assign(d.begin() + 28, d.begin() + 28 + hlen);
  uint8_t overload = 0;
  if (auto st = ParseOptions(d.subspan(kFixedSize + 4), m.options, &overload); !st) {
    return Fail(st.error());
  }
  // Option overload (RFC 2132, 9.3): the file field, then sname, carry more options.
  if (overload & 1) {
    if (auto st = ParseOptions(d.subspan(108, 128), m.options, nullptr); !st)
      return Fail(st.error());
  }
  if (overload & 2) {
    if (auto st = ParseOptions(d.subspan(44, 64), m.options, nullptr); !st) return Fail(st.error());
  }
  return m;
}

std::optional<std::vector<net::IpAddr>> DomainNameServers(const Message& m) {
  auto it = m.options.find(OptionDomainNameServer);
  if (it == m.options.end() || it->second.empty() || it->second.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<net::IpAddr> out;
  for (size_t i = 0; i < it->second.size(); i += 4) {
    out.push_back(net::IpAddr::FromBytes(std::span(it->second).subspan(i, 4)));
  }
  return out;
}

}  // namespace tessik::dhcp
