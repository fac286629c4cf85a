#include "dns/msg_util.h"

#include <fmt/format.h>

#include "component/ech/echparser/echparser.h"

namespace tessik::dns {

std::string msgToDomain(const dnsmsg::Msg& msg) {
  return std::string(msgDomainView(msg));
}

std::string_view msgDomainView(const dnsmsg::Msg& msg) {
  if (msg.question.empty()) return {};
  std::string_view name = msg.question.front().name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::pair<uint16_t, std::string> msgToQtype(const dnsmsg::Msg& msg) {
  if (msg.question.empty()) return {0, {}};
  uint16_t type = msg.question.front().qtype;
  return {type, dnsmsg::TypeString(type)};
}

std::vector<net::IpAddr> msgToIP(const dnsmsg::Msg& msg) {
  std::vector<net::IpAddr> ips;
  for (const auto& rr : msg.answer) {
    if (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA) continue;
    auto data = rr.Data();
    if (data.size() != 4 && data.size() != 16) continue;
    ips.push_back(net::IpAddr::FromBytes(data).Unmap());
  }
  return ips;
}

std::string msgToHTTPSRRInfo(const dnsmsg::Msg& msg) {
  std::vector<std::string> alpn;
  std::string publicName;
  bool ipv4Hint = false;
  bool ipv6Hint = false;
  for (const auto& rr : msg.answer) {
    if (rr.type != dnsmsg::TypeHTTPS) continue;
    auto svcb = dnsmsg::DecodeSVCB(rr);
    if (!svcb) continue;
    if (alpn.empty()) alpn = svcb->Alpn();
    if (publicName.empty()) {
      if (const auto* ech = svcb->Find(dnsmsg::SvcECHConfig)) {
        auto configs = ech::echparser::ParseECHConfigList(ech->value);
        if (configs && !configs->empty()) publicName = configs->front().PublicName;
      }
    }
    if (const auto* p = svcb->Find(dnsmsg::SvcIPv4Hint); p && !p->value.empty()) ipv4Hint = true;
    if (const auto* p = svcb->Find(dnsmsg::SvcIPv6Hint); p && !p->value.empty()) ipv6Hint = true;
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back(fmt::format("alpn:{}", fmt::join(alpn, ",")));
  if (!publicName.empty()) parts.push_back("pn:" + publicName);
  if (ipv4Hint) parts.emplace_back("ipv4hint");
  if (ipv6Hint) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string msgToLogString(const dnsmsg::Msg& msg) {
  auto [type, mnemonic] = msgToQtype(msg);
  if (type == dnsmsg::TypeHTTPS) return fmt::format("[{}] {}", msgToHTTPSRRInfo(msg), mnemonic);
  std::vector<std::string> texts;
  for (const auto& ip : msgToIP(msg)) texts.push_back(ip.String());
  return fmt::format("[{}] {}", fmt::join(texts, " "), mnemonic);
}

dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& query) {
  dnsmsg::Msg reply;
  reply.SetReply(query);
  reply.authoritative = true;
  reply.recursionAvailable = true;
  return reply;
}

}  // namespace tessik::dns
